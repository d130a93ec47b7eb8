#!/usr/bin/env python3
"""Measures how long a new alarm waits behind files from before the start.

A first run makes the daemon's state; then, while it is stopped, N alarm
documents are written (they arrived while it was stopped). The daemon starts
again with --send-missed against a receiver on 127.0.0.1 that takes DELAY
seconds to answer each request, and as soon as it writes "File watcher
started" one new alarm is written. Reported: the new alarm's wait from the
end of its quiet period (2 s after it was written) to its request at the
receiver, when the last missed file arrived, and the daemon's peak RSS while
it sends them.

Runs the real executable (--bin, default build/tavel-connect; build the
release preset first) in a throwaway view of /etc and /var/lib through
scripts/with-temp-config.sh, so it needs root.

    bench/missed_backlog.py                      # N = 5000, DELAY = 0.1 s
    bench/missed_backlog.py --files 1000 --delay 0.05
"""

import argparse
import asyncio
import json
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from daemon_burst import WRAPPER, alarm_payloads, proc_status  # noqa: E402

QUIET = 2.0


class SlowReceiver:
    """Answers every PUT after `delay` seconds (keep-alive, any number at
    once); records arrival times by incident id."""

    def __init__(self, delay):
        self.delay = delay
        self.arrivals = {}
        self.lock = threading.Lock()
        self.loop = asyncio.new_event_loop()
        started = threading.Event()
        threading.Thread(target=self._run, args=(started,), daemon=True).start()
        started.wait()

    def _run(self, started):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(
            asyncio.start_server(self._serve, "127.0.0.1", 0, backlog=1024))
        self.port = self.server.sockets[0].getsockname()[1]
        started.set()
        self.loop.run_forever()

    async def _serve(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1))
                body = await reader.readexactly(length)
                match = re.search(rb'"incidentId":"([^" ]*)', body)
                with self.lock:
                    self.arrivals.setdefault(match.group(1).decode() if match else None,
                                             time.monotonic())
                await asyncio.sleep(self.delay)
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, AttributeError):
            pass
        finally:
            writer.close()

    def snapshot(self):
        with self.lock:
            return dict(self.arrivals)


def run(binary, work, config, *args, until):
    log = open(work / "daemon.log", "w+b")
    proc = subprocess.Popen([str(WRAPPER), str(work / "view"), "--config", str(config), "--",
                             binary, "daemon", *args],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 60
    while True:
        log.seek(0)
        if b'msg="File watcher started"' in log.read():
            break
        if proc.poll() is not None or time.monotonic() > deadline:
            log.seek(0)
            raise RuntimeError("daemon did not start:\n" + log.read().decode())
        time.sleep(0.001)
    result = until(proc)
    proc.send_signal(signal.SIGTERM)
    proc.wait(120)
    log.close()
    return result


def measure(binary, n, delay):
    receiver = SlowReceiver(delay)
    with tempfile.TemporaryDirectory(prefix="tavel-backlog-") as tmp:
        work = Path(tmp)
        json_dir = work / "json"
        json_dir.mkdir()
        config = work / "config.json"
        config.write_text(json.dumps({
            "api_key": "bench", "api_url": f"http://127.0.0.1:{receiver.port}", "pdf_dir": "",
            "json_dir": str(json_dir), "quarantine_dir": str(work / "quarantine")}))
        run(binary, work, config, until=lambda proc: None)  # makes the state
        for i, payload in enumerate(alarm_payloads(n)):
            (json_dir / f"missed-{i:05d}.json").write_bytes(payload)
        new_payload = alarm_payloads(n + 1)[n]  # incident id F<n>
        new_id = f"F{n}"

        def until(proc):
            written = time.monotonic()
            (json_dir / "new.json").write_bytes(new_payload)
            peak = 0
            deadline = written + 600
            while time.monotonic() < deadline:
                status = proc_status(proc.pid)
                peak = max(peak, int(status.get("VmHWM", 0)))
                if len(receiver.snapshot()) >= n + 1:
                    break
                time.sleep(0.05)
            arrivals = receiver.snapshot()
            return written, arrivals, peak

        written, arrivals, peak_kib = run(binary, work, config, "--send-missed", until=until)
    new_at = arrivals.get(new_id)
    last_missed = max(t for k, t in arrivals.items() if k != new_id)
    return {
        "files": n, "delay_s": delay,
        "new_alarm_after_quiet_period_s": None if new_at is None else new_at - written - QUIET,
        "last_missed_after_start_s": last_missed - written,
        "delivered": len(arrivals),
        "peak_rss_mib": peak_kib / 1024,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=str(Path(__file__).resolve().parents[1] / "build" /
                                             "tavel-connect"))
    parser.add_argument("--files", type=int, default=5000)
    parser.add_argument("--delay", type=float, default=0.1)
    parser.add_argument("--json", action="store_true", help="one JSON object instead of lines")
    args = parser.parse_args()
    result = measure(args.bin, args.files, args.delay)
    if args.json:
        print(json.dumps(result))
        return
    for key, value in result.items():
        print(f"{key:32} {value:.3f}" if isinstance(value, float) else f"{key:32} {value}")


if __name__ == "__main__":
    main()
