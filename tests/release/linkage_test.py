"""A release executable must start on a stock Raspberry Pi OS (bookworm) that
has curl installed and nothing else added.

Such a system has the C library, libcurl and OpenSSL; everything else the
program uses (RE2, utf8proc, Boost.URL, the C++ runtime) has to be linked in.
The ARMv6 file (Pi 1 and Zero) links everything in, the C library too, and
must hold nothing newer than ARMv6 code. The checks read the ELF file with
readelf, which understands every target.

Checked executables: TAVEL_BIN (the build's own, set by ctest), plus the
executable of every release preset (TAVEL_STATIC_RUNTIME on) that has been
built in this checkout. Run directly with file names to check those instead:

    python3 tests/release/linkage_test.py dist/v1.2.3/tavel-connect-arm64 ...
"""

import json
import os
import re
import subprocess
import sys
import unittest
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]

# What bookworm's glibc, libcurl4, libssl3 and libsqlite3-0 packages provide
# (libsqlite3-0 is on every Raspberry Pi OS image). libpthread,
# libdl and librt are empty stubs in glibc 2.34 and later but still exist.
SYSTEM_LIBRARIES = {
    "libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
    "libcurl.so.4", "libssl.so.3", "libcrypto.so.3", "libsqlite3.so.0",
}

# ELF machine (as readelf names it) -> release processor name and the
# dynamic loader every Debian-based system has at that path.
LOADERS = {
    "Advanced Micro Devices X86-64": ("amd64", "/lib64/ld-linux-x86-64.so.2"),
    "AArch64": ("arm64", "/lib/ld-linux-aarch64.so.1"),
    "ARM": ("arm", "/lib/ld-linux-armhf.so.3"),
}
# The fully static 32-bit arm file, which has no loader.
STATIC_ARM = "armv6"

# Architectures an ARM1176 (ARMv6 with VFPv2, no Thumb-2) runs, as
# readelf names them in Tag_CPU_arch: the whole file carries the newest
# architecture of any object linked in.
ARMV6_OR_OLDER = {"v4", "v4T", "v5T", "v5TE", "v5TEJ", "v6", "v6KZ", "v6K"}
ARMV6_THUMB = {None, "Thumb-1"}

# Bookworm ships glibc 2.36: a symbol version above it does not resolve there.
NEWEST_GLIBC = (2, 36)

# The 32-bit builds are made with 64-bit file offsets and times
# (_FILE_OFFSET_BITS=64, _TIME_BITS=64), so that files over 2 GiB can be
# read and times after January 2038 stay right. The C library then gives
# the program's own calls their 64-bit forms; these are the functions whose
# 32-bit forms have a 64-bit twin in bookworm's C library, none of which may
# be imported. The C++ runtime, linked in as Debian built it (with a 32-bit
# time_t), calls some of them itself; the link sends those calls to
# src/runtime instead. CMakeLists.txt keeps the same list, with which the
# link of the fully static file fails on any call of one.
THIRTY_TWO_BIT_TIME = {
    "adjtime", "adjtimex", "aio_suspend", "clock_adjtime", "clock_getres", "clock_gettime",
    "clock_nanosleep", "clock_settime", "cnd_timedwait", "ctime", "ctime_r", "difftime",
    "epoll_pwait2", "fcntl", "fcntl64", "fstat", "fstat64", "fstatat", "fstatat64", "ftime",
    "futimens", "futimes", "futimesat", "gai_suspend", "getitimer", "getrusage", "getsockopt",
    "gettimeofday", "gmtime", "gmtime_r", "ioctl", "localtime", "localtime_r", "lstat", "lstat64",
    "lutimes", "mktime", "mq_timedreceive", "mq_timedsend", "msgctl", "nanosleep", "ntp_gettime",
    "ntp_gettimex", "ppoll", "prctl", "pselect", "pthread_clockjoin_np", "pthread_cond_clockwait",
    "pthread_cond_timedwait", "pthread_mutex_clocklock", "pthread_mutex_timedlock",
    "pthread_rwlock_clockrdlock", "pthread_rwlock_clockwrlock", "pthread_rwlock_timedrdlock",
    "pthread_rwlock_timedwrlock", "pthread_timedjoin_np", "recvmmsg", "recvmsg",
    "sched_rr_get_interval", "select", "sem_clockwait", "sem_timedwait", "semctl", "semtimedop",
    "sendmmsg", "sendmsg", "setitimer", "setsockopt", "settimeofday", "shmctl", "sigtimedwait",
    "stat", "stat64", "thrd_sleep", "time", "timegm", "timer_gettime", "timer_settime",
    "timerfd_gettime", "timerfd_settime", "timespec_get", "timespec_getres", "utime",
    "utimensat", "utimes", "wait3", "wait4",
}
# ...and calls whose 64-bit forms must be there, the wall clock above all.
SIXTY_FOUR_BIT_TIME = {"__clock_gettime64", "__time64", "__localtime64_r", "__fstat64_time64",
                       "__lstat64_time64"}

