#!/usr/bin/env python3
"""Counts the alarms delivered after the kernel's event queue overflowed.

The daemon is stopped with SIGSTOP, N alarm documents are written (more
events than the kernel's queue holds: 16,384 by default, two a file), and the
daemon continued with SIGCONT. Reported: how many distinct alarms reached a
receiver on 127.0.0.1 within the wait, and when the last came.

Runs the real executable (--bin, default build/tavel-connect; build the
release preset first) in a throwaway view of /etc and /var/lib through
scripts/with-temp-config.sh, so it needs root.

    bench/overflow_recovery.py                  # N = 12000
"""

import argparse
import json
import signal
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from daemon_burst import alarm_payloads  # noqa: E402
from missed_backlog import SlowReceiver, run  # noqa: E402


def measure(binary, n, wait):
    receiver = SlowReceiver(0)
    with tempfile.TemporaryDirectory(prefix="tavel-overflow-") as tmp:
        work = Path(tmp)
        json_dir = work / "json"
        json_dir.mkdir()
        config = work / "config.json"
        config.write_text(json.dumps({
            "api_key": "bench", "api_url": f"http://127.0.0.1:{receiver.port}", "pdf_dir": "",
            "json_dir": str(json_dir), "quarantine_dir": str(work / "quarantine")}))

        def until(proc):
            proc.send_signal(signal.SIGSTOP)
            for i, payload in enumerate(alarm_payloads(n)):
                (json_dir / f"alarm-{i:05d}.json").write_bytes(payload)
            written = time.monotonic()
            proc.send_signal(signal.SIGCONT)
            deadline = written + wait
            while time.monotonic() < deadline and len(receiver.snapshot()) < n:
                time.sleep(0.1)
            return written, receiver.snapshot()

        written, arrivals = run(binary, work, config, until=until)
        log = (work / "daemon.log").read_text(errors="replace")
    return {
        "files": n,
        "delivered": len(arrivals),
        "last_after_continue_s": max(arrivals.values()) - written if arrivals else None,
        "overflow_records": log.count('msg="Watcher error"'),
        "looked_again_records": log.count("directories looked at again"),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=str(Path(__file__).resolve().parents[1] / "build" /
                                             "tavel-connect"))
    parser.add_argument("--files", type=int, default=12000)
    parser.add_argument("--wait", type=float, default=60, help="seconds to wait for deliveries")
    args = parser.parse_args()
    for key, value in measure(args.bin, args.files, args.wait).items():
        print(f"{key:24} {value:.3f}" if isinstance(value, float) else f"{key:24} {value}")


if __name__ == "__main__":
    main()
