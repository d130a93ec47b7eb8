#!/usr/bin/env python3
"""Measures what a slow or locked state disk costs the alarms.

A preloaded shim (build/slow_fsync.so, built with the release preset from
bench/slow_fsync.cpp) delays every fsync and fdatasync of the state file
(state.db and its log) by a given time once the daemon has started, the way
an SD card that is busy or wearing out does. With it the daemon runs, in a throwaway view like
bench/daemon_burst.py, against a receiver on 127.0.0.1 that answers at once:

- N alarms written together, for each flush delay: the time from the first
  request to the last, and how long after the end of the quiet period (2 s
  after the first write) the last request came;
- SIGTERM while a flush is under way: how long until the daemon writes
  "Shutdown signal received" and until it has exited;
- the state file held under a write lock by another program (a backup
  tool, sqlite3 by hand) while one alarm is written every 2 s: how long each
  took from its write to its request, against the 2 s quiet period.

Each case runs --runs times; the medians and the spread are printed.

    bench/disk_latency.py                         # every case
    bench/disk_latency.py --bin /tmp/old/tavel-connect --cases burst
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import daemon_burst  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
QUIET = daemon_burst.QUIET


class SlowDaemon(daemon_burst.Daemon):
    """The daemon with the shim preloaded and the flush delay set."""

    def __init__(self, binary, work, receiver, shim, flush_ms, without_state=False):
        work.mkdir(parents=True)
        delay = work / "flush-ms"
        saved = dict(os.environ)
        os.environ["LD_PRELOAD"] = str(shim)
        os.environ["TAVEL_SLOW_FSYNC_FILE"] = str(delay)
        try:
            super().__init__(binary, work, receiver, without_state)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        # Started (and its state made) at full speed; slow from now on.
        delay.write_text(str(flush_ms))

    def wait_for_line(self, needle, timeout=60):
        """Polls the log for `needle`; the moment it is seen, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in self.output():
                return time.monotonic()
            time.sleep(0.002)
        return None


