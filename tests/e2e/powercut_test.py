"""Power cuts: what the daemon counts on is still there after one.

The state directory or the quarantine lies on a simulated disk, the
power-cut simulator of ../shared/tools/powercut (a FUSE file system whose
backing directory holds only what was flushed; see its README), in its
strict POSIX mode: a file's data is durable once the file is flushed, a
directory entry once its directory is. A cut ends the simulator at once; the
daemon is then killed, the disk mounted again, and the daemon started again
on what is left. Skipped, saying so, where the simulator or FUSE is missing.
"""

import json
import os
import signal
import subprocess
import time
import unittest

import harness
from daemon_test import DaemonTestCase, Receiver
from state_test import MISSED, RESUMING

POWERCUT = harness.REPO.parent / "shared" / "tools" / "powercut" / "pcfs.py"
SYSTEM_PYTHON = "/usr/bin/python3"


def missing():
    """Why the simulator cannot run here, or None."""
    if not POWERCUT.exists():
        return f"no power-cut simulator at {POWERCUT}"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import pyfuse3, trio"], capture_output=True)
    if probe.returncode != 0:
        return "the simulator needs python3-pyfuse3 and fuse3 (apt-get install -y python3-pyfuse3 fuse3)"
    return None


class Disk:
    """A simulated disk mounted at `mountpoint`, holding in `backing` what
    would survive a power cut."""

    def __init__(self, root):
        self.backing = os.path.join(root, "backing")
        self.mountpoint = os.path.join(root, "disk")
        os.makedirs(self.backing)
        os.makedirs(self.mountpoint)
        self.log = open(os.path.join(root, "pcfs.log"), "wb")
        self.proc = None

    def mount(self):
        self.proc = subprocess.Popen([SYSTEM_PYTHON, str(POWERCUT), self.backing, self.mountpoint,
                                      "--mode", "strict"], stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while not os.path.ismount(self.mountpoint):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.log.flush()
                raise AssertionError("the simulator did not mount: " +
                                     open(self.log.name, errors="replace").read())
            time.sleep(0.02)

    def cut(self):
        """The power goes: nothing more reaches the backing directory."""
        self.proc.send_signal(signal.SIGUSR1)
        self.proc.wait(harness.DEFAULT_TIMEOUT)
        subprocess.run(["umount", "-l", self.mountpoint], check=False)

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.cut()
        self.log.close()

    def path(self, *parts):
        return os.path.join(self.mountpoint, *parts)


@unittest.skipIf(missing(), f"power-cut simulator unavailable: {missing()}")
class PowerCutTest(DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.disk = Disk(self.machine.path("power"))
        self.addCleanup(self.disk.close)
        self.disk.mount()
        self.binds = {}

    def start(self, *args, **overrides):
        self.machine.write_config({**self.config, **overrides})
        self.daemon = self.machine.start("daemon", *args, binds=self.binds)
        self.daemon.wait_for_stdout(r'msg="File watcher started"')
        return self.daemon

    def state_on_disk(self, made_before=False):
        """/var/lib, where the daemon makes its state directory, on the disk;
        with `made_before`, the directory is there, durable, from the start."""
        self.binds = {"/var/lib": self.disk.mountpoint}
        if made_before:
            os.mkdir(self.disk.path("tavel-connect"), 0o700)
            fd = os.open(self.disk.mountpoint, os.O_RDONLY | os.O_DIRECTORY)
            os.fsync(fd)
            os.close(fd)

    def cut_and_start_again(self, *args, **overrides):
        self.disk.cut()
        self.daemon.kill()
        self.daemon.wait()
        self.disk.mount()
        return self.start(*args, **overrides)

    def test_a_quarantine_directory_made_just_before_a_cut_keeps_its_copy(self):
        refusing = Receiver(lambda request: (400, b"no"))
        self.addCleanup(refusing.close)
        quarantine = self.disk.path("quarantine", "alarms")
        self.start(api_url=refusing.url, quarantine_dir=quarantine)
        path = self.alarm("refused.json", "Q-1")
        self.wait_for_records("Copied failed file to quarantine", path)
        self.cut_and_start_again(api_url=refusing.url, quarantine_dir=quarantine)
        [copy] = os.listdir(quarantine)
        with open(path, "rb") as source, open(os.path.join(quarantine, copy), "rb") as kept:
            self.assertEqual(kept.read(), source.read())

    def test_a_state_directory_made_just_before_a_cut_keeps_the_work_owed(self):
        self.state_on_disk()
        self.receiver.hold = True
        self.start()
        held = self.alarm("held.json", "S-1")
        self.receiver.wait_until(lambda rs: len(rs) == 1)
        self.disk.cut()
        self.daemon.kill()
        self.daemon.wait()
        self.receiver.hold = False
        self.receiver._release.set()
        written_meanwhile = self.alarm("meanwhile.json", "S-2")
        self.disk.mount()
        self.start()
        self.wait_for_records(RESUMING, held)
        self.wait_for_records(MISSED, written_meanwhile)
        self.wait_for_records("Upload finished", held)

    def test_a_file_delivered_ten_seconds_before_a_cut_is_not_sent_again(self):
        self.state_on_disk(made_before=True)
        self.start()
        delivered = self.alarm("delivered.json", "D-1")
        self.wait_for_records("Upload finished", delivered)
        # The promise: the end of a job is on disk within a few seconds,
        # also when no other alarm comes to carry it.
        time.sleep(10)
        self.cut_and_start_again()
        self.assertEqual(self.settle(), ["D-1"])
        self.assertEqual(self.records(RESUMING), [])

    def test_figures_after_a_cut_are_whole_or_absent_and_no_temporary_stays(self):
        self.state_on_disk(made_before=True)
        self.start()
        delivered = self.alarm("delivered.json", "F-1")
        self.wait_for_records("Upload finished", delivered)
        figures = self.disk.path("tavel-connect", "figures.json")
        self.wait_for_figures(figures, lambda f: f.get("last_delivery", {}).get("file") == delivered)
        # A second start: the state's log is made anew, and its first flush
        # flushes the directory too, with the figures' name in it.
        self.stop()
        self.start()
        again = self.alarm("again.json", "F-2")
        self.wait_for_records("Upload finished", again)
        self.wait_for_figures(figures, lambda f: f.get("last_delivery", {}).get("file") == again)
        self.disk.cut()
        self.daemon.kill()
        self.daemon.wait()
        after_cut = os.path.join(self.disk.backing, "tavel-connect", "figures.json")
        if os.path.exists(after_cut):
            self.assertIn(published(after_cut)["last_delivery"]["file"], (delivered, again))
        self.disk.mount()
        self.start()
        self.wait_for_figures(figures, lambda f: f.get("pid") == self.daemon.pid)
        self.assertEqual([name for name in os.listdir(self.disk.path("tavel-connect"))
                          if name.startswith(".figures.json.tmp-")], [])

    def wait_for_figures(self, path, done):
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while not done(published(path)):
            self.assertLess(time.monotonic(), deadline, f"figures never so: {published(path)}")
            time.sleep(0.05)


def published(path):
    """The figures file's members, {} when it is absent; a file that is not
    whole JSON fails the test."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return {}
    return json.loads(text)


if __name__ == "__main__":
    unittest.main()
