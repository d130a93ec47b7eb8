#!/usr/bin/env python3
"""Measures the daemon's peak memory when the server rejects an alarm with a
hostile answer: a 500 with a 200 MB body, and a 500 whose gzip body (about
16 MB) inflates to 4 GiB. Both are made as they are sent (the receiver of
tests/e2e/hostile_answers_test.py).

For each answer it starts a fresh daemon (--bin, default build/tavel-connect;
build the release preset first) in a throwaway view of /etc, writes one
alarm, and follows the daemon's peak RSS (VmHWM) until the rejection is
logged, the daemon dies or --timeout seconds pass. It reports the peak, how
long that took, and how it ended. --as-limit runs the daemon under an
address-space limit (prlimit), so that a daemon that reads such an answer
whole cannot take the machine's memory. Needs root.

    bench/error_answers.py
    bench/error_answers.py --bin /work/main/build/tavel-connect --as-limit 4G
"""

import argparse
import os
import re
import signal
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import harness  # noqa: E402
import hostile_answers_test  # noqa: E402

REJECTED = 'msg="Server rejected upload, no retry"'


def peak_rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))
    except (OSError, AttributeError):
        return None


def measure(case, as_limit, timeout):
    receiver = hostile_answers_test.HostileReceiver()
    with harness.Machine() as machine:
        json_dir = machine.path("json")
        os.makedirs(json_dir)
        machine.write_config({"api_key": "k", "api_url": receiver.url, "json_dir": json_dir,
                              "quarantine_dir": machine.path("quarantine")})
        argv = [harness.tavel_bin(), "daemon"]
        if as_limit:
            units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
            limit = int(as_limit[:-1]) * units[as_limit[-1]] if as_limit[-1] in units else as_limit
            argv = ["prlimit", f"--as={limit}", "--", *argv]
        daemon = machine.start_command(argv)
        daemon.wait_for_stdout(r'msg="File watcher started"')
        with open(os.path.join(json_dir, "a.json"), "w") as f:
            f.write(f'{{"casenumber": "{case}-1", "caseheadword": "F3"}}')
        start = time.monotonic()
        peak = 0
        ended = f"no rejection after {timeout} s"
        while time.monotonic() - start < timeout:
            now = peak_rss_kib(daemon.pid)
            if now is None or not daemon.running():
                ended = "the daemon died"
                break
            peak = max(peak, now)
            if REJECTED in daemon.stdout_so_far():
                ended = "rejection logged"
                break
            time.sleep(0.05)
        took = time.monotonic() - start
        daemon.send_signal(signal.SIGTERM)
        result = daemon.wait(timeout=120)
    receiver.close()
    last = (result.stderr.strip().splitlines() or result.stdout.strip().splitlines() or [""])[-1]
    record = next((line for line in result.stdout.splitlines() if REJECTED in line), "")
    return peak, took, ended, result.returncode, last, len(record)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", help="the executable (default: $TAVEL_BIN or build/tavel-connect)")
    parser.add_argument("--as-limit", help="address-space limit for the daemon, e.g. 4G")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--cases", default="HUGE,BOMB", help="HUGE (200 MB body), BOMB (gzip)")
    args = parser.parse_args()
    if args.bin:
        os.environ["TAVEL_BIN"] = os.path.abspath(args.bin)
    print("| answer | peak RSS | after | how it ended | record | exit | last line |")
    print("|---|---|---|---|---|---|---|")
    for case in args.cases.split(","):
        peak, took, ended, code, last, record = measure(case, args.as_limit, args.timeout)
        print(f"| {case} | {peak / 1024:.1f} MiB | {took:.1f} s | {ended} | {record} bytes | {code} "
              f"| {last[:160]} |", flush=True)


if __name__ == "__main__":
    main()