# The Pi 5 runs a kernel with 16 KiB pages; segments aligned for 4 KiB pages
# do not load there.
ARM64_MIN_SEGMENT_ALIGN = 16 * 1024


def unexpected_libraries(needed, loader):
    """The NEEDED entries a stock system cannot satisfy."""
    allowed = SYSTEM_LIBRARIES | ({os.path.basename(loader)} if loader else set())
    return sorted(set(needed) - allowed)


def too_new_glibc(versions):
    """The GLIBC_x.y symbol versions newer than bookworm's C library."""
    late = []
    for version in versions:
        match = re.fullmatch(r"GLIBC_(\d+)\.(\d+)(?:\.\d+)?", version)
        if match and (int(match[1]), int(match[2])) > NEWEST_GLIBC:
            late.append(version)
    return sorted(late)


def time_bits_problems(imports):
    """The 32-bit time and offset forms imported, and the 64-bit forms missing."""
    imported = set(imports)
    return sorted(imported & THIRTY_TWO_BIT_TIME) + sorted(SIXTY_FOUR_BIT_TIME - imported)


def runs_on_armv6(cpu_arch, thumb):
    """Whether code of these build attributes runs on the Pi 1 and Zero."""
    return cpu_arch in ARMV6_OR_OLDER and thumb in ARMV6_THUMB


def readelf(*args):
    return subprocess.run(["readelf", "--wide", *args], check=True, capture_output=True,
                          text=True, env={**os.environ, "LC_ALL": "C"}).stdout


class Elf:
    """What the dynamic loader sees of one executable."""

    def __init__(self, path):
        self.path = path
        header = readelf("--file-header", path)
        machine = re.search(r"^\s*Machine:\s*(.+?)\s*$", header, re.M)[1]
        if machine not in LOADERS:
            raise AssertionError(f"{path}: not a release target: {machine}")
        self.processor, self.loader = LOADERS[machine]
        dynamic = readelf("--dynamic", path)
        self.static = "There is no dynamic section" in dynamic
        if self.static and self.processor == "arm":
            self.processor, self.loader = STATIC_ARM, None
        attributes = readelf("--arch-specific", path) if machine == "ARM" else ""
        cpu_arch = re.search(r"^\s*Tag_CPU_arch: (\S+)", attributes, re.M)
        thumb = re.search(r"^\s*Tag_THUMB_ISA_use: (\S+)", attributes, re.M)
        self.cpu_arch = cpu_arch[1] if cpu_arch else None
        self.thumb = thumb[1] if thumb else None
        self.needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
        self.search_paths = re.findall(r"\((?:RPATH|RUNPATH)\)\s+.*\[(.*)\]", dynamic)
        segments = readelf("--segments", path)
        interpreter = re.search(r"\[Requesting program interpreter: (.+?)\]", segments)
        self.interpreter = interpreter[1] if interpreter else None
        self.load_aligns = [int(a, 16) for a in
                            re.findall(r"^\s*LOAD\s+.*\s(0x[0-9a-f]+)\s*$", segments, re.M)]
        self.symbol_versions = re.findall(r"Name: (\S+)\s+Flags:", readelf("--version-info", path))
        self.imports = re.findall(r"^\s*\d+:\s+0+\s+\d+\s+\w+\s+\w+\s+\w+\s+UND\s+([^@\s]+)",
                                  readelf("--dyn-syms", path), re.M)


def release_preset_executables():
    """tavel-connect of every built release preset in this checkout."""
    presets = {p["name"]: p for p in
               json.loads((SOURCE_DIR / "CMakePresets.json").read_text())["configurePresets"]}

    def inherited(preset, get):
        value = get(preset)
        parents = preset.get("inherits", [])
        for parent in [parents] if isinstance(parents, str) else parents:
            if value is not None:
                break
            value = inherited(presets[parent], get)
        return value

    found = []
    for preset in presets.values():
        if inherited(preset, lambda p: p.get("cacheVariables", {}).get("TAVEL_STATIC_RUNTIME")) != "ON":
            continue
        binary_dir = inherited(preset, lambda p: p.get("binaryDir")).replace("${sourceDir}", str(SOURCE_DIR))
        executable = Path(binary_dir) / "tavel-connect"
        if executable.is_file():
            found.append(str(executable))
    return found


def executables_to_check():
    if len(sys.argv) > 1 and __name__ == "__main__":
        return sys.argv[1:]
    paths = []
    if os.environ.get("TAVEL_BIN"):
        paths.append(os.environ["TAVEL_BIN"])
    paths += release_preset_executables()
    unique = {}
    for path in paths:
        unique.setdefault(os.path.realpath(path), path)
    return list(unique.values())


