#!/usr/bin/env python3
"""Measures the daemon end to end: N alarm files dropped at once into the
watched directory, delivered to a receiver on 127.0.0.1; and an idle run.

Each file is a copy of the example alarm (src/mapping/testdata/alarm.json)
with a case number of its own. For each N it reports the time from the first
write to the last request received, how long after the quiet period (2 s
after the last write) the last file arrived, the daemon's CPU time (utime and
stime, from the first write to the last request) in all and per file, its
peak RSS and peak thread count, and files lost or delivered twice. The idle
run reports the CPU ticks the daemon used over a quiet minute, its RSS, PSS
and private dirty memory.

The second contestant is what users write instead: a shell pipeline of
inotifywait, jq and curl (one jq and one curl process per file) doing the same
job as closely as a shell can, run on the same bursts against the same
receiver (--shell-counts; it is skipped, saying why, when one of the tools is
not installed). Both are summed up side by side in one table at the end.

--send-on-close runs the daemon with that flag ("on"), or each burst both
without and with it, one after the other ("both"). --alarms N writes N alarms
one after another, --alarm-gap apart, each written and closed in one go
under a name of its own, and reports the time from each writer's close to
its request at the receiver (median, 99th percentile, largest) for the
daemon in each mode and for the shell pipeline. --perf-stat counts the
daemon's CPU over each burst also with `perf stat -e task-clock`, exactly
rather than in clock ticks (a figure of its own; the tick figures stay).

Runs the real executable (--bin, default build/tavel-connect; build the
release preset first) in a throwaway view of /etc through
scripts/with-temp-config.sh, so it needs root and leaves the machine's
configuration alone. A cross build runs through --emulator (default
$TAVEL_EMULATOR), e.g. --emulator "qemu-arm-static -cpu arm1176"; its
figures then include the emulator's own work.

    bench/daemon_burst.py                       # N = 1, 100, 1000, 10000; idle 60 s;
                                                # the shell pipeline at N = 1000
    bench/daemon_burst.py --counts 1000 --idle 0 --shell-counts 100
    bench/daemon_burst.py --counts 1000,10000 --idle 0 --shell-counts "" \
        --send-on-close both --alarms 100
"""

import argparse
import asyncio
import json
import os
import re
import shlex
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
EXAMPLE_ALARM = REPO / "src" / "mapping" / "testdata" / "alarm.json"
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
                match = re.search(rb'"incidentId":"([^" ]*)', body)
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


def smaps_rollup(pid):
    """Rss, Pss and Private_Dirty in MiB."""
    try:
        text = Path(f"/proc/{pid}/smaps_rollup").read_text()
    except OSError:
        return {}
    out = {}
    for line in text.splitlines():
        key, _, rest = line.partition(":")
        if key in ("Rss", "Pss", "Private_Dirty"):
            out[key] = int(rest.split()[0]) / 1024
    return out


