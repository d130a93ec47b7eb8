# Cross build with Debian's own cross compiler (g++-<triplet>) against the
# target architecture's multiarch -dev packages (libcurl4-openssl-dev:<arch>
# and friends, installed by `scripts/setup.sh --cross`). Included by the
# per-target toolchain files, which set TAVEL_CROSS_TRIPLET,
# TAVEL_CROSS_PROCESSOR, TAVEL_CROSS_QEMU and TAVEL_CROSS_QEMU_CPU first.
#
# Multiarch keeps the target's libraries in /usr/lib/<triplet> and its
# configuration headers in /usr/include/<triplet>, both on the cross
# compiler's default search path, so no sysroot is needed; what has to be
# steered is CMake's own search (CMAKE_LIBRARY_ARCHITECTURE) and pkg-config.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TAVEL_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${TAVEL_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${TAVEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAVEL_CROSS_TRIPLET}-g++)

# Never the build machine's own libraries or package configurations.
set(CMAKE_IGNORE_PREFIX_PATH /usr/lib/x86_64-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TAVEL_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Programs built here run under qemu-user: gtest discovery at build time and
# ctest both go through it. Nothing on the machine (binfmt) is changed. The
# loader and C library come from the multiarch libc6:<arch> package that the
# -dev packages pull in (-L /): the copy that comes with the cross compiler
# in /usr/<triplet> is a different build, and its loader paired with the
# multiarch libc.so.6, which it finds first, hangs or crashes in fork().
find_program(TAVEL_CROSS_QEMU_PROGRAM ${TAVEL_CROSS_QEMU})
if(TAVEL_CROSS_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVEL_CROSS_QEMU_PROGRAM} -cpu ${TAVEL_CROSS_QEMU_CPU} -L /)
endif()
