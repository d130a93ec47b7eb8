"""The daemon when the machine lets it down: a full quarantine file system,
files that even root cannot open, a watched directory moved away, and events
lost in an overflowing kernel queue. In each case it must say what happened
and go on: later files are still delivered.

Real executable, real inotify, real signals, a receiver on 127.0.0.1 that
rejects some uploads (so that they reach the quarantine), and the fixtures
of daemon_test (sentinel alarms close every "nothing happens" step).
"""

import contextlib
import fcntl
import os
import re
import signal
import socket
import subprocess
import time
import unittest

import daemon_test
import harness

STARTED = daemon_test.STARTED

REJECTED = "rejected by receiver"
OVERFLOW = "inotify: kernel event queue overflowed, events were lost"
QUEUE_LIMIT = "/proc/sys/fs/inotify/max_queued_events"


def reject_some(request):
    """400 for uploads whose incident id starts with "REJECT", 200 for the others."""
    if (request.incident_id() or "").startswith("REJECT"):
        return 400, REJECTED.encode()
    return 200, b"ok"


class FaultTestCase(daemon_test.DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.receiver = daemon_test.Receiver(reject_some)
        self.addCleanup(self.receiver.close)
        self.config["api_url"] = self.receiver.url

    def pdf_with(self, name, content):
        path = os.path.join(self.pdf_dir, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def problems(self):
        """The daemon's WARN and ERROR records so far."""
        return [line for line in self.daemon.stdout_so_far().splitlines()
                if " level=WARN " in line or " level=ERROR " in line]


class FullQuarantineTest(FaultTestCase):
    """The quarantine directory is a 256 KiB tmpfs in the daemon's own view."""

    def start_on_small_quarantine(self):
        os.makedirs(self.quarantine)
        self.machine.write_config(self.config)
        self.daemon = self.machine.start("daemon", tmpfs={self.quarantine: "256k"})
        self.daemon.wait_for_stdout(daemon_test.STARTED)
        return self.daemon.view_path(self.quarantine)

    def reject(self, name, content):
        """Writes a PDF the receiver rejects; returns its path once the daemon
        has logged the rejection."""
        path = self.pdf_with(name, content)
        [rejected] = self.wait_for_records("Server rejected upload, no retry", path)
        self.assertIn(f'http_status=400 body="{REJECTED}" status=failed', rejected)
        return path

    def test_no_partial_copy_on_a_full_file_system_and_recovery_once_freed(self):
        quarantine = self.start_on_small_quarantine()
        filler = os.path.join(quarantine, "filler")
        with open(filler, "wb") as f:
            f.write(os.urandom(192 * 1024))

        big = self.reject("REJECT-1.pdf", os.urandom(128 * 1024))
        [failed] = self.wait_for_records("Failed to copy file to quarantine", big)
        self.assertRegex(failed, r" level=ERROR .* dest=" + re.escape(self.quarantine) +
                         r'/REJECT-1_\d{8}-\d{6}\.pdf error="write .*: no space left on device"$')
        self.assertEqual(os.listdir(quarantine), ["filler"])  # no partial copy

        after = self.alarm("after.json", "OK-1")
        self.assertIn("OK-1", self.settle(after))

        os.remove(filler)
        content = os.urandom(128 * 1024)
        again = self.reject("REJECT-2.pdf", content)
        [copied] = self.wait_for_records("Copied failed file to quarantine", again)
        dest = re.search(r" dest=(\S+) status=failed_quarantined_copy$", copied).group(1)
        self.assertEqual(os.listdir(quarantine), [os.path.basename(dest)])
        with open(self.daemon.view_path(dest), "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertEqual(len(self.records("Failed to copy file to quarantine")), 1)
        self.stop()


@contextlib.contextmanager
def write_lease(path):
    """Holds a write lease on `path`: every open by another process, root
    included, fails with EAGAIN when it does not wait (the daemon never
    waits on an open) until the lease is released. The kernel tells the
    holder with SIGIO, which would end this process unless ignored."""
    previous = signal.signal(signal.SIGIO, signal.SIG_IGN)
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
        yield
    finally:
        os.close(fd)  # releases the lease
        signal.signal(signal.SIGIO, previous)


class UnreadableFileTest(FaultTestCase):
    def test_file_that_cannot_be_opened_is_retried_and_sent_once_readable(self):
        self.start()
        path = self.alarm("leased.json", "LEASE-1")
        cause = f"open {path}: resource temporarily unavailable"
        with write_lease(path):
            [hash_warn] = self.wait_for_records(
                "HashCache: failed to hash file, assuming changed", path)
            self.assertTrue(hash_warn.endswith(f'error="{cause}"'), hash_warn)
            [size_warn] = self.wait_for_records(
                "Failed to check file size, proceeding with upload", path)
            self.assertTrue(size_warn.endswith(f'error="{cause}"'), size_warn)
            [attempt] = self.wait_for_records("Upload attempt failed", path)
            self.assertRegex(attempt, r" attempt=1 error=\".*" + re.escape(cause) + '"$')
        self.wait_for_records("Upload finished", path)
        self.assertIn("LEASE-1", self.uploads())
        # Whatever attempt the release fell before, every problem was this one.
        for line in self.problems():
            self.assertRegex(line, r" level=WARN .*" + re.escape(cause))
        self.assertFalse(os.path.exists(self.quarantine) and os.listdir(self.quarantine))
        self.stop()

    def test_special_files_neither_block_nor_reach_the_server(self):
        self.start()
        fifo = os.path.join(self.json_dir, "pipe.json")  # no writer ever comes
        os.mkfifo(fifo)
        sock = os.path.join(self.json_dir, "socket.json")  # opening it fails with ENXIO
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(sock)
        self.assertEqual(self.settle(fifo, sock), [])
        [warn] = self.problems()
        self.assertRegex(warn, r'msg="HashCache: failed to hash file, assuming changed" '
                               f'file={re.escape(sock)} error="open {re.escape(sock)}: '
                               r'no such device or address"$')
        self.assertFalse(os.path.exists(self.quarantine) and os.listdir(self.quarantine))
        self.stop()  # a timer thread stuck on the FIFO would hold this up


class LostDirectoryTest(FaultTestCase):
    def test_json_directory_moved_away_is_let_go_and_the_pdf_directory_goes_on(self):
        self.start()
        moved = self.machine.path("alarm", "json-elsewhere")
        os.rename(self.json_dir, moved)
        inside_moved = self.alarm("after-move.json", "MV-1", directory=moved)
        os.mkdir(self.json_dir)  # a new directory under the old name is watched again
        recreated = self.alarm("recreated.json", "MV-2")
        last = self.pdf("last.pdf")  # written last: its upload closes the step
        self.wait_for_records("Upload finished", last)
        self.wait_for_records("Upload finished", recreated)
        self.assertEqual(sorted(self.uploads()), ["MV-2", "last"])
        for path in (inside_moved,
                     os.path.join(self.json_dir, "after-move.json")):
            self.assertEqual(self.records("Debouncer: File event triggered", path), [], path)
        [lost] = self.problems()
        self.assertTrue(lost.endswith(f'dir={self.json_dir} reason="moved away"'), lost)
        self.stop()


def wait_stopped(pid, timeout=harness.DEFAULT_TIMEOUT):
    """Waits until every thread of `pid` is stopped by a signal (state T)."""
    deadline = time.monotonic() + timeout
    while True:
        states = []
        for task in os.listdir(f"/proc/{pid}/task"):
            with contextlib.suppress(OSError), open(f"/proc/{pid}/task/{task}/stat") as f:
                states.append(f.read().rpartition(")")[2].split()[0])
        if states and all(state == "T" for state in states):
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"process {pid} not stopped within {timeout}s: {states}")
        time.sleep(0.01)


class QueueOverflowTest(FaultTestCase):
    LIMIT = 32  # events the daemon's inotify instance may queue

    def lower_queue_limit(self):
        """Lowers the kernel's queue limit for inotify instances created from
        now on; returns a function that puts the old value back, which also
        runs at cleanup, whatever happens. Skips the test when the limit
        cannot be written."""
        try:
            with open(QUEUE_LIMIT) as f:
                old = f.read().strip()
            with open(QUEUE_LIMIT, "w") as f:
                f.write(str(self.LIMIT))
        except OSError as e:
            self.skipTest(f"cannot lower {QUEUE_LIMIT}: {e}")

        def restore():
            with open(QUEUE_LIMIT) as f:
                if f.read().strip() == old:
                    return
            with open(QUEUE_LIMIT, "w") as f:
                f.write(old)

        self.addCleanup(restore)
        return restore

    def test_overflow_is_logged_and_later_files_are_delivered(self):
        restore = self.lower_queue_limit()
        try:
            # The kernel fixes an instance's limit when it is created, so the
            # machine-wide value is low only while the daemon starts.
            self.start()
        finally:
            restore()
        self.daemon.send_signal(signal.SIGSTOP)  # nobody drains the kernel's queue
        try:
            wait_stopped(self.daemon.pid)
            for i in range(4 * self.LIMIT):
                with open(os.path.join(self.json_dir, f"noise-{i}.txt"), "w") as f:
                    f.write("x")
        finally:
            self.daemon.send_signal(signal.SIGCONT)
        [error] = self.wait_for_records("Watcher error")
        self.assertRegex(error, r' level=ERROR msg="Watcher error" error="' +
                         re.escape(OVERFLOW) + '"$')
        path = self.alarm("after-overflow.json", "OV-1")
        self.assertEqual(self.settle(path), ["OV-1"])
        self.assertEqual(self.problems(), [error])
        self.stop()

    def test_alarms_whose_events_were_lost_are_found_and_sent(self):
        restore = self.lower_queue_limit()
        try:
            self.start()
        finally:
            restore()
        self.daemon.send_signal(signal.SIGSTOP)
        try:
            wait_stopped(self.daemon.pid)
            written = [self.alarm(f"lost-{i}.json", f"LOST-{i}") for i in range(2 * self.LIMIT)]
        finally:
            self.daemon.send_signal(signal.SIGCONT)
        self.wait_for_records("Watcher: directories looked at again after lost events")
        for path in written:
            self.wait_for_records("Upload finished", path)
        self.assertEqual(sorted(self.settle()), sorted(f"LOST-{i}" for i in range(2 * self.LIMIT)))
        self.stop()


def inotify_watches(pid):
    """How many directories the process `pid` watches through inotify."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fdinfo"):
        with contextlib.suppress(OSError), open(f"/proc/{pid}/fdinfo/{fd}") as f:
            count += sum(1 for line in f if line.startswith("inotify wd:"))
    return count


class BrokenLogPipeTest(FaultTestCase):
    """Standard output is a pipe whose reader goes away, as with `daemon |
    head` or a journal that restarts: the records that follow are lost, the
    daemon is not."""

    def test_daemon_outlives_the_reader_of_its_records(self):
        self.machine.write_config(self.config)
        script = '"$0" daemon > >(head -n 2 >/dev/null) & echo "pid $!"; wait $!; echo "exit $?"'
        shell = self.machine.start_command(["bash", "-c", script, harness.tavel_bin()])
        pid = int(shell.wait_for_stdout(r"^pid \d+$").split()[1])
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while inotify_watches(pid) < 2:
            self.assertLess(time.monotonic(), deadline, "the daemon never watched its directories")
            time.sleep(0.05)
        # head has left after "File watcher started"; every record from the
        # quiet period's end on meets a closed pipe.
        self.alarm("after-the-reader.json", "PIPE-1")
        self.receiver.wait_until(lambda rs: any(r.incident_id() == "PIPE-1" for r in rs))
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(shell.wait_for_stdout(r"^exit \d+$"), "exit 0")
        self.assertExit(shell.wait(), 0)


class DescriptorLimitTest(FaultTestCase):
    """Started with too few file descriptors, the daemon must end with exit
    status 1 wherever start-up runs out (so that the service manager starts
    it again), never hang; with enough it runs."""

    def test_start_up_ends_or_runs_whatever_the_descriptor_limit(self):
        linked = subprocess.run(["ldd", harness.tavel_bin()], capture_output=True, text=True).stdout
        if "libasan" in linked or "libtsan" in linked:
            self.skipTest("the sanitizers need descriptors of their own; the release build runs it")
        self.machine.write_config(self.config)
        started = False
        # Fewer than four and the loader itself cannot open the libraries;
        # 17 is what a start takes with the lock against a second daemon.
        for limit in range(4, 18):
            with self.subTest(limit=limit):
                daemon = self.machine.start_command(
                    ["prlimit", f"--nofile={limit}", "--", harness.tavel_bin(), "daemon"])
                deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
                while daemon.running() and STARTED not in daemon.stdout_so_far():
                    self.assertLess(time.monotonic(), deadline, f"stuck at start:\n"
                                    f"{daemon.stdout_so_far()}{daemon.stderr_so_far()}")
                    time.sleep(0.05)
                if daemon.running():
                    started = True
                    daemon.send_signal(signal.SIGTERM)
                    self.assertExit(daemon.wait(), 0)
                    continue
                result = daemon.wait()
                self.assertExit(result, 1)
                self.assertRegex(result.stdout_lines[-1], r" level=ERROR msg=")
        self.assertTrue(started, "the daemon never started, even with 17 descriptors")


if __name__ == "__main__":
    unittest.main()
