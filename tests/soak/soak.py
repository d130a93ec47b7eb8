#!/usr/bin/env python3
"""Soak test: the real daemon against a receiver that injects faults, and an
account of every file written.

    tests/soak/soak.py --minutes 6 --files 10000     # the full soak
    tests/soak/soak.py --minutes 1 --files 1500      # a quick one
    tests/soak/soak.py --shutdown 3000               # shutdown under load only
    tests/soak/soak.py --minutes 6 --kill            # with SIGKILLs and restarts
    tests/soak/soak.py --minutes 6 --powercut        # with power cuts and restarts

The soak runs build/tavel-connect (--bin; build the release preset first) as
`daemon` in a throwaway view of /etc (scripts/with-temp-config.sh, so it
needs root), pointed at tests/soak/receiver.py on 127.0.0.1. For --minutes it
writes --files alarm JSON files and PDFs into the watched directories: bursts
and trickles, rewrites of the same path with the same and with new content,
files moved in from a directory outside the watched tree, files deleted
before their quiet period ends, empty files and undecodable JSON. Meanwhile
the receiver resets connections before and during its answers, holds answers
past the daemon's 30-second limit, answers 4xx and 5xx, trickles answers and
goes down for whole windows. When the writing is done the soak waits until
every file is accounted for (or --drain seconds pass), stops the daemon with
SIGTERM and checks every path written:

- delivered: the receiver answered 2xx to a request whose body is exactly the
  body expected for the file's final content (JSON: the incident record,
  known by construction; PDF: the multipart body with the final bytes), and
  the daemon wrote "Upload finished" for the path;
- quarantined: a copy with the final bytes lies in the quarantine directory,
  named by a "Copied failed file to quarantine" record, after an ERROR record
  (rejection or retries exhausted) for the path;
- skipped by rule: an empty file; a deleted file whose job ended with its
  record; a file whose job was cancelled by the shutdown;
- otherwise unaccounted.

It also checks every request (headers, body matching some written version),
every quarantine file (byte-identical to a version of its source), that every
job ended with a record, and that the daemon's success and rejection records
match what the receiver answered. It samples the daemon's RSS and open file
descriptors every few seconds and prints the curve's start (after warm-up) and
end. Exit status 1 when anything is unaccounted or wrong.

--kill kills the daemon with SIGKILL every 15 to 45 s and starts it again
(`daemon --send-missed`, in the same view, so with the state of the run
before) after a pause of 0 to 5 s, as the service manager would, while the
files keep coming. The account is the same, less what a kill takes by
nature: a job ended by a kill has no record, and the daemon may not have
logged an answer the receiver gave. A deleted file needs no record then. It
counts the deliveries of a file's content after the first (duplicates).

--powercut is --kill with the power cut first: the state directory (the
view's /var/lib) and the quarantine lie on the power-cut simulator of
../shared/tools/powercut (--powercut-mode strict or ext4), and every 10 to
25 s the simulator's power is cut, the daemon killed, the disk mounted again
on what survived and the daemon started again. A copy named by a record must
then still be there, whole; what was owed must be sent again or named.

--shutdown N writes N files while the receiver holds or resets every request,
waits until all their jobs exist, sends SIGTERM and checks that every job
ended with its record, that the daemon exited 0 (reporting how long it took)
and that the quarantine holds only complete copies.
"""

import argparse
import heapq
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter, defaultdict
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import alarms  # noqa: E402
import daemon_log  # noqa: E402
from receiver import FaultPlan, Receiver  # noqa: E402

REPO = HERE.parents[1]
WRAPPER = REPO / "scripts" / "with-temp-config.sh"
API_KEY = "soak-key-7f3a"
QUIET = 2.0
TIME_LIMIT = 30.0  # the daemon's per-request limit

DEFAULT_RATES = {"reset_before_answer": 0.02, "reset_mid_headers": 0.01,
                 "reset_mid_body": 0.01, "no_answer": 0.003, "status_5xx": 0.01,
                 "status_4xx": 0.01, "slow_body": 0.02}

BOUNDARY_RE = re.compile(r"multipart/form-data; boundary=([0-9a-f]{60})")
FILENAME_RE = re.compile(rb'; filename="((?:[^"\\]|\\.)*)"\r\n')

EXPECTED_WARN = {"Upload attempt failed", "Failed to check file size, proceeding with upload",
                 "HashCache: failed to hash file, assuming changed"}
