#!/usr/bin/env python3
"""Measures what one huge file costs the daemon: a sparse file of the given
size (holes only, so it takes no disk) moved into the PDF or the JSON
directory, against a receiver on 127.0.0.1 that reads every body and
answers 200.

For each file it reports how the file ended (delivered with the body's
size, refused for its size, or the records of its attempts), the time from
the move to that end, the daemon's CPU time over that span, its peak RSS
(VmHWM) before the move and at the end, and the quarantine copy: its size
and the disk it takes (a sparse copy takes none).

Runs the real executable (--bin, default build/tavel-connect; build the
release preset first) in a throwaway view of /etc through
scripts/with-temp-config.sh, so it needs root.

    bench/huge_files.py                                   # 1 GiB PDF and JSON, 200 MiB PDF
    bench/huge_files.py --bin /tmp/old/tavel-connect --files pdf:1G --timeout 240
"""

import argparse
import asyncio
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from daemon_burst import REPO, TICKS, WRAPPER, cpu_ticks, proc_status  # noqa: E402

UNITS = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


class CountingReceiver:
    """Reads each request's body in pieces (so that a 1 GiB body costs this
    process nothing) and answers 200; records (arrival time, body length)."""

    def __init__(self):
        self.arrivals = []
        self.lock = threading.Lock()
        self.loop = asyncio.new_event_loop()
        started = threading.Event()
        threading.Thread(target=self._run, args=(started,), daemon=True).start()
        started.wait()

    def _run(self, started):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(
            asyncio.start_server(self._serve, "127.0.0.1", 0))
        self.port = self.server.sockets[0].getsockname()[1]
        started.set()
        self.loop.run_forever()

    async def _serve(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1))
                left = length
                while left:
                    left -= len(await reader.read(min(left, 1 << 20)))
                with self.lock:
                    self.arrivals.append((time.monotonic(), length))
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, AttributeError):
            pass
        finally:
            writer.close()

    def snapshot(self):
        with self.lock:
            return list(self.arrivals)


def peak_rss_mib(pid):
    return int(proc_status(pid).get("VmHWM", 0)) / 1024


def size_of(text):
    return int(text[:-1]) * UNITS[text[-1]] if text[-1] in UNITS else int(text)


def run(binary, kind, size, timeout):
    with tempfile.TemporaryDirectory(prefix="tavel-huge-") as tmp:
        work = Path(tmp)
        receiver = CountingReceiver()
        dirs = {name: work / name for name in ("json", "pdf", "quarantine")}
        for d in dirs.values():
            d.mkdir()
        config = work / "config.json"
        config.write_text(json.dumps({
            "api_key": "bench", "api_url": f"http://127.0.0.1:{receiver.port}",
            "pdf_dir": str(dirs["pdf"]), "json_dir": str(dirs["json"]),
            "quarantine_dir": str(dirs["quarantine"])}))
        log = open(work / "daemon.log", "w+b")
        proc = subprocess.Popen([str(WRAPPER), str(work / "view"), "--config", str(config), "--",
                                 binary, "daemon"],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

        def output():
            log.seek(0)
            return log.read().decode(errors="replace")

        try:
            deadline = time.monotonic() + 30
            while 'msg="File watcher started"' not in output():
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("daemon did not start:\n" + output())
                time.sleep(0.02)
            pid = proc.pid
            rss_before = peak_rss_mib(pid)
            cpu_before = cpu_ticks(pid)
            staging = work / f"huge.{kind}"
            with open(staging, "wb") as f:
                f.truncate(size)
            moved = time.monotonic()
            target = dirs[kind] / staging.name
            staging.rename(target)
            outcome, ended = None, None
            while time.monotonic() < moved + timeout and outcome is None:
                text = output()
                if receiver.snapshot():
                    outcome = f"delivered ({receiver.snapshot()[0][1]} bytes of body)"
                elif re.search(r'msg="(Copied failed file to quarantine|Failed to copy file to '
                               r'quarantine)"', text):
                    outcome = "quarantined" if "Copied failed" in text else "copy failed"
                elif proc.poll() is not None:
                    outcome = "daemon ended"
                if outcome:
                    ended = time.monotonic()
                time.sleep(0.01)
            text = output()
            copies = [p for p in dirs["quarantine"].iterdir()] if dirs["quarantine"].exists() else []
            row = {
                "binary": str(binary), "kind": kind, "size_mib": size >> 20,
                "outcome": outcome or f"no end within {timeout} s",
                "seconds": round((ended or time.monotonic()) - moved, 2),
                "attempts": text.count('msg="Upload attempt failed"'),
                "cpu_s": (round((cpu_ticks(pid) - cpu_before) / TICKS, 2)
                          if proc.poll() is None else None),
                "rss_before_mib": round(rss_before, 1),
                "peak_rss_mib": round(peak_rss_mib(pid), 1),
                "quarantine": [{"size": p.stat().st_size, "disk": p.stat().st_blocks * 512}
                               for p in copies],
                "errors": [line.split(" ", 1)[1][:240] for line in text.splitlines()
                           if "level=ERROR" in line][:4],
            }
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            log.close()
            subprocess.run(["rm", "-rf", str(work / "view")], check=False)
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=str(REPO / "build" / "tavel-connect"))
    parser.add_argument("--files", default="pdf:1G,json:1G,pdf:200M",
                        help="kind:size of each run (kind pdf or json; size in bytes or K, M, G)")
    parser.add_argument("--timeout", type=float, default=240,
                        help="seconds to wait for the file's end")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: the daemon runs in a private mount namespace")
    for spec in args.files.split(","):
        kind, size = spec.split(":")
        print(json.dumps(run(args.bin, kind, size_of(size), args.timeout)), flush=True)


if __name__ == "__main__":
    main()
