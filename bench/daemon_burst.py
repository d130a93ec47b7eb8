#!/usr/bin/env python3
"""Measures the daemon end to end: N alarm files dropped at once into the
watched directory, delivered to a receiver on 127.0.0.1; and an idle run.

For each N it reports the time from the first write to the last request
received, how long after the quiet period (2 s after the last write) the last
file arrived, the daemon's CPU time, its peak RSS and peak thread count, and
files lost or delivered twice. The idle run reports the CPU ticks the daemon
used and its RSS over a quiet minute.

Runs the real executable (--bin, default build/tavel-connect; build the
release preset first) in a throwaway view of /etc through
scripts/with-temp-config.sh, so it needs root and leaves the machine's
configuration alone.

    bench/daemon_burst.py                       # N = 1, 100, 1000, 10000; idle 60 s
    bench/daemon_burst.py --counts 1000 --idle 0
"""

import argparse
import asyncio
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
WRAPPER = REPO / "scripts" / "with-temp-config.sh"
QUIET = 2.0
TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


class Receiver:
    """A minimal HTTP/1.1 server with keep-alive on its own thread: records the
    arrival time and incidentId of every PUT and answers 200 at once. Written
    on asyncio rather than http.server so that it is not the bottleneck."""

    def __init__(self):
        self.arrivals = []  # (monotonic time, incident id)
        self.lock = threading.Lock()
        self.loop = asyncio.new_event_loop()
        started = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        self.thread.start()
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
                arrived = time.monotonic()
                incident = None
                match = re.search(rb'"incidentId":"([^"]*)"', body)
                if match:
                    incident = match.group(1).decode()
                with self.lock:
                    self.arrivals.append((arrived, incident))
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, AttributeError):
            pass
        finally:
            writer.close()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def snapshot(self):
        with self.lock:
            return list(self.arrivals)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