EXPECTED_ERROR = {"Server rejected upload, no retry", "Failed to upload file after multiple retries"}
QUARANTINE_OUTCOMES = {"Copied failed file to quarantine", "Failed to copy file to quarantine",
                       "Quarantine disabled, keeping failed file in original directory"}


# --- what was written


@dataclass
class Truth:
    """One path written during the run, and every content it held."""

    path: str
    kind: str  # "json" or "pdf"
    how: str  # "write", "burst" or "move"
    versions: list = field(default_factory=list)  # contents, in the order written
    bodies: dict = field(default_factory=dict)  # JSON content -> expected body
    deleted: bool = False
    doomed: bool = False  # a deletion is scheduled
    plain: bool = True  # valid, non-empty content that may be rewritten

    @property
    def final(self):
        return None if self.deleted else self.versions[-1]

    @property
    def name(self):
        return os.path.basename(self.path)


class Workload:
    """Writes the files and remembers what it wrote."""

    def __init__(self, json_dir, pdf_dir, staging, seed, pdf_share=0.2):
        self.json_dir, self.pdf_dir, self.staging = json_dir, pdf_dir, staging
        self.random = random.Random(seed)
        self.factory = alarms.AlarmFactory(seed + 1)
        self.pdf_share = pdf_share
        self.truths = {}
        self.actions = Counter()
        self._n = 0
        self._pending = []  # (due, seq, callable)
        self._seq = 0
        self._rewritable = []
        self.written = 0

    def _next(self):
        self._n += 1
        return self._n

    def _store(self, path, content, how):
        if how == "move":
            staged = os.path.join(self.staging, os.path.basename(path))
            with open(staged, "wb") as f:
                f.write(content)
            os.rename(staged, path)
        else:
            with open(path, "wb") as f:
                f.write(content)

    def _later(self, delay, action):
        self._seq += 1
        heapq.heappush(self._pending, (time.monotonic() + delay, self._seq, action))

    def run_due(self, everything=False):
        while self._pending and (everything or self._pending[0][0] <= time.monotonic()):
            due, _, action = heapq.heappop(self._pending)
            if everything:
                time.sleep(max(0.0, due - time.monotonic()))
            action()

    def create(self, how):
        i = len(self.truths) + 1
        if self.random.random() < self.pdf_share:
            truth = self._new_pdf(i, how)
        else:
            truth = self._new_json(i, how)
        self.truths[truth.path] = truth
        self._store(truth.path, truth.versions[-1], truth.how)
        self.actions[f"created ({truth.how})"] += 1
        r = self.random.random()
        if truth.plain and r < 0.003:
            truth.doomed = True
            self._later(self.random.uniform(0.2, 1.5), lambda: self._delete(truth))
        elif truth.plain and r < 0.08:
            self._later(self.random.uniform(0.05, 8.0), lambda: self._rewrite(truth, same=False))
        elif truth.plain and r < 0.11:
            self._later(self.random.uniform(0.05, 8.0), lambda: self._rewrite(truth, same=True))
        if truth.plain and not truth.doomed:
            self._rewritable.append(truth)

    def _new_json(self, i, how):
        r = self.random.random()
        name = f"alarm-{i:05d}.json"
        if r < 0.02:
            name = f'Alarm {i} ä "x".json'
        elif r < 0.05:
            name = f"ALARM-{i:05d}.JSON"
        truth = Truth(os.path.join(self.json_dir, name), "json",
                      "move" if self.random.random() < 0.05 else how)
        r = self.random.random()
        if r < 0.02:
            truth.versions.append(self.factory.empty_json())
            truth.plain = False
        elif r < 0.022:
            truth.versions.append(self.factory.invalid_json(self._next()))
            truth.plain = False
        else:
            content, body = self.factory.json_document(self._next())
            truth.versions.append(content)
            truth.bodies[content] = body
        return truth

    def _new_pdf(self, i, how):
        r = self.random.random()
        name = f"E-{i:05d}_Alarm.pdf"
        if r < 0.03:
            name = f'R-{i}_"Bericht" ä.pdf'
        elif r < 0.06:
            name = f"E-{i:05d}_Alarm.PDF"
        truth = Truth(os.path.join(self.pdf_dir, name), "pdf",
                      "move" if self.random.random() < 0.05 else how)
        if self.random.random() < 0.01:
            truth.versions.append(b"")
            truth.plain = False
        else:
            truth.versions.append(self.factory.pdf(self._next(), self.random.random() < 0.02))
        return truth

    def _rewrite(self, truth, same):
        if same:
            content = truth.versions[-1]
            self.actions["rewritten, same content"] += 1
        elif truth.kind == "json":
            content, body = self.factory.json_document(self._next())
            truth.bodies[content] = body
            self.actions["rewritten, new content"] += 1
        else:
            content = self.factory.pdf(self._next())
            self.actions["rewritten, new content"] += 1
        truth.versions.append(content)
        self._store(truth.path, content, "write")

    def _delete(self, truth):
        os.unlink(truth.path)
        truth.deleted = True
        self.actions["deleted within the quiet period"] += 1

    def rewrite_some_later(self):
        """A rewrite of an older file, long after its first upload."""
        if self._rewritable:
            truth = self.random.choice(self._rewritable)
            self._rewrite(truth, same=self.random.random() < 0.4)

    def run(self, seconds, files, paths=None, on_tick=None):
        """Writes `files` files over `seconds`: trickles at the average rate
        with bursts of 50 to 500 files that run ahead of it. With `paths`
        fewer than `files`, the writes past the first `paths` give new content
        to paths written before instead of creating new ones."""
        start = time.monotonic()
        rate = files / seconds
        paths = paths or files
        written = 0
        while written < files:
            self.run_due()
            if on_tick:
                on_tick()
            elapsed = time.monotonic() - start
            behind = rate * elapsed - written
            if behind < 1:
                time.sleep(min(0.05, (1 - behind) / rate))
                continue
            count = 1
            if self.random.random() < 0.01:
                count = min(self.random.randint(50, 500), files - written)
                self.actions["bursts"] += 1
            for _ in range(count):
                if len(self.truths) < paths:
                    self.create("burst" if count > 1 else "write")
                else:
                    self._rewrite(self.random.choice(self._rewritable), same=False)
            written += count
            self.written = written
            if self.random.random() < 0.01:
                self.rewrite_some_later()
        self.run_due(everything=True)