def wait_for_ids(receiver, ids, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if ids <= {a[1] for a in receiver.snapshot()}:
            return True
        time.sleep(0.002)
    return False


def burst_case(binary, shim, work, n, flush_ms, without_state=False):
    """N alarms at once; first to last request, last after the quiet period."""
    receiver = daemon_burst.Receiver()
    daemon = SlowDaemon(binary, work, receiver, shim, flush_ms, without_state)
    try:
        first, _ = daemon_burst.write_burst(daemon.json_dir, daemon_burst.alarm_payloads(n))
        ok = wait_for_ids(receiver, daemon_burst.wanted_ids(n), QUIET + 60 + n * flush_ms / 1000)
        times = sorted(a[0] for a in receiver.snapshot())
        return {
            "case": "burst", "n": n, "flush_ms": flush_ms, "without_state": without_state,
            "all": ok,
            "first_to_last_request_ms": 1000 * (times[-1] - times[0]) if times else None,
            "last_after_quiet_s": times[-1] - first - QUIET if times else None,
        }
    finally:
        daemon.stop()
        receiver.close()


def sigterm_case(binary, shim, work, flush_ms):
    """SIGTERM while the state's flush of 30 alarms' marks is under way."""
    receiver = daemon_burst.Receiver()
    daemon = SlowDaemon(binary, work, receiver, shim, flush_ms)
    try:
        daemon_burst.write_burst(daemon.json_dir, daemon_burst.alarm_payloads(30))
        # The quiet period ends and the marks' flush begins.
        daemon.wait_for_line(b'msg="Debouncer: File event triggered"')
        time.sleep(0.5)
        sent = time.monotonic()
        daemon.proc.send_signal(15)
        acted = daemon.wait_for_line(b'msg="Shutdown signal received')
        daemon.proc.wait(120)
        exited = time.monotonic()
        return {"case": "sigterm", "flush_ms": flush_ms,
                "acted_after_s": acted - sent if acted else None,
                "exited_after_s": exited - sent, "exit": daemon.proc.returncode}
    finally:
        daemon.stop()
        receiver.close()


def locked_case(binary, shim, work, hold_s, every_s):
    """The state file write-locked by another program for `hold_s` seconds
    while an alarm is written every `every_s` seconds."""
    receiver = daemon_burst.Receiver()
    daemon = SlowDaemon(binary, work, receiver, shim, 0)
    try:
        # Another program in the daemon's view holds the file's write lock.
        holder = subprocess.Popen(
            ["nsenter", "--target", str(daemon.pid), "--mount", "--", sys.executable, "-c",
             "import sqlite3, sys, time\n"
             "c = sqlite3.connect('/var/lib/tavel-connect/state.db', isolation_level=None)\n"
             "c.execute('BEGIN IMMEDIATE')\n"
             "print('held', flush=True)\n"
             f"time.sleep({hold_s})\n"
             "c.execute('ROLLBACK')\n"],
            stdout=subprocess.PIPE)
        assert holder.stdout.readline().strip() == b"held"
        written = {}
        start = time.monotonic()
        i = 0
        while time.monotonic() - start < hold_s:
            payload = daemon_burst.alarm_payloads(i + 1)[i]
            written[f"F{i}"] = time.monotonic()
            (daemon.json_dir / f"locked-{i}.json").write_bytes(payload)
            i += 1
            time.sleep(every_s)
        wait_for_ids(receiver, set(written), QUIET + 60)
        holder.wait()
        arrived = {a[1]: a[0] for a in receiver.snapshot()}
        delays = [arrived[k] - written[k] for k in written if k in arrived]
        shutdown_sent = time.monotonic()
        daemon.proc.send_signal(15)
        acted = daemon.wait_for_line(b'msg="Shutdown signal received')
        out = daemon.output()
        return {"case": "locked", "hold_s": hold_s, "alarms": len(written),
                "delivered": len(delays),
                "write_to_request_s": [round(d, 2) for d in delays],
                "max_write_to_request_s": max(delays) if delays else None,
                "warns": out.count(b'msg="State not written"'),
                "infos": out.count(b'msg="State written again"'),
                "sigterm_acted_after_s": acted - shutdown_sent if acted else None}
    finally:
        daemon.stop()
        receiver.close()


def summary(rows, key):
    values = [r[key] for r in rows if r.get(key) is not None]
    if not values:
        return "-"
    return (f"median {statistics.median(values):.3f} (min {min(values):.3f}, "
            f"max {max(values):.3f}, {len(values)} runs)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.environ.get("TAVEL_BIN",
                                                        str(REPO / "build" / "tavel-connect")))
    parser.add_argument("--shim", default=str(REPO / "build" / "slow_fsync.so"))
    parser.add_argument("--cases", default="burst,sigterm,locked")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--json", action="store_true", help="print every run as JSON")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: the daemon runs in a private mount namespace")
    if not Path(args.shim).exists():
        sys.exit(f"no shim at {args.shim}: build the release preset (target slow_fsync)")
    cases = set(args.cases.split(","))
    plans = []
    if "burst" in cases:
        plans += [("burst 30 alarms, no state", lambda w: burst_case(args.bin, args.shim, w, 30, 0, True),
                   ["first_to_last_request_ms", "last_after_quiet_s"])]
        for flush_ms in (0, 30, 3000):
            plans.append((f"burst 30 alarms, flush {flush_ms} ms",
                          lambda w, f=flush_ms: burst_case(args.bin, args.shim, w, 30, f),
                          ["first_to_last_request_ms", "last_after_quiet_s"]))
        plans.append(("burst 4 alarms, flush 3000 ms",
                      lambda w: burst_case(args.bin, args.shim, w, 4, 3000),
                      ["first_to_last_request_ms", "last_after_quiet_s"]))
    if "sigterm" in cases:
        plans.append(("SIGTERM during an 8 s flush", lambda w: sigterm_case(args.bin, args.shim, w, 8000),
                      ["acted_after_s", "exited_after_s"]))
    if "locked" in cases:
        plans.append(("state locked 20 s, an alarm every 2 s",
                      lambda w: locked_case(args.bin, args.shim, w, 20, 2),
                      ["max_write_to_request_s", "sigterm_acted_after_s"]))
    root = Path(tempfile.mkdtemp(prefix="tavel-disk-"))
    try:
        results = {name: [] for name, _, _ in plans}
        # Interleaved: the machine's speed drifts, each case sees the same drift.
        for run in range(args.runs):
            for name, plan, _ in plans:
                row = plan(root / f"{len(results[name])}-{abs(hash(name))}")
                results[name].append(row)
                if args.json:
                    print(json.dumps(row), flush=True)
        for name, _, keys in plans:
            print(f"{name}:")
            for key in keys:
                print(f"  {key}: {summary(results[name], key)}")
            for row in results[name]:
                if row["case"] == "locked":
                    print(f"  run: {row}")
                elif row["case"] == "burst" and not row["all"]:
                    print("  a run did not deliver every alarm")
    finally:
        subprocess.run(["rm", "-rf", str(root)], check=False)


if __name__ == "__main__":
    main()