def cpu_ticks(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


class Daemon:
    """The daemon in a throwaway /etc view, with a configuration that points
    at the receiver and at directories in `work`."""

    # The command in front of the executable (an emulator), if any.
    emulator = []

    def __init__(self, binary, work, receiver, without_state=False, args=()):
        self.json_dir = work / "json"
        self.json_dir.mkdir(parents=True)
        config = work / "config.json"
        config.write_text(json.dumps({
            "api_key": "bench", "api_url": receiver.url, "pdf_dir": "",
            "json_dir": str(self.json_dir), "quarantine_dir": str(work / "quarantine")}))
        if without_state:
            # A file where the state directory belongs: the daemon says so
            # once and runs without state, the rest of its road unchanged.
            upper = work / "view" / "var_lib" / "upper"
            upper.mkdir(parents=True)
            (upper / "tavel-connect").write_text("")
        self.log = open(work / "daemon.log", "w+b")
        self.proc = subprocess.Popen(
            [str(WRAPPER), str(work / "view"), "--config", str(config), "--", *Daemon.emulator,
             binary, "daemon", *args],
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


def alarm_payloads(n):
    """Copies of the example alarm, each with its own case number
    "F 2.1 240517 <i>", whose incident id then starts with "F<i>"."""
    text = EXAMPLE_ALARM.read_text()
    return [text.replace('"F 2.1 240517 0815"', f'"F 2.1 240517 {i}"').encode()
            for i in range(n)]


def wanted_ids(n):
    return {f"F{i}" for i in range(n)}


def write_burst(directory, payloads):
    first = time.monotonic()
    for i, payload in enumerate(payloads):
        with open(directory / f"alarm-{i:05d}.json", "wb") as f:
            f.write(payload)
    return first, time.monotonic()


def wait_for_all(receiver, n, deadline, cpu):
    """Waits until n distinct ids arrived (or the deadline); returns the CPU
    seconds that `cpu()` reports at that moment."""
    while len({a[1] for a in receiver.snapshot()}) < n and time.monotonic() < deadline:
        time.sleep(0.005)
    return cpu()


def daemon_args(on_close):
    return ("--send-on-close",) if on_close else ()


def contestant(on_close):
    return "daemon --send-on-close" if on_close else "daemon"


class TaskClock:
    """`perf stat -e task-clock` over a process, from its start to stop():
    the CPU time of all its threads, counted exactly rather than in ticks."""

    def __init__(self, pid):
        self.proc = subprocess.Popen(
            ["perf", "stat", "-e", "task-clock", "-x", ",", "-p", str(pid)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # perf attaches before it prints anything; give it a moment to do so.
        time.sleep(0.2)

    def stop(self):
        """The task clock in seconds."""
        self.proc.send_signal(signal.SIGINT)
        _, err = self.proc.communicate(30)
        for line in err.decode().splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2].startswith("task-clock"):
                return float(fields[0]) / 1000
        raise RuntimeError("perf stat gave no task-clock:\n" + err.decode())


def burst(binary, n, work, without_state=False, on_close=False, perf=False):
    receiver = Receiver()
    daemon = Daemon(binary, work, receiver, without_state, daemon_args(on_close))
    sampler = Sampler(daemon.pid)
    try:
        payloads = alarm_payloads(n)
        clock = TaskClock(daemon.pid) if perf else None
        cpu = lambda: cpu_ticks(daemon.pid) / TICKS  # noqa: E731
        cpu_before = cpu()
        first, last_write = write_burst(daemon.json_dir, payloads)
        cpu_burst = wait_for_all(receiver, n, last_write + QUIET + 120, cpu) - cpu_before
        task_clock = clock.stop() if clock else None
        # Anything delivered twice would arrive within another quiet period.
        time.sleep(QUIET + 1)
        arrivals = receiver.snapshot()
        ids = [a[1] for a in arrivals]
        wanted = wanted_ids(n)
        status = proc_status(daemon.pid)
        row = {
            "contestant": contestant(on_close), "n": n,
            "first_write_to_last_request_s": max(a[0] for a in arrivals) - first if arrivals else None,
            "writing_s": last_write - first,
            "last_after_write_s": max(a[0] for a in arrivals) - last_write if arrivals else None,
            "last_after_quiet_s": (max(a[0] for a in arrivals) - last_write - QUIET
                                   if arrivals else None),
            "cpu_s": cpu_burst,
            "cpu_per_file_ms": 1000 * cpu_burst / n,
            "task_clock_per_file_ms": 1000 * task_clock / n if task_clock is not None else None,
            "peak_rss_mib": int(status.get("VmHWM", 0)) / 1024,
            "peak_threads": sampler.peak_threads,
            "peak_processes": 1,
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


# The shell pipeline a user would write: every file written (closed after
# writing) or moved in is mapped by jq and PUT by curl with the bearer key,
# one after the other. The mapping is tolerant like the daemon's in the ways
# a jq filter can be: keys in any letter case, with or without "_" and "-",
# the short case number, departments as objects or plain names.
SHELL_SCRIPT = r"""
inotifywait -m -e close_write -e moved_to --format '%w%f' "$DIR" |
while IFS= read -r f; do
  case "$f" in *.json|*.JSON) ;; *) continue ;; esac
  jq -c "$MAP" "$f" |
    curl -sS -o /dev/null --max-time 30 -X PUT \
      -H "Authorization: Bearer $KEY" -H 'Content-Type: application/json' \
      --data-binary @- "$URL/api/incident/generic"
done
"""

JQ_MAP = r"""
def norm: if type == "object"
  then with_entries(.key |= (ascii_downcase | gsub("[-_]"; ""))) else . end;
def shortid: if type == "string"
  then ((capture("^(?<l>\\w)\\s+\\d+\\.\\d+\\s+\\d{6}\\s+(?<n>\\d+)$") | .l + .n) // .)
  else . end;
norm | {
  incidentId: ((.casenumbershort | select(type == "string" and . != "")) // (.casenumber | shortid)),
  incidentTitle: .caseheadword,
  incidentStart: .casetime,
  incidentCategory: .casecategory,
  incidentLocation: .caselocation,
  incidentLat: .caselat,
  incidentLon: .caselon,
  incidentInfo: .caseinfo,
  incidentInformed: [(.casedepartments // [])[] | norm
                     | if type == "object" then .viewname else . end
                     | select(type == "string" and . != "")]
}
"""

SHELL_TOOLS = ("bash", "inotifywait", "jq", "curl")


def process_tree(root):
    """The pids of `root` and all its descendants, from one pass over /proc."""
    children = {}
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            fields = Path(entry.path, "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry.name))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def tree_cpu_s(root):
    """CPU seconds of a process tree: each live process's own utime and
    stime, plus those of the children it has reaped."""
    total = 0
    for pid in process_tree(root):
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += sum(int(f) for f in fields[11:15])
    return total / TICKS


class TreeSampler:
    """Polls a process tree every 50 ms for its process count and the sum of
    its processes' RSS (a sampled peak: a jq or curl may live shorter)."""

    def __init__(self, root):
        self.root = root
        self.peak_processes = 0
        self.peak_rss_kib = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            pids = process_tree(self.root)
            rss = sum(int(proc_status(p).get("VmRSS", 0)) for p in pids)
            self.peak_processes = max(self.peak_processes, len(pids))
            self.peak_rss_kib = max(self.peak_rss_kib, rss)
            self._stop.wait(0.05)

    def stop(self):
        self._stop.set()
        self._thread.join()


def missing_shell_tool():
    for tool in SHELL_TOOLS:
        if shutil.which(tool) is None:
            return tool
    return None


def shell_burst(n, work):
    receiver = Receiver()
    directory = work / "json"
    directory.mkdir(parents=True)
    errors = open(work / "pipeline.err", "w+b")
    proc = start_shell_pipeline(directory, receiver, errors)
    sampler = TreeSampler(proc.pid)
    try:
        payloads = alarm_payloads(n)
        cpu_before = tree_cpu_s(proc.pid)
        first, last_write = write_burst(directory, payloads)
        # One file after another: give up only when nothing arrives for 60 s.
        seen, progress = 0, time.monotonic()
        while seen < n and time.monotonic() - progress < 60:
            time.sleep(0.05)
            now_seen = len({a[1] for a in receiver.snapshot()})
            if now_seen != seen:
                seen, progress = now_seen, time.monotonic()
        cpu_burst = tree_cpu_s(proc.pid) - cpu_before
        arrivals = receiver.snapshot()
        ids = [a[1] for a in arrivals]
        last = max(a[0] for a in arrivals) if arrivals else None
        row = {
            "contestant": "shell", "n": n,
            "first_write_to_last_request_s": last - first if arrivals else None,
            "writing_s": last_write - first,
            "last_after_write_s": last - last_write if arrivals else None,
            "cpu_s": cpu_burst,
            "cpu_per_file_ms": 1000 * cpu_burst / n,
            "task_clock_per_file_ms": 1000 * task_clock / n if task_clock is not None else None,
            "peak_rss_mib": sampler.peak_rss_kib / 1024,
            "peak_processes": sampler.peak_processes,
            "lost": len(wanted_ids(n) - set(ids)),
            "twice": len(ids) - len(set(ids)),
        }
    finally:
        sampler.stop()
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait()
        errors.close()
        receiver.close()
    return row


def percentile(values, p):
    """The p-th percentile (nearest rank) of a non-empty list."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, -(-len(ordered) * p // 100) - 1))]


def write_alarms_one_by_one(directory, payloads, gap):
    """Writes each alarm under its own name, closes it, notes when, and
    waits `gap` before the next; returns the close times by incident id."""
    closed = {}
    for i, payload in enumerate(payloads):
        with open(directory / f"alarm-{i:05d}.json", "wb") as f:
            f.write(payload)
        closed[f"F{i}"] = time.monotonic()
        time.sleep(gap)
    return closed


def latency_row(who, closed, receiver, settle):
    deadline = time.monotonic() + settle
    while len({a[1] for a in receiver.snapshot()} & closed.keys()) < len(closed) and \
            time.monotonic() < deadline:
        time.sleep(0.01)
    first = {}
    for at, incident in receiver.snapshot():
        first.setdefault(incident, at)
    delays = [1000 * (first[i] - t) for i, t in closed.items() if i in first]
    return {"contestant": who, "alarms": len(closed), "lost": len(closed) - len(delays),
            "median_ms": percentile(delays, 50) if delays else None,
            "p99_ms": percentile(delays, 99) if delays else None,
            "max_ms": max(delays) if delays else None}


def alarms(binary, n, gap, work, on_close):
    """N alarms one after another: from each writer's close to its request."""
    receiver = Receiver()
    daemon = Daemon(binary, work, receiver, args=daemon_args(on_close))
    try:
        closed = write_alarms_one_by_one(daemon.json_dir, alarm_payloads(n), gap)
        row = latency_row(contestant(on_close), closed, receiver, QUIET + 30)
    finally:
        daemon.stop()
        receiver.close()
    return row


def start_shell_pipeline(directory, receiver, errors):
    env = dict(os.environ, DIR=str(directory), MAP=JQ_MAP, KEY="bench", URL=receiver.url)
    proc = subprocess.Popen(["bash", "-c", SHELL_SCRIPT], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=errors, start_new_session=True)
    deadline = time.monotonic() + 30
    while True:
        errors.seek(0)
        if b"Watches established" in errors.read():
            return proc
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("inotifywait did not start")
        time.sleep(0.02)


def shell_alarms(n, gap, work):
    receiver = Receiver()
    directory = work / "json"
    directory.mkdir(parents=True)
    errors = open(work / "pipeline.err", "w+b")
    proc = start_shell_pipeline(directory, receiver, errors)
    try:
        closed = write_alarms_one_by_one(directory, alarm_payloads(n), gap)
        row = latency_row("shell", closed, receiver, 60)
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait()
        errors.close()
        receiver.close()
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
        rollup = smaps_rollup(daemon.pid)
        row = {"idle_s": seconds, "cpu_ticks": ticks,
               "rss_mib": int(status.get("VmRSS", 0)) / 1024,
               "pss_mib": rollup.get("Pss", 0), "private_dirty_mib": rollup.get("Private_Dirty", 0),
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
    parser.add_argument("--counts", default="1,100,1000,10000", help="burst sizes for the daemon")
    parser.add_argument("--shell-counts", default="1000",
                        help="burst sizes for the shell pipeline (\"\": skip it)")
    parser.add_argument("--idle", type=int, default=60, help="seconds of the idle run (0: skip)")
    parser.add_argument("--json", action="store_true", help="print rows as JSON")
    parser.add_argument("--without-state", action="store_true",
                        help="run the daemon without its state (a file in the state directory's place),"
                        " to measure what the state costs")
    parser.add_argument("--send-on-close", choices=("off", "on", "both"), default="off",
                        help="run the daemon with --send-on-close, or each burst without and with it")
    parser.add_argument("--perf-stat", action="store_true",
                        help="also count the daemon's CPU over each burst exactly, with "
                        "perf stat -e task-clock (apt-get install linux-perf)")
    parser.add_argument("--alarms", type=int, default=0,
                        help="alarms written one after another, timed from each close to its "
                        "request (0: skip)")
    parser.add_argument("--alarm-gap", type=float, default=0.25,
                        help="seconds between the alarms of --alarms")
    parser.add_argument("--emulator", default=os.environ.get("TAVEL_EMULATOR", ""),
                        help="command that runs a cross-built executable, e.g. "
                        "\"qemu-arm-static -cpu arm1176\"")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: the daemon runs in a private mount namespace")
    Daemon.emulator = shlex.split(args.emulator)

    rows = []
    modes = {"off": [False], "on": [True], "both": [False, True]}[args.send_on_close]
    root = Path(tempfile.mkdtemp(prefix="tavel-bench-"))
    try:
        for n in counts(args.counts):
            for on_close in modes:
                rows.append(burst(args.bin, n, root / f"burst-{n}-{int(on_close)}",
                                  args.without_state, on_close, args.perf_stat))
                print_row(rows[-1], args.json)
        tool = missing_shell_tool()
        shell_counts = counts(args.shell_counts)
        if (shell_counts or args.alarms > 0) and tool:
            print(f"shell pipeline: skipped, {tool} is not installed "
                  "(apt-get install inotify-tools jq curl)", flush=True)
        elif shell_counts:
            for n in shell_counts:
                rows.append(shell_burst(n, root / f"shell-{n}"))
                print_row(rows[-1], args.json)
        if args.alarms > 0:
            for on_close in modes:
                rows.append(alarms(args.bin, args.alarms, args.alarm_gap,
                                   root / f"alarms-{int(on_close)}", on_close))
                print_row(rows[-1], args.json)
            if not tool:
                rows.append(shell_alarms(args.alarms, args.alarm_gap, root / "shell-alarms"))
                print_row(rows[-1], args.json)
        if args.idle > 0:
            rows.append(idle(args.bin, args.idle, root / "idle"))
            print_row(rows[-1], args.json)
    finally:
        subprocess.run(["rm", "-rf", str(root)], check=False)
    if not args.json:
        print_table([r for r in rows if "n" in r])
        print_alarm_table([r for r in rows if "alarms" in r])
    daemon_rows = [r for r in rows if r.get("contestant") != "shell"]
    if any(r.get("lost") or r.get("twice") or r.get("watcher_errors") for r in daemon_rows):
        sys.exit(1)


def counts(text):
    """Burst sizes; an empty list or 0 runs none."""
    return [n for n in (int(c) for c in text.split(",") if c) if n > 0]


def print_row(row, as_json):
    if as_json:
        print(json.dumps(row), flush=True)
        return
    if "alarms" in row:
        print(f"{row['contestant']}: {row['alarms']} alarms, close -> request median "
              f"{row['median_ms'] or 0:.1f} ms, p99 {row['p99_ms'] or 0:.1f} ms, largest "
              f"{row['max_ms'] or 0:.1f} ms, lost {row['lost']}", flush=True)
    elif row.get("contestant") == "shell":
        print(f"shell N={row['n']:>5}: first write -> last request "
              f"{row['first_write_to_last_request_s'] or 0:.2f} s (writing {row['writing_s']:.2f} s; "
              f"last file {row['last_after_write_s'] or 0:+.3f} s after the last write), CPU "
              f"{row['cpu_s']:.2f} s ({row['cpu_per_file_ms']:.3f} ms per file), peak RSS "
              f"{row['peak_rss_mib']:.1f} MiB, peak processes {row['peak_processes']}, lost "
              f"{row['lost']}, twice {row['twice']}", flush=True)
    elif "n" in row:
        print(f"{row['contestant']} N={row['n']:>6}: first write -> last request {row['first_write_to_last_request_s']:.2f} s "
              f"(writing {row['writing_s']:.2f} s; last file {row['last_after_quiet_s']:+.3f} s "
              f"after the quiet period), CPU {row['cpu_s']:.2f} s "
              f"({row['cpu_per_file_ms']:.3f} ms per file{task_clock_text(row)}), peak RSS "
              f"{row['peak_rss_mib']:.1f} MiB, peak threads {row['peak_threads']}, lost "
              f"{row['lost']}, twice {row['twice']}, watcher errors {row['watcher_errors']}, "
              f"exit {row['exit']}", flush=True)
    else:
        print(f"idle {row['idle_s']} s: {row['cpu_ticks']} CPU ticks, RSS {row['rss_mib']:.1f} MiB "
              f"(PSS {row['pss_mib']:.1f} MiB, private dirty {row['private_dirty_mib']:.1f} MiB; "
              f"peak {row['peak_rss_mib']:.1f} MiB), threads {row['threads']}", flush=True)


def task_clock_text(row):
    per_file = row.get("task_clock_per_file_ms")
    return "" if per_file is None else f"; task clock {per_file:.4f} ms per file"


def print_table(rows):
    """Both contestants side by side. "Last delivery" counts from the last
    write: the daemon waits its 2 s quiet period first, the pipeline does not."""
    print()
    print("| contestant | N | CPU per file | last delivery after the last write | peak RSS "
          "| processes (threads) | lost |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        if r.get("contestant") == "shell":
            who, procs = "shell pipeline (inotifywait, jq, curl)", f"{r['peak_processes']}"
        else:
            who, procs = f"tavel-connect {r['contestant']}", f"1 ({r['peak_threads']})"
        last = r["last_after_write_s"]
        print(f"| {who} | {r['n']:,} | {r['cpu_per_file_ms']:.3f} ms | "
              f"{'-' if last is None else f'{last:.2f} s'} | {r['peak_rss_mib']:.1f} MiB | "
              f"{procs} | {r['lost']} |")


def print_alarm_table(rows):
    """Alarms one after another: from each writer's close to its request."""
    if not rows:
        return
    print()
    print("| contestant | alarms | median | 99th percentile | largest | lost |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        who = ("shell pipeline (inotifywait, jq, curl)" if r["contestant"] == "shell"
               else f"tavel-connect {r['contestant']}")
        cells = [f"{r[k]:.1f} ms" if r[k] is not None else "-"
                 for k in ("median_ms", "p99_ms", "max_ms")]
        print(f"| {who} | {r['alarms']} | {' | '.join(cells)} | {r['lost']} |")


if __name__ == "__main__":
    main()
