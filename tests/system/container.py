"""Runs the installed tavel-connect under a real systemd and journald.

A `Container` boots this machine's own system in a systemd-nspawn container
(boot.sh): its root is an overlay over the machine's / whose changes live on
a tmpfs, with a machine id of its own, a network of its own (a loopback
only, kept across a reboot inside) and the test's share directory bound at
/srv/tavel. The release build under
test is installed as /usr/local/bin/tavel-connect; nothing of tavel-connect
on the machine itself (configuration, units, state) is seen inside. The
machine stays untouched: every mount lives in a private mount namespace that
ends with the container.

    with Container() as box:
        box.write_config({...})
        box.tavel("install")
        box.wait_for(lambda: box.active_state() == "active")
        records = box.journal()

Commands run inside with nsenter into every namespace of the container's
PID 1. A receiver (the end-to-end tests' loopback HTTP server) listens on
the container's own 127.0.0.1 through `box.receiver()`. Needs root.
"""

import contextlib
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import harness  # noqa: E402  (the end-to-end harness: the executable under test)
from daemon_test import Receiver  # noqa: E402

BOOT = HERE / "boot.sh"
SHARE = "/srv/tavel"  # the test's share directory inside the container
CONFIG_PATH = "/etc/morrik-tavel-connect.json"
UNIT = "tavel-connect.service"
RESEND_SERVICE = "tavel-connect-resend.service"
RESEND_TIMER = "tavel-connect-resend.timer"
PROGRAM = "/usr/local/bin/tavel-connect"
API_KEY = "system-test-key"
LIMIT = 120  # seconds: only a guard against a hang, never a measure

# Services of this machine's image that the tests do not need: they would
# only cost boot time (and a database and a web server would start).
MASKED = ("systemd-timesyncd.service", "postgresql.service", "nginx.service",
          "console-getty.service", "e2scrub_reap.service", "systemd-networkd-wait-online.service")

CLONE_NEWNET = 0x40000000
ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
       "HOME": "/root", "LANG": "C.UTF-8", "TERM": "dumb"}


@contextlib.contextmanager
def network_of(pid):
    """While inside, sockets this thread creates belong to the network
    namespace of `pid` (threads started meanwhile too)."""
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
    try:
        if libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns into the container's network")
        yield
    finally:
        libc.setns(own, CLONE_NEWNET)
        os.close(own)
        os.close(target)