# --- the daemon


class Daemon:
    """The daemon in a throwaway /etc view; its log goes to a file."""

    def __init__(self, binary, work, config, args=(), starts=1, var_lib=None):
        """`starts`: this is the daemon's n-th start into the same log;
        `var_lib`: a directory bound over the view's /var/lib."""
        config_file = work / "config.json"
        config_file.write_text(json.dumps(config))
        self.log_path = work / "daemon.log"
        self.log = open(self.log_path, "ab")
        bind = ["sh", "-c", 'mount --bind "$0" /var/lib && exec "$@"', str(var_lib)] if var_lib else []
        self.proc = subprocess.Popen(
            [str(WRAPPER), str(work / "view"), "--config", str(config_file), "--", *bind, binary,
             "daemon", *args], stdin=subprocess.DEVNULL, stdout=self.log,
            stderr=subprocess.STDOUT)
        self.pid = self.proc.pid  # the wrapper execs the daemon
        deadline = time.monotonic() + 30
        while self.log_path.read_bytes().count(b'msg="File watcher started"') < starts:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("daemon did not start:\n" + self.log_path.read_text())
            time.sleep(0.02)

    def stop(self, timeout=120):
        """SIGTERM; returns (exit status, seconds until the process was gone)."""
        sent = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        took = time.monotonic() - sent
        self.log.close()
        return self.proc.returncode, took

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


POWERCUT = REPO.parent / "shared" / "tools" / "powercut" / "pcfs.py"