class Sampler:
    """Polls /proc for a process's thread count while it runs (every 10 ms)."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_threads = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            status = proc_status(self.pid)
            if status:
                self.peak_threads = max(self.peak_threads, int(status.get("Threads", 0)))
            self._stop.wait(0.01)

    def stop(self):
        self._stop.set()
        self._thread.join()


def proc_status(pid):
    try:
        text = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return {}
    return {k: v.split()[0] for k, v in (line.split(":", 1) for line in text.splitlines())
            if v.strip()}


def cpu_ticks(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


class Daemon:
    """The daemon in a throwaway /etc view, with a configuration that points
    at the receiver and at directories in `work`."""

    def __init__(self, binary, work, receiver):
        self.json_dir = work / "json"
        self.json_dir.mkdir(parents=True)
        config = work / "config.json"
        config.write_text(json.dumps({
            "api_key": "bench", "api_url": receiver.url, "pdf_dir": "",
            "json_dir": str(self.json_dir), "quarantine_dir": str(work / "quarantine")}))
        self.log = open(work / "daemon.log", "w+b")
        self.proc = subprocess.Popen(
            [str(WRAPPER), str(work / "view"), "--config", str(config), "--", binary, "daemon"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while b'msg="File watcher started"' not in self.output():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("daemon did not start:\n" + self.output().decode())
            time.sleep(0.02)
        self.pid = self.proc.pid  # the wrapper execs the daemon

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        return self.proc.returncode


def burst(binary, n, work):
    receiver = Receiver()
    daemon = Daemon(binary, work, receiver)
    sampler = Sampler(daemon.pid)
    try:
        payloads = [json.dumps({"casenumber": f"N-{i}", "caseheadword": "F3 Test"}).encode()
                    for i in range(n)]
        first = time.monotonic()
        for i, payload in enumerate(payloads):
            with open(daemon.json_dir / f"alarm-{i:05d}.json", "wb") as f:
                f.write(payload)
        last_write = time.monotonic()
        deadline = last_write + QUIET + 120
        while len({a[1] for a in receiver.snapshot()}) < n and time.monotonic() < deadline:
            time.sleep(0.01)
        # Anything delivered twice would arrive within another quiet period.
        time.sleep(QUIET + 1)
        arrivals = receiver.snapshot()
        ids = [a[1] for a in arrivals]
        wanted = {f"N-{i}" for i in range(n)}
        status = proc_status(daemon.pid)
        row = {
            "n": n,
            "first_write_to_last_request_s": max(a[0] for a in arrivals) - first if arrivals else None,
            "writing_s": last_write - first,
            "last_after_quiet_s": (max(a[0] for a in arrivals) - last_write - QUIET
                                   if arrivals else None),
            "cpu_s": cpu_ticks(daemon.pid) / TICKS,
            "peak_rss_mib": int(status.get("VmHWM", 0)) / 1024,
            "peak_threads": sampler.peak_threads,
            "lost": len(wanted - set(ids)),
            "twice": len(ids) - len(set(ids)),
            "watcher_errors": daemon.output().count(b'msg="Watcher error"'),
        }
    finally:
        sampler.stop()
        row_exit = daemon.stop()
        receiver.close()
    row["exit"] = row_exit
    return row


def idle(binary, seconds, work):
    receiver = Receiver()
    daemon = Daemon(binary, work, receiver)
    sampler = Sampler(daemon.pid)
    try:
        time.sleep(2)  # let start-up finish
        before = cpu_ticks(daemon.pid)
        time.sleep(seconds)
        ticks = cpu_ticks(daemon.pid) - before
        status = proc_status(daemon.pid)
        row = {"idle_s": seconds, "cpu_ticks": ticks,
               "rss_mib": int(status.get("VmRSS", 0)) / 1024,
               "peak_rss_mib": int(status.get("VmHWM", 0)) / 1024,
               "threads": sampler.peak_threads}
    finally:
        sampler.stop()
        daemon.stop()
        receiver.close()
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.environ.get("TAVEL_BIN",
                                                        str(REPO / "build" / "tavel-connect")))
    parser.add_argument("--counts", default="1,100,1000,10000")
    parser.add_argument("--idle", type=int, default=60, help="seconds of the idle run (0: skip)")
    parser.add_argument("--json", action="store_true", help="print rows as JSON")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: the daemon runs in a private mount namespace")

    rows = []
    root = Path(tempfile.mkdtemp(prefix="tavel-bench-"))
    try:
        for n in (int(c) for c in args.counts.split(",") if c):
            rows.append(burst(args.bin, n, root / f"burst-{n}"))
            print_row(rows[-1], args.json)
        if args.idle > 0:
            rows.append(idle(args.bin, args.idle, root / "idle"))
            print_row(rows[-1], args.json)
    finally:
        subprocess.run(["rm", "-rf", str(root)], check=False)
    if any(r.get("lost") or r.get("twice") or r.get("watcher_errors") for r in rows):
        sys.exit(1)


def print_row(row, as_json):
    if as_json:
        print(json.dumps(row), flush=True)
        return
    if "n" in row:
        print(f"N={row['n']:>6}: first write -> last request {row['first_write_to_last_request_s']:.2f} s "
              f"(writing {row['writing_s']:.2f} s; last file {row['last_after_quiet_s']:+.3f} s "
              f"after the quiet period), CPU {row['cpu_s']:.2f} s, peak RSS "
              f"{row['peak_rss_mib']:.1f} MiB, peak threads {row['peak_threads']}, lost "
              f"{row['lost']}, twice {row['twice']}, watcher errors {row['watcher_errors']}, "
              f"exit {row['exit']}", flush=True)
    else:
        print(f"idle {row['idle_s']} s: {row['cpu_ticks']} CPU ticks, RSS {row['rss_mib']:.1f} MiB "
              f"(peak {row['peak_rss_mib']:.1f} MiB), threads {row['threads']}", flush=True)


if __name__ == "__main__":
    main()
