#!/usr/bin/env python3
"""Measures what the state costs a start, and how large it grows.

Start: N old alarm documents lie in the watched directory before the daemon
first starts (so its state is made after them and none of them is missed).
After that first start, each run times the daemon from exec to exit, with a
SIGTERM sent as soon as it writes "File watcher started" (the check at start
runs after that record, beside the event loop, and stops at the signal, so
the span holds opening the state and as much of the check as ran before the
signal was read); reported are the median and the spread of the runs, with the state
and without it (a file where the state directory belongs).

Size: a burst of N new alarm documents delivered to a receiver on
127.0.0.1, then the daemon stopped; reported is the size of the state file
(and of its write-ahead log, which a clean stop folds into the file).

Runs the real executable (--bin, default build/tavel-connect; build the
release preset first) in a throwaway view of /etc and /var/lib through
scripts/with-temp-config.sh, so it needs root.

    bench/start_with_old_files.py
    bench/start_with_old_files.py --files 1000 --runs 3
"""

import argparse
import json
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from daemon_burst import (  # noqa: E402
    REPO, WRAPPER, Daemon, Receiver, alarm_payloads, wait_for_all, write_burst)


def timed_start(binary, work, config):
    """Seconds from exec to exit of a daemon stopped at "File watcher started"."""
    log = open(work / "start.log", "w+b")
    started = time.monotonic()
    proc = subprocess.Popen([str(WRAPPER), str(work / "view"), "--config", str(config), "--",
                             binary, "daemon"], stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT)
    while True:
        log.seek(0)
        if b'msg="File watcher started"' in log.read():
            break
        if proc.poll() is not None or time.monotonic() - started > 60:
            log.seek(0)
            raise RuntimeError("daemon did not start:\n" + log.read().decode())
        time.sleep(0.001)
    proc.send_signal(signal.SIGTERM)
    proc.wait(60)
    elapsed = time.monotonic() - started
    log.seek(0)
    output = log.read()
    log.close()
    if proc.returncode != 0 or b"arrived while the daemon was stopped" in output:
        raise RuntimeError("unexpected start:\n" + output.decode())
    return elapsed


def starts(binary, n, runs, work, without_state):
    json_dir = work / "json"
    json_dir.mkdir(parents=True)
    for i, payload in enumerate(alarm_payloads(n)):
        (json_dir / f"old-{i:05d}.json").write_bytes(payload)
    if without_state:
        upper = work / "view" / "var_lib" / "upper"
        upper.mkdir(parents=True)
        (upper / "tavel-connect").write_text("")
    config = work / "config.json"
    config.write_text(json.dumps({
        "api_key": "bench", "api_url": "http://127.0.0.1:9", "pdf_dir": "",
        "json_dir": str(json_dir), "quarantine_dir": str(work / "quarantine")}))
    timed_start(binary, work, config)  # the first start makes the state
    return [timed_start(binary, work, config) for _ in range(runs)]


def state_size(binary, n, work):
    receiver = Receiver()
    daemon = Daemon(binary, work, receiver)
    try:
        first, last_write = write_burst(daemon.json_dir, alarm_payloads(n))
        wait_for_all(receiver, n, last_write + 120, lambda: None)
    finally:
        daemon.stop()
        receiver.close()
    state = work / "view" / "var_lib" / "upper" / "tavel-connect"
    return {name: (state / name).stat().st_size
            for name in ("state.db", "state.db-wal") if (state / name).exists()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=str(REPO / "build" / "tavel-connect"))
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tavel-start-") as tmp:
        root = Path(tmp)
        for label, without in (("with state", False), ("without state", True)):
            times = starts(args.bin, args.files, args.runs, root / label.replace(" ", "-"),
                           without)
            print(f"start with {args.files} old files, {label}: median "
                  f"{statistics.median(times):.3f} s (from {min(times):.3f} to {max(times):.3f}"
                  f" s, {len(times)} runs)", flush=True)
        sizes = state_size(args.bin, args.files, root / "size")
        print(f"state after a burst of {args.files} files: " +
              ", ".join(f"{name} {size:,} bytes" for name, size in sizes.items()), flush=True)


if __name__ == "__main__":
    main()