class PowerCutDisk:
    """The power-cut simulator on `work`/disk, keeping what survives a cut in
    `work`/backing."""

    def __init__(self, work, mode):
        self.backing = work / "backing"
        self.mountpoint = work / "disk"
        self.backing.mkdir()
        self.mountpoint.mkdir()
        # The machine's own directories, there before the daemon ever ran
        # (the quarantine's parent; the daemon makes the rest).
        for name in ("var-lib", "quarantine"):
            (self.backing / name).mkdir()
        self.mode = mode
        self.log = open(work / "pcfs.log", "ab")
        self.proc = None
        self.cuts = 0

    def mount(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(POWERCUT), str(self.backing),
                                      str(self.mountpoint), "--mode", self.mode],
                                     stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 30
        while not os.path.ismount(self.mountpoint):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the power-cut simulator did not mount; see pcfs.log")
            time.sleep(0.02)

    def cut(self):
        self.proc.send_signal(signal.SIGUSR1)
        self.proc.wait(30)
        self.cuts += 1
        subprocess.run(["umount", "-l", str(self.mountpoint)], check=False)

    def close(self):
        """An orderly power-off: everything made durable, then unmounted."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(60)
            subprocess.run(["umount", "-l", str(self.mountpoint)], check=False)
        self.log.close()


class Killer:
    """Kills the daemon with SIGKILL every 15 to 45 s (`every`) and starts it
    again after 0 to 5 s, until stopped; `daemon` is always the current one.
    With `disk`, the power is cut first and the disk mounted again before the
    start."""

    def __init__(self, daemon, start_again, sampler, seed, every=(15, 45), disk=None):
        self.daemon = daemon
        self.kills = 0
        self._start_again = start_again
        self._sampler = sampler
        self._random = random.Random(seed + 7)
        self._every = every
        self._disk = disk
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(self._random.uniform(*self._every)):
            with self._lock:
                if self._disk:
                    self._disk.cut()
                self.daemon.kill()
                self.kills += 1
                time.sleep(self._random.uniform(0, 5))
                if self._disk:
                    self._disk.mount()
                self.daemon = self._start_again(self.kills + 1)
                self._sampler.pid = self.daemon.pid

    def stop(self):
        """Stops killing; returns the daemon running now."""
        self._stop.set()
        self._thread.join()
        return self.daemon


class Sampler:
    """Samples the daemon's RSS, open descriptors and threads every `interval` s."""

    def __init__(self, pid, interval=3.0):
        self.pid = pid
        self.samples = []  # (monotonic, rss KiB, fds, threads)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(interval,), daemon=True)
        self._thread.start()

    def take(self):
        try:
            status = Path(f"/proc/{self.pid}/status").read_text()
            fds = len(os.listdir(f"/proc/{self.pid}/fd"))
        except OSError:
            return None
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        sample = (time.monotonic(), int(fields["VmRSS"].split()[0]), fds,
                  int(fields["Threads"]))
        self.samples.append(sample)
        return sample

    def _run(self, interval):
        while not self._stop.is_set():
            self.take()
            self._stop.wait(interval)

    def stop(self):
        self._stop.set()
        self._thread.join()

    def after(self, t):
        return next((s for s in self.samples if s[0] >= t), None)


# --- the account


