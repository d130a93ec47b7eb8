# 32-bit Raspberry Pi OS: Debian armhf (ARMv7-A with VFPv3-D16 and Thumb-2),
# which runs on every Pi with an ARMv7 or ARMv8 core (Pi 2 and later,
# Zero 2 W) but not on the ARMv6 Pi 1 and Zero.
set(TAVEL_CROSS_TRIPLET arm-linux-gnueabihf)
set(TAVEL_CROSS_PROCESSOR arm)
set(TAVEL_CROSS_QEMU qemu-arm-static)
# Emulated as the oldest processor it runs on (Pi 2).
set(TAVEL_CROSS_QEMU_CPU cortex-a7)
# g++ notes on armhf that passing some types changed in GCC 7.1; that
# matters only next to code built by an older compiler, and nothing is.
# 64-bit file offsets and times: a 32-bit off_t fails stat on files over
# 2 GiB (EOVERFLOW), a 32-bit time_t wraps in January 2038. glibc maps the
# calls to their 64-bit forms; libcurl and OpenSSL are called with no
# time_t or off_t (curl_off_t is 64-bit on its own), so bookworm's builds of
# them pair with these. tests/release/linkage_test.py checks the symbols.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
