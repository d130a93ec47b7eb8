# 64-bit Raspberry Pi OS (Pi 3, 4, 5, Zero 2 W): Debian arm64.
set(TAVEL_CROSS_TRIPLET aarch64-linux-gnu)
set(TAVEL_CROSS_PROCESSOR aarch64)
set(TAVEL_CROSS_QEMU qemu-aarch64-static)
# Emulated as the oldest processor it runs on (Pi 3 and Zero 2 W).
set(TAVEL_CROSS_QEMU_CPU cortex-a53)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