class Account:
    """Matches what was written against what the receiver got, what the
    daemon logged and what lies in the quarantine."""

    def __init__(self, truths, receiver, reader, quarantine_dir, kills=False, cuts=False):
        self.truths = truths
        self.kills = kills
        # Between a power cut and the kill that follows it, the daemon's
        # writes to the lost disk fail, and it says so.
        self.cuts = cuts
        self.receiver = receiver
        self.reader = reader
        self.quarantine_dir = quarantine_dir
        self.json_bodies = {}  # body -> (path, content)
        self.pdf_paths = defaultdict(list)  # base name -> truths
        self._keys = []  # (path, content) or None, per request received
        self.delivered = set()  # (path, content) answered 2xx
        self.wrong_requests = []
        self.torn_reads = 0
        self.by_file = defaultdict(list)  # path -> records naming it in `file`
        self._indexed = 0

    def _index(self):
        records = self.reader.records
        for record in records[self._indexed:]:
            path = record.get("file")
            if path is not None:
                self.by_file[path].append(record)
        self._indexed = len(records)

    def _check_requests(self):
        requests = self.receiver.snapshot()
        for request in requests[len(self._keys):]:
            problem, key = self._match(request)
            if problem == "torn":
                self.torn_reads += 1
            elif problem:
                self.wrong_requests.append((request.path, problem))
            self._keys.append(key)
        # The answer is recorded after the request, so look at all of them.
        self.delivered = {key for request, key in zip(requests, self._keys)
                          if key is not None and request.delivered}

    def _match(self, request):
        """(problem or "", (path, content) or None) for one request."""
        headers = request.headers
        if request.method != "PUT":
            return f"method {request.method}", None
        if headers.get("authorization") != f"Bearer {API_KEY}":
            return "authorization header", None
        if headers.get("content-length") != str(len(request.body)):
            return "content length", None
        if request.path == "/api/incident/generic":
            if headers.get("content-type") != "application/json":
                return "content type", None
            key = self.json_bodies.get(request.body)
            return ("", key) if key else ("JSON body matches no file written", None)
        if request.path == "/api/incident/pdf":
            found = BOUNDARY_RE.fullmatch(headers.get("content-type", ""))
            name = FILENAME_RE.search(request.body)
            if not found or not name:
                return "multipart framing", None
            base = re.sub(rb"\\(.)", rb"\1", name.group(1)).decode("utf-8", "surrogateescape")
            boundary = found.group(1)
            for truth in self.pdf_paths.get(base, ()):
                prefix = alarms.pdf_upload_prefix(boundary, base)
                suffix = alarms.pdf_upload_suffix(boundary)
                body = request.body
                if not body.startswith(prefix) or not body.endswith(suffix):
                    continue
                content = body[len(prefix):len(body) - len(suffix)]
                if content in truth.versions:
                    return "", (truth.path, content)
                if any(v.startswith(content) for v in truth.versions):
                    return "torn", None
                return "PDF bytes match no version written", None
            return "multipart body of no file written", None
        return f"unexpected path {request.path}", None

    def _learn(self):
        # Contents are recorded before they are written, so every request
        # meets an index that knows its file.
        self.json_bodies.clear()
        self.pdf_paths.clear()
        for truth in list(self.truths.values()):
            for content, body in list(truth.bodies.items()):
                self.json_bodies[body] = (truth.path, content)
            if truth.kind == "pdf":
                self.pdf_paths[truth.name].append(truth)

    def refresh(self):
        self._learn()
        self.reader.poll()
        self._index()
        self._check_requests()

    def _quarantine_copies(self, path):
        """Contents of the quarantine copies made for `path`, by record."""
        out = []
        for record in self.by_file.get(path, ()):
            if record.msg == "Copied failed file to quarantine":
                try:
                    out.append(Path(record.get("dest")).read_bytes())
                except OSError:
                    out.append(None)
        return out

    def classify(self, truth, final):
        """The file's outcome, or "" when it is not (yet) accounted for."""
        records = self.by_file.get(truth.path, ())
        ends = Counter(daemon_log.TERMINAL.get(r.msg) for r in records)
        if truth.deleted:
            if sum(n for k, n in ends.items() if k):
                return "deleted, ended with a record"
            # A kill may take its job or its quiet period, and then the
            # next start names it or, taken in its quiet period, not even that.
            return "deleted, its job ended by a kill" if self.kills else ""
        content = truth.final
        if alarms.is_empty_by_rule(truth.name, content):
            return "empty, skipped"
        if (truth.path, content) in self.delivered and ends["uploaded"]:
            return "delivered"
        if (ends["rejected"] or ends["exhausted"]) and content in self._quarantine_copies(
                truth.path):
            return "quarantined"
        if final and ends["cancelled"]:
            return "cancelled at shutdown"
        return ""

    def check(self, final):
        """The outcome of every file and every inconsistency found."""
        self.refresh()
        outcomes = Counter()
        unaccounted = []
        for truth in self.truths.values():
            outcome = self.classify(truth, final)
            if outcome:
                outcomes[outcome] += 1
            else:
                unaccounted.append(truth)
        report = {"outcomes": outcomes, "unaccounted": unaccounted, "problems": []}
        if final:
            report["problems"] = self._problems()
        return report

    def duplicates(self):
        """Deliveries (2xx) of a file's content after its first."""
        requests = self.receiver.snapshot()
        counts = Counter(key for request, key in zip(requests, self._keys)
                         if key is not None and request.delivered)
        return sum(n - 1 for n in counts.values())

    def _problems(self):
        problems = []
        expected_warn = EXPECTED_WARN | (
            {"File not sent: removed while the daemon was stopped"} if self.kills else set()) | (
            {"State not written"} if self.cuts else set())
        for path, what in self.wrong_requests:
            problems.append(f"request to {path}: {what}")
        records = self.reader.records
        for line in self.reader.bad_lines:
            problems.append(f"unparsable log line: {line[:200]!r}")
        for record in records:
            if record.level == "WARN" and record.msg not in expected_warn:
                problems.append(f"unexpected WARN: {record.msg} {record.attrs}")
            if record.level == "ERROR" and record.msg not in EXPECTED_ERROR:
                truth = self.truths.get(record.get("file"))
                if not (record.msg == "Failed to copy file to quarantine" and truth
                        and (truth.deleted or self.cuts)) and not (
                            self.cuts and record.msg == "Failed to create quarantine directory"):
                    problems.append(f"unexpected ERROR: {record.msg} {record.attrs}")
        for path, recs in self.by_file.items():
            jobs = [r for r in recs if r.msg in daemon_log.TERMINAL or r.msg in
                    daemon_log.PROGRESS]
            if jobs and jobs[-1].msg in daemon_log.PROGRESS and not self.kills:
                problems.append(f"a job for {path} ended without a record")
            failed = sum(r.msg in ("Server rejected upload, no retry",
                                   "Failed to upload file after multiple retries") for r in recs)
            outcomes = sum(r.msg in QUARANTINE_OUTCOMES for r in recs)
            if failed != outcomes:
                problems.append(f"{path}: {failed} failed jobs but {outcomes} quarantine records")
        # Every quarantine file: named by a record, and a complete copy.
        sources = {r.get("dest"): r.get("file") for r in records
                   if r.msg == "Copied failed file to quarantine"}
        for entry in sorted(os.listdir(self.quarantine_dir)) if os.path.isdir(
                self.quarantine_dir) else ():
            full = os.path.join(self.quarantine_dir, entry)
            # A copy a kill or a cut interrupted stays under its hidden name.
            if self.kills and entry.startswith(".partial-"):
                continue
            source = sources.get(full)
            if source is None or source not in self.truths:
                problems.append(f"quarantine file without a copy record: {entry}")
            elif Path(full).read_bytes() not in self.truths[source].versions:
                problems.append(f"quarantine file {entry} is not a version of {source}")
        # The daemon's view of each answer must match the receiver's.
        requests = self.receiver.snapshot()
        answered_2xx = sum(r.delivered for r in requests)
        answered_other = sum(r.answered and not r.delivered for r in requests)
        sent_ok = sum(r.msg == "File sent successfully" for r in records)
        rejected = sum(r.msg == "Server rejected upload, no retry" for r in records)
        # A kill may come between an answer and its record.
        if self.kills and answered_2xx - sent_ok in range(0, self.kills * 32 + 1):
            sent_ok = answered_2xx
        if self.kills and answered_other - rejected in range(0, self.kills * 32 + 1):
            rejected = answered_other
        if answered_2xx != sent_ok:
            problems.append(f"receiver answered 2xx {answered_2xx} times, daemon logged "
                            f"{sent_ok} successes")
        if answered_other != rejected:
            problems.append(f"receiver answered non-2xx {answered_other} times, daemon logged "
                            f"{rejected} rejections")
        return problems