class ClassifierTest(unittest.TestCase):
    """The rules themselves, on made-up inputs, so a loosened rule shows."""

    def test_libraries_a_stock_system_lacks(self):
        cases = [
            (["libc.so.6", "libm.so.6", "ld-linux-aarch64.so.1"], []),
            (["libcurl.so.4", "libssl.so.3", "libcrypto.so.3", "libpthread.so.0"], []),
            (["libstdc++.so.6", "libgcc_s.so.1", "libc.so.6"], ["libgcc_s.so.1", "libstdc++.so.6"]),
            (["libre2.so.9", "libutf8proc.so.2", "libboost_url.so.1.81.0"],
             ["libboost_url.so.1.81.0", "libre2.so.9", "libutf8proc.so.2"]),
            (["ld-linux-armhf.so.3"], ["ld-linux-armhf.so.3"]),  # another target's loader
            (["libasan.so.8"], ["libasan.so.8"]),
        ]
        for needed, unexpected in cases:
            with self.subTest(needed=needed):
                self.assertEqual(unexpected_libraries(needed, "/lib/ld-linux-aarch64.so.1"), unexpected)

    def test_glibc_versions_newer_than_bookworm(self):
        cases = [
            (["GLIBC_2.17", "GLIBC_2.36", "GLIBC_PRIVATE", "OPENSSL_3.0.0"], []),
            (["GLIBC_2.37", "GLIBC_2.4"], ["GLIBC_2.37"]),
            (["GLIBC_3.0"], ["GLIBC_3.0"]),
        ]
        for versions, late in cases:
            with self.subTest(versions=versions):
                self.assertEqual(too_new_glibc(versions), late)


    def test_time_and_offset_width_on_32_bit_arm(self):
        needed = sorted(SIXTY_FOUR_BIT_TIME)
        cases = [
            (needed + ["__nanosleep64", "__stat64_time64", "open", "read"], []),
            (needed + ["stat", "localtime_r"], ["localtime_r", "stat"]),
            (needed + ["clock_gettime", "nanosleep", "stat64", "utimensat", "gettimeofday"],
             ["clock_gettime", "gettimeofday", "nanosleep", "stat64", "utimensat"]),
            (["time", "__clock_gettime64"], ["time"] + sorted(SIXTY_FOUR_BIT_TIME - {"__clock_gettime64"})),
        ]
        for imports, problems in cases:
            with self.subTest(imports=imports):
                self.assertEqual(time_bits_problems(imports), problems)


    def test_code_the_pi_1_and_zero_run(self):
        cases = [
            ("v5TE", "Thumb-1", True), ("v6KZ", "Thumb-1", True), ("v4T", None, True),
            ("v6T2", "Thumb-2", False), ("v7", "Thumb-2", False), ("v6", "Thumb-2", False),
            ("v8", "Thumb-1", False), (None, None, False),
        ]
        for cpu_arch, thumb, runs in cases:
            with self.subTest(cpu_arch=cpu_arch, thumb=thumb):
                self.assertEqual(runs_on_armv6(cpu_arch, thumb), runs)


class ReleaseExecutableTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.executables = [Elf(path) for path in executables_to_check()]
        if not cls.executables:
            raise unittest.SkipTest("no release executable built")

    def test_needs_only_libraries_of_a_stock_system(self):
        for elf in self.executables:
            with self.subTest(executable=elf.path):
                self.assertEqual(unexpected_libraries(elf.needed, elf.loader), [],
                                 f"NEEDED: {elf.needed}")

    def test_starts_through_the_systems_loader_or_none(self):
        for elf in self.executables:
            with self.subTest(executable=elf.path):
                self.assertEqual(elf.interpreter, elf.loader)
                self.assertEqual(elf.static, elf.processor == STATIC_ARM)

    def test_armv6_is_whole_and_older_than_armv7(self):
        for elf in self.executables:
            with self.subTest(executable=elf.path):
                if elf.processor == STATIC_ARM:
                    self.assertEqual((elf.needed, elf.interpreter, elf.symbol_versions), ([], None, []))
                    self.assertTrue(runs_on_armv6(elf.cpu_arch, elf.thumb),
                                    f"Tag_CPU_arch {elf.cpu_arch}, Tag_THUMB_ISA_use {elf.thumb}")

    def test_asks_for_no_newer_c_library_than_bookworms(self):
        for elf in self.executables:
            with self.subTest(executable=elf.path):
                self.assertEqual(too_new_glibc(elf.symbol_versions), [])

    def test_searches_no_build_machine_paths(self):
        for elf in self.executables:
            with self.subTest(executable=elf.path):
                self.assertEqual(elf.search_paths, [])

    def test_arm_uses_64_bit_time_and_file_offsets(self):
        for elf in self.executables:
            with self.subTest(executable=elf.path):
                if elf.processor == "arm":
                    self.assertTrue(elf.imports)
                    self.assertEqual(time_bits_problems(elf.imports), [])

    def test_arm64_segments_load_with_16k_pages(self):
        for elf in self.executables:
            with self.subTest(executable=elf.path):
                if elf.processor == "arm64":
                    self.assertTrue(elf.load_aligns)
                    self.assertGreaterEqual(min(elf.load_aligns), ARM64_MIN_SEGMENT_ALIGN)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
