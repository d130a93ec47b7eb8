#!/usr/bin/env python3
"""Measures what `tavel-connect health` costs with a full quarantine.

N copies, named as the daemon names them (stem, "_", time stamp,
extension), lie in the quarantine directory; `health --no-connect` runs
against them. Reported are the median wall time from exec to exit and the
peak RSS (the largest of the runs, from wait4's ru_maxrss) of the runs.

Runs the real executable (--bin, default build/tavel-connect; build the
release preset first) in a throwaway view of /etc and /var/lib through
scripts/with-temp-config.sh, so it needs root.

    bench/health_quarantine.py
    bench/health_quarantine.py --copies 100000 --runs 5 --bin /tmp/old/tavel-connect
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

REPO = Path(__file__).resolve().parents[1]
WRAPPER = REPO / "scripts" / "with-temp-config.sh"


def run_health(binary, work, config):
    """(seconds, peak RSS in KiB, first line) of one run."""
    started = time.monotonic()
    proc = subprocess.Popen([str(WRAPPER), str(work / "view"), "--config", str(config), "--",
                             binary, "health", "--no-connect"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT,
                            env={**os.environ, "PATH": f"{work / 'fakes'}:/usr/bin:/bin"})
    out = proc.stdout.read()
    _, _, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - started
    return elapsed, usage.ru_maxrss, out.decode(errors="replace").splitlines()[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=str(REPO / "build" / "tavel-connect"))
    parser.add_argument("--copies", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: the view is made in a mount namespace of its own")
    with tempfile.TemporaryDirectory(prefix="tavel-bench-") as tmp:
        work = Path(tmp)
        quarantine = work / "quarantine"
        quarantine.mkdir()
        for i in range(args.copies):
            (quarantine / f"alarm-{i:06d}_20240305-140709.json").write_bytes(b"{}")
        (work / "json").mkdir()
        # No service manager to ask: the report says so and goes on.
        (work / "fakes").mkdir()
        (work / "fakes" / "systemctl").write_text("#!/bin/sh\nexit 1\n")
        (work / "fakes" / "systemctl").chmod(0o755)
        config = work / "config.json"
        config.write_text(json.dumps({
            "api_key": "bench", "api_url": "http://127.0.0.1:9", "pdf_dir": "",
            "json_dir": str(work / "json"), "quarantine_dir": str(quarantine)}))
        runs = [run_health(args.bin, work, config) for _ in range(args.runs)]
    seconds = [r[0] for r in runs]
    print(f"{args.copies} copies, {args.runs} runs of {args.bin}")
    print(f"  wall time: median {statistics.median(seconds):.3f} s "
          f"(from {min(seconds):.3f} to {max(seconds):.3f})")
    print(f"  peak RSS:  {max(r[1] for r in runs) / 1024:.1f} MiB")
    print(f"  first line: {runs[0][2][:100]}")


if __name__ == "__main__":
    main()
