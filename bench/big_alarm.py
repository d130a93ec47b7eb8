#!/usr/bin/env python3
"""Measures the daemon delivering one huge alarm document end to end: 800,000
departments of one vehicle each (about 65 MB; the document HugeDocument of
src/mapping/incident_record_bench.cpp builds in memory) written into the
watched directory and delivered to a receiver on 127.0.0.1.

Reports the document's size, the time from the write to the request's
arrival, the daemon's CPU time over that span, its peak RSS (VmHWM) before
the write and at the end, and how the file ended: delivered (with the body's
size) or the daemon's ERROR records. With --limit-as the running daemon gets
that address-space limit (prlimit), as a small Pi would impose one.

Runs the real executable (--bin, default build/tavel-connect; build the
release preset first) in a throwaway view of /etc through
scripts/with-temp-config.sh, so it needs root.

    bench/big_alarm.py
    bench/big_alarm.py --bin /path/to/older/tavel-connect --limit-as 700
"""

import argparse
import json
import resource
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from daemon_burst import REPO, TICKS, Daemon, Receiver, cpu_ticks, proc_status  # noqa: E402


def huge_document(departments):
    parts = ['{"casenumber":"F 2.1 240517 0815","caseheadword":"B 3 Wohnungsbrand",'
             '"casetime":"2024-05-17T14:32:10+02:00","caseDepartments":[']
    parts.append(",".join(
        f'{{"viewName":"Feuerwehr {d}","caseVehicles":[{{"viewName":"HLF 1","typ":"HLF"}}]}}'
        for d in range(departments)))
    parts.append("]}")
    return "".join(parts).encode()


def peak_rss_mib(pid):
    return int(proc_status(pid).get("VmHWM", 0)) / 1024


def run(binary, departments, limit_as_mib, timeout):
    document = huge_document(departments)
    with tempfile.TemporaryDirectory(prefix="tavel-big-alarm-") as tmp:
        receiver = Receiver()
        daemon = Daemon(binary, Path(tmp), receiver)
        try:
            if limit_as_mib:
                limit = limit_as_mib << 20
                resource.prlimit(daemon.pid, resource.RLIMIT_AS, (limit, limit))
            rss_before = peak_rss_mib(daemon.pid)
            cpu_before = cpu_ticks(daemon.pid)
            staging = Path(tmp) / "alarm.json.part"
            staging.write_bytes(document)
            written = time.monotonic()
            staging.rename(daemon.json_dir / "alarm.json")  # one moved-in event, whole at once
            deadline = written + timeout
            outcome = None
            while time.monotonic() < deadline and outcome is None:
                if receiver.snapshot():
                    outcome = "delivered"
                elif b"level=ERROR" in daemon.output():
                    outcome = "failed"
                elif daemon.proc.poll() is not None:
                    outcome = "daemon ended"
                time.sleep(0.01)
            arrival = receiver.snapshot()[0][0] if receiver.snapshot() else None
            row = {
                "binary": str(binary),
                "document_mib": round(len(document) / (1 << 20), 1),
                "departments": departments,
                "limit_as_mib": limit_as_mib,
                "outcome": outcome or "timed out",
                "write_to_request_s": round(arrival - written, 2) if arrival else None,
                "cpu_s": (round((cpu_ticks(daemon.pid) - cpu_before) / TICKS, 2)
                          if daemon.proc.poll() is None else None),
                "rss_before_mib": round(rss_before, 1),
                "peak_rss_mib": round(peak_rss_mib(daemon.pid), 1),
            }
        finally:
            log = daemon.output().decode(errors="replace")
            daemon.stop()
            receiver.close()
        errors = [line for line in log.splitlines() if "level=ERROR" in line]
        if errors:
            row["errors"] = [line[:300] for line in errors[:5]]
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=str(REPO / "build" / "tavel-connect"))
    parser.add_argument("--departments", type=int, default=800_000)
    parser.add_argument("--limit-as", type=int, default=0, metavar="MIB",
                        help="address-space limit for the daemon (0: none)")
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()
    print(json.dumps(run(args.bin, args.departments, args.limit_as, args.timeout), indent=2))


if __name__ == "__main__":
    main()