# --- the runs


def make_dirs(work):
    dirs = {name: work / name for name in ("json", "pdf", "staging", "quarantine")}
    for name in ("json", "pdf", "staging"):
        dirs[name].mkdir(parents=True)
    return dirs


def config_for(receiver, dirs):
    return {"api_key": API_KEY, "api_url": receiver.url, "pdf_dir": str(dirs["pdf"]),
            "json_dir": str(dirs["json"]), "quarantine_dir": str(dirs["quarantine"])}


def fmt_sample(sample, t0):
    if sample is None:
        return "n/a"
    return (f"t={sample[0] - t0:6.0f} s  RSS {sample[1] / 1024:6.1f} MiB  fds {sample[2]:3d}  "
            f"threads {sample[3]}")


def soak(args, work):
    seconds = args.minutes * 60
    down = [(float(a) * seconds, float(b)) for a, b in
            (w.split(":") for w in args.down.split(",") if w)]
    receiver = Receiver(FaultPlan(DEFAULT_RATES, args.seed), down_windows=down).start()
    dirs = make_dirs(work)
    disk = None
    var_lib = None
    if args.powercut:
        args.kill = True
        disk = PowerCutDisk(work, args.powercut_mode)
        disk.mount()
        dirs["quarantine"] = disk.mountpoint / "quarantine" / "alarms"
        var_lib = disk.mountpoint / "var-lib"
    daemon_args = ("--send-missed",) if args.kill else ()
    daemon = Daemon(args.bin, work, config_for(receiver, dirs), daemon_args, var_lib=var_lib)
    t0 = time.monotonic()
    sampler = Sampler(daemon.pid, args.sample)
    killer = None
    if args.kill:
        killer = Killer(daemon, lambda n: Daemon(args.bin, work, config_for(receiver, dirs),
                                                 daemon_args, starts=n, var_lib=var_lib),
                        sampler, args.seed, every=(10, 25) if disk else (15, 45), disk=disk)
    workload = Workload(str(dirs["json"]), str(dirs["pdf"]), str(dirs["staging"]), args.seed)
    reader = daemon_log.LogReader(daemon.log_path)
    account = Account(workload.truths, receiver, reader, str(dirs["quarantine"]),
                      kills=args.kill, cuts=args.powercut)
    next_note = [time.monotonic() + 30]

    def progress():
        if time.monotonic() >= next_note[0]:
            next_note[0] += 30
            s = sampler.samples[-1] if sampler.samples else None
            print(f"  writing: {len(workload.truths)} files, {len(receiver.snapshot())} "
                  f"requests; {fmt_sample(s, t0)}", flush=True)

    try:
        print(f"receiver {receiver.url}, daemon pid {daemon.pid}, work {work}", flush=True)
        workload.run(seconds, args.files, args.paths, progress)
        written_at = time.monotonic()
        if killer:
            daemon = killer.stop()
        print(f"writing done after {written_at - t0:.0f} s; draining (at most {args.drain} s)",
              flush=True)
        deadline = written_at + args.drain
        while True:
            report = account.check(final=False)
            left = len(report["unaccounted"])
            if left == 0 or time.monotonic() > deadline:
                break
            print(f"  draining: {left} files not yet accounted for", flush=True)
            time.sleep(10)
        drained = time.monotonic()
        end_sample = sampler.take()
        sampler.stop()
        status, took = daemon.stop()
    finally:
        if killer:
            daemon = killer.stop()
        daemon.kill()
        receiver.close()

    if killer:
        account.kills = killer.kills
    report = account.check(final=True)
    if disk:
        disk.close()
    requests = receiver.snapshot()
    warm = sampler.after(t0 + args.warmup)
    peak = max(sampler.samples, key=lambda s: s[1]) if sampler.samples else None
    print()
    print(f"files written:        {workload.written} files to {len(workload.truths)} paths, "
          f"{sum(len(t.versions) for t in workload.truths.values())} contents "
          f"over {written_at - t0:.0f} s; drained in {drained - written_at:.0f} s")
    for action, n in sorted(workload.actions.items()):
        print(f"  {action}: {n}")
    print(f"requests received:    {len(requests)} ({sum(r.delivered for r in requests)} "
          f"answered 2xx); torn reads of a file being rewritten: {account.torn_reads}")
    faults = receiver.fault_counts()
    print("faults injected:      " + ", ".join(f"{k} {v}" for k, v in sorted(faults.items()))
          + f" ({receiver.down_seconds:.0f} s down in all)")
    outcomes = report["outcomes"]
    skipped = {k: v for k, v in outcomes.items() if k not in ("delivered", "quarantined")}
    print(f"delivered:            {outcomes['delivered']}")
    print(f"quarantined:          {outcomes['quarantined']}")
    print(f"skipped by rule:      {sum(skipped.values())} "
          f"({', '.join(f'{k} {v}' for k, v in sorted(skipped.items()))})")
    print(f"unaccounted:          {len(report['unaccounted'])}")
    if disk:
        print(f"power cuts:           {disk.cuts} ({disk.mode} mode; SIGKILL, restart after 0-5 s)")
    elif killer:
        print(f"kills:                {killer.kills} (SIGKILL, restart after 0-5 s)")
    if killer:
        print(f"duplicates:           {account.duplicates()} deliveries of a content "
              "delivered before")
    for truth in report["unaccounted"][:20]:
        print(f"  {truth.path} ({truth.how}, {len(truth.versions)} contents): "
              + "; ".join(r.msg for r in account.by_file.get(truth.path, ())))
    print(f"problems:             {len(report['problems'])}")
    for problem in report["problems"][:30]:
        print(f"  {problem}")
    print(f"RSS/fds after warm-up {fmt_sample(warm, t0)}")
    print(f"RSS/fds peak          {fmt_sample(peak, t0)}")
    print(f"RSS/fds at the end    {fmt_sample(end_sample, t0)}")
    curve = sampler.samples[::max(1, len(sampler.samples) // 12)]
    print("curve (MiB/fds):      " + " ".join(f"{s[1] / 1024:.1f}/{s[2]}" for s in curve))
    print(f"shutdown:             exit {status} {took:.2f} s after SIGTERM")
    return not report["unaccounted"] and not report["problems"] and status == 0


def shutdown_under_load(args, work):
    """Thousands of jobs held in flight, backing off or waiting, then SIGTERM."""
    receiver = Receiver(FaultPlan({"no_answer": 0.45, "reset_before_answer": 0.45,
                                   "status_4xx": 0.1}, args.seed), hold_seconds=120).start()
    dirs = make_dirs(work)
    daemon = Daemon(args.bin, work, config_for(receiver, dirs))
    factory = alarms.AlarmFactory(args.seed)
    paths = []
    try:
        for i in range(args.shutdown):
            if i % 5 == 4:
                path = dirs["pdf"] / f"E-{i:05d}_Alarm.pdf"
                content = factory.pdf(i, large=True)
            else:
                path = dirs["json"] / f"alarm-{i:05d}.json"
                content = factory.json_document(i)[0]
            path.write_bytes(content)
            paths.append(str(path))
        reader = daemon_log.LogReader(daemon.log_path)
        deadline = time.monotonic() + 120
        triggered = set()
        while len(triggered) < len(paths) and time.monotonic() < deadline:
            for r in reader.poll():
                if r.msg == "Debouncer: File event triggered":
                    triggered.add(r.get("file"))
            time.sleep(0.2)
        time.sleep(3)  # let the first attempts fail and back off
        in_flight = sum(1 for r in receiver.snapshot() if r.fault == "no_answer")
        status, took = daemon.stop()
    finally:
        daemon.kill()
        receiver.close()
    reader.poll()
    ends = Counter()
    per_file = Counter()
    for r in reader.records:
        if r.msg in daemon_log.TERMINAL:
            per_file[r.get("file")] += 1
            ends[r.msg] += 1
    missing = [p for p in paths if per_file[p] != 1]
    broken = []
    sources = {r.get("dest"): r.get("file") for r in reader.records
               if r.msg == "Copied failed file to quarantine"}
    if dirs["quarantine"].is_dir():
        for entry in dirs["quarantine"].iterdir():
            source = sources.get(str(entry))
            if source is None or entry.read_bytes() != Path(source).read_bytes():
                broken.append(entry.name)
    last = reader.records[-1].msg if reader.records else ""
    print(f"jobs: {len(paths)} files, all triggered: {len(triggered) == len(paths)}; "
          f"requests held at SIGTERM: {in_flight}")
    print("records: " + ", ".join(f"{k!r} {v}" for k, v in sorted(ends.items())))
    print(f"files without exactly one ending record: {len(missing)} {missing[:5]}")
    print(f"quarantine files not identical to their source: {len(broken)} {broken[:5]}")
    print(f"last record: {last!r}")
    print(f"shutdown: exit {status} {took:.2f} s after SIGTERM")
    return (not missing and not broken and status == 0 and len(triggered) == len(paths)
            and last == "All uploads finished. Exiting.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.environ.get("TAVEL_BIN",
                                                        str(REPO / "build" / "tavel-connect")))
    parser.add_argument("--minutes", type=float, default=6.0, help="length of the writing")
    parser.add_argument("--files", type=int, default=10000, help="paths to write")
    parser.add_argument("--paths", type=int, default=0,
                        help="distinct paths (default: one per file); the other files "
                             "rewrite them with new content")
    parser.add_argument("--drain", type=float, default=240.0,
                        help="seconds to wait for the last files after the writing")
    parser.add_argument("--down", default="0.25:20,0.6:45",
                        help="outages as START:SECONDS, START a fraction of the writing time")
    parser.add_argument("--warmup", type=float, default=60.0,
                        help="seconds after start of the first RSS/fd figure")
    parser.add_argument("--sample", type=float, default=3.0, help="seconds between samples")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--shutdown", type=int, default=0, metavar="N",
                        help="instead of the soak: shutdown with N jobs under way")
    parser.add_argument("--kill", action="store_true",
                        help="kill the daemon every 15-45 s and start it again with "
                             "--send-missed after 0-5 s")
    parser.add_argument("--powercut", action="store_true",
                        help="as --kill, with the state and the quarantine on the power-cut "
                             "simulator and the power cut before every kill, every 10-25 s")
    parser.add_argument("--powercut-mode", choices=("strict", "ext4"), default="strict")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: the daemon runs in a private mount namespace")
    if not os.access(args.bin, os.X_OK):
        sys.exit(f"no executable at {args.bin}; build the release preset or pass --bin")
    work = Path(tempfile.mkdtemp(prefix="tavel-soak-"))
    try:
        ok = shutdown_under_load(args, work) if args.shutdown else soak(args, work)
    finally:
        if args.keep:
            print(f"work directory kept: {work}")
        else:
            subprocess.run(["rm", "-rf", str(work)], check=False)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