class Container:
    def __init__(self, masked=MASKED):
        if os.geteuid() != 0:
            raise RuntimeError("the system tests need root: they boot a container")
        if shutil.which("systemd-nspawn") is None:
            raise RuntimeError("systemd-nspawn is missing (Debian package systemd-container)")
        self._dir = Path(tempfile.mkdtemp(prefix="tavel-system-"))
        self.share = self._dir / "share"
        self.share.mkdir()
        (self._dir / "base").mkdir()
        self._log = open(self._dir / "console.log", "wb")
        args = [f"systemd.mask={unit}" for unit in masked]
        self._boot = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "--", str(BOOT),
             str(self._dir / "base"), str(self.share), harness.tavel_bin(), *args],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.pid1 = None
        self._receivers = []
        try:
            self._wait_booted(previous=None)
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- booting

    def _find_pid1(self):
        """The container's systemd: a child of nspawn, itself a child of boot.sh
        (under unshare, which execs it)."""
        def children(pid):
            try:
                with open(f"/proc/{pid}/task/{pid}/children") as f:
                    return [int(p) for p in f.read().split()]
            except OSError:
                return []
        for nspawn in children(self._boot.pid):
            for child in children(nspawn):
                try:
                    if Path(f"/proc/{child}/comm").read_text().strip() == "systemd":
                        return child
                except OSError:
                    pass
        return None

    def _wait_booted(self, previous):
        deadline = time.monotonic() + LIMIT
        while True:
            if self._boot.poll() is not None:
                raise RuntimeError(f"the container ended while booting:\n{self.console()}")
            pid = self._find_pid1()
            if pid is not None and pid != previous:
                self.pid1 = pid
                state = self.run("systemctl", "is-system-running", "--wait", timeout=LIMIT)
                if state.stdout.strip() in ("running", "degraded"):
                    return
            if time.monotonic() > deadline:
                raise RuntimeError(f"the container did not boot:\n{self.console()}")
            time.sleep(0.05)

    def console(self):
        self._log.flush()
        return (self._dir / "console.log").read_text(errors="replace")[-4000:]

    def reboot(self):
        """`systemctl reboot` inside, and back once the system runs again on
        the same overlay."""
        previous = self.pid1
        self.run("systemctl", "reboot")
        self._wait_booted(previous)

    def close(self):
        for receiver in self._receivers:
            receiver.close()
        self._receivers = []
        if self._boot.poll() is None:
            if self.pid1 is not None:
                self.run("systemctl", "poweroff", timeout=30)
            try:
                self._boot.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(self._boot.pid, signal.SIGKILL)
                self._boot.wait()
        self._log.close()
        shutil.rmtree(self._dir, ignore_errors=True)

    # --- running things inside

    def run(self, *argv, input=None, timeout=LIMIT):
        """Runs `argv` inside the container to its end -> CompletedProcess
        (text, both streams captured)."""
        return subprocess.run(
            ["nsenter", "-t", str(self.pid1), "-a", "--", "env", "-i",
             *[f"{k}={v}" for k, v in ENV.items()], *argv],
            input=input, capture_output=True, text=True, timeout=timeout)

    def tavel(self, *args, input=None):
        return self.run(PROGRAM, *args, input=input)

    def systemctl(self, *args):
        return self.run("systemctl", *args)

    def show(self, unit=UNIT, *props):
        """systemctl show's properties of `unit` as a dict."""
        props = props or ("ActiveState", "SubState", "MainPID", "NRestarts", "Result")
        out = self.run("systemctl", "show", unit, *[f"--property={p}" for p in props]).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def active_state(self, unit=UNIT):
        return self.show(unit, "ActiveState")["ActiveState"]

    def main_pid(self, unit=UNIT):
        return int(self.show(unit, "MainPID")["MainPID"])

    def wait_for(self, predicate, what="the condition", timeout=LIMIT, every=0.1):
        """Polls `predicate` (the service manager and the journal tell of no
        event we could wait on) until it returns something true."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"{what} never happened within {timeout}s")
            time.sleep(every)

    # --- files

    def path(self, *parts):
        """A path inside the container below /srv/tavel."""
        return "/".join([SHARE, *parts])

    def host(self, inside):
        """The host's path of a file below /srv/tavel (written there, it is
        seen inside at once, with its inotify events)."""
        assert inside.startswith(SHARE + "/")
        return self.share / inside[len(SHARE) + 1:]

    def write_config(self, config):
        text = config if isinstance(config, str) else json.dumps(config, indent=2)
        result = self.run("sh", "-c", f"umask 077 && cat > {CONFIG_PATH}", input=text)
        assert result.returncode == 0, result.stderr

    def read(self, path):
        result = self.run("cat", "--", path)
        return result.stdout if result.returncode == 0 else None

    # --- the receiver and the journal

    def receiver(self, **kwargs):
        """A Receiver listening on the container's 127.0.0.1."""
        with network_of(self.pid1):
            receiver = Receiver(**kwargs)
        self._receivers.append(receiver)
        return receiver

    def cursor(self):
        """The journal's position now: records after it are journal(after=...)."""
        out = self.run("journalctl", "-n", "0", "--show-cursor", "--no-pager").stdout
        for line in out.splitlines():
            if line.startswith("-- cursor: "):
                return line[len("-- cursor: "):]
        return None

    def journal(self, unit=UNIT, after=None, *more):
        """The unit's records as journalctl -o json gives them: dicts with
        MESSAGE (text) and PRIORITY (int)."""
        argv = ["journalctl", "-o", "json", "--no-pager", "-u", unit, *more]
        if after:
            argv.append(f"--after-cursor={after}")
        out = self.run(*argv).stdout
        records = []
        for line in out.splitlines():
            record = json.loads(line)
            message = record.get("MESSAGE")
            if isinstance(message, list):  # bytes that are not UTF-8
                message = bytes(message).decode("utf-8", errors="replace")
            record["MESSAGE"] = message or ""
            record["PRIORITY"] = int(record.get("PRIORITY", 6))
            records.append(record)
        return records

    def messages(self, unit=UNIT, after=None, msg=None):
        """The unit's journal lines (MESSAGE), those with msg="..." only when given."""
        lines = [r["MESSAGE"] for r in self.journal(unit, after)]
        if msg is not None:
            lines = [line for line in lines if f'msg="{msg}"' in line]
        return lines
