# Raspberry Pi 1, Zero and Zero W (ARM1176JZF-S, ARMv6): Debian armel
# (ARMv5TE with Thumb-1, soft-float calls), which every Pi runs. Debian's
# armhf is ARMv7 down to its start files and the C++ runtime, and a Pi with
# an ARMv6 core runs Raspberry Pi OS armhf built for ARMv6, whose shared
# libraries an armel program cannot use, so this build is fully static
# (TAVEL_FULLY_STATIC, set by the presets) against the armel libraries that
# scripts/armv6-sysroot.sh unpacks.
set(TAVEL_CROSS_TRIPLET arm-linux-gnueabi)
set(TAVEL_CROSS_PROCESSOR arm)
set(TAVEL_CROSS_QEMU qemu-arm-static)
set(TAVEL_CROSS_QEMU_CPU arm1176)

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(TAVEL_ARMEL_SYSROOT "$ENV{XDG_CACHE_HOME}/tavel-connect/armel-sysroot")
else()
  set(TAVEL_ARMEL_SYSROOT "$ENV{HOME}/.cache/tavel-connect/armel-sysroot")
endif()
if(NOT EXISTS "${TAVEL_ARMEL_SYSROOT}/.complete")
  message(FATAL_ERROR "no armel libraries at ${TAVEL_ARMEL_SYSROOT}: run scripts/setup.sh --cross")
endif()
set(TAVEL_ARMEL_LIBDIR "${TAVEL_ARMEL_SYSROOT}/usr/lib/${TAVEL_CROSS_TRIPLET}")

# The libraries' headers before the build machine's /usr/include (which
# still gives the architecture-free Boost, JSON and CLI11 headers); the C
# library's own headers stay the cross compiler's, its archives and start
# files are the newer ones from the sysroot (-B, -L).
set(CMAKE_CXX_FLAGS_INIT
  "-Wno-psabi -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -isystem ${TAVEL_ARMEL_SYSROOT}/usr/include -isystem ${TAVEL_ARMEL_SYSROOT}/usr/include/${TAVEL_CROSS_TRIPLET}")
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-static -B${TAVEL_ARMEL_SYSROOT}/libc/usr/lib/${TAVEL_CROSS_TRIPLET}/ -L${TAVEL_ARMEL_SYSROOT}/libc/usr/lib/${TAVEL_CROSS_TRIPLET} -L${TAVEL_ARMEL_LIBDIR}")

include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# Packages and libraries from the sysroot first; only archives.
set(CMAKE_FIND_ROOT_PATH "${TAVEL_ARMEL_SYSROOT};/")
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ENV{PKG_CONFIG_LIBDIR} "${TAVEL_ARMEL_LIBDIR}/pkgconfig:${TAVEL_ARMEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TAVEL_ARMEL_SYSROOT}")
# A static program needs no C library from the build machine to run.
if(TAVEL_CROSS_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVEL_CROSS_QEMU_PROGRAM} -cpu ${TAVEL_CROSS_QEMU_CPU})
endif()
