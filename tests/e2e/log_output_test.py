"""Where the daemon's records go: a reader that stops reading them must hold
back neither an upload nor the shutdown, and on the journal's stream every
line begins with the priority that journald takes its level from.

Real executable, real signals, the receiver and fixtures of daemon_test.
Standard output is set up by a shell that then execs the program, so that
signals still go straight to it.
"""

import fcntl
import os
import re
import signal
import time
import unittest

import daemon_test
import harness
from resend_test import ResendTestCase

STARTED = daemon_test.STARTED
DROPPED = r'level=WARN msg="Log records dropped: the output did not take them" count=(\d+)$'
# Runs the program with JOURNAL_STREAM naming the stream on descriptor $1,
# as the service manager does for the stream that it connects to journald.
ON_JOURNAL = 'JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/$1) exec "$0" "$2"'


class StalledReaderTest(daemon_test.DaemonTestCase):
    """Standard output is a FIFO that the test holds open and stops reading,
    as a journal does that is stuck: its small buffer fills after a few
    records."""

    def start_on_stalled_fifo(self, pipe_size=4096):
        self.machine.write_config(self.config)
        fifo = self.machine.path("records")
        os.mkfifo(fifo)
        self.records_fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, self.records_fd)
        if pipe_size:
            fcntl.fcntl(self.records_fd, fcntl.F_SETPIPE_SZ, pipe_size)
        self.daemon = self.machine.start_command(
            ["sh", "-c", 'exec "$0" daemon >"$1"', harness.tavel_bin(), fifo])
        self.read_records_until(STARTED)

    def read_records_until(self, pattern):
        """Reads the FIFO until a whole line matches `pattern`; what was read."""
        got = b""
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while not re.search(pattern.encode() + rb"[^\n]*\n", got):
            try:
                chunk = os.read(self.records_fd, 65536)
            except BlockingIOError:
                chunk = b""
            # Nothing, or no writer yet: the shell opens the FIFO first.
            if not chunk:
                self.assertTrue(self.daemon.running(), f"ended before {pattern!r}:\n{got.decode()}")
                self.assertLess(time.monotonic(), deadline, f"no record {pattern!r}:\n{got.decode()}")
                time.sleep(0.02)
            got += chunk
        return got.decode()

    def burst(self, count):
        """Alarms whose records (about 1 KiB a file, for the long names) are
        more than the pipe and the daemon's backlog hold."""
        cases = [f"STALL-{i}" for i in range(count)]
        for i, case in enumerate(cases):
            self.alarm(f"stall-{i:04}-{'x' * 200}.json", case)
        return cases

    def test_uploads_and_shutdown_go_on_while_nobody_reads_the_records(self):
        self.start_on_stalled_fifo()
        cases = self.burst(600)
        self.receiver.wait_until(lambda rs: {r.incident_id() for r in rs} >= set(cases))
        self.daemon.send_signal(signal.SIGTERM)
        self.assertExit(self.daemon.wait(timeout=30), 0)

    def test_once_read_again_the_records_say_how_many_were_dropped(self):
        self.start_on_stalled_fifo()
        cases = self.burst(600)
        self.receiver.wait_until(lambda rs: {r.incident_id() for r in rs} >= set(cases))
        after = self.alarm("after-the-stall.json", "AFTER-1")
        text = self.read_records_until(rf'msg="Upload finished" file={re.escape(after)} ')
        lines = text.splitlines()
        self.assertTrue(all(line.startswith("time=") for line in lines), text)
        [dropped] = [int(m.group(1)) for line in lines if (m := re.search(DROPPED, line))]
        self.assertGreater(dropped, 0)
        self.stop()


    def read_records_to_the_end(self):
        """Reads the FIFO until the daemon, its last writer, has closed it."""
        got = b""
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while True:
            try:
                chunk = os.read(self.records_fd, 65536)
            except BlockingIOError:
                self.assertLess(time.monotonic(), deadline, got.decode())
                time.sleep(0.02)
                continue
            if not chunk:
                return got.decode()
            got += chunk

    def test_a_reader_that_stops_at_sigterm_finds_every_closing_record_after_the_exit(self):
        # 800 jobs in back-off; their closing records fill the pipe many
        # times over while nobody reads, and the daemon exits meanwhile.
        self.config["api_url"] = "http://127.0.0.1:9"
        self.start_on_stalled_fifo(pipe_size=None)
        paths = [self.alarm(f"late-{i:03}.json", f"LATE-{i}") for i in range(800)]
        text = ""
        while text.count('msg="Upload attempt failed"') < len(paths):
            text += self.read_records_until('msg="Upload attempt failed"')
        self.daemon.send_signal(signal.SIGTERM)
        self.assertExit(self.daemon.wait(timeout=30), 0)
        lines = self.read_records_to_the_end().splitlines()
        self.assertTrue(all(line.startswith("time=") for line in lines), lines)
        closed = {m.group(1) for line in lines
                  if (m := re.search(r'msg="Upload cancelled(?: during backoff)?" file=(\S+) ', line))}
        dropped = sum(int(m.group(1)) for line in lines if (m := re.search(DROPPED, line)))
        self.assertEqual((closed, dropped), (set(paths), 0))
        self.assertRegex(lines[-1], r'msg="All uploads finished. Exiting."$')


class JournalPriorityTest(daemon_test.DaemonTestCase):
    def test_daemon_records_begin_with_their_priority_on_the_journal_stream(self):
        refusing = daemon_test.Receiver(lambda request: (400, b"no"))
        self.addCleanup(refusing.close)
        self.config["api_url"] = refusing.url
        self.machine.write_config(self.config)
        self.daemon = self.machine.start_command(
            ["sh", "-c", ON_JOURNAL, harness.tavel_bin(), "1", "daemon"])
        self.daemon.wait_for_stdout(STARTED)
        path = self.alarm("refused.json", "J-1")
        self.wait_for_records("Server rejected upload, no retry", path)
        result = self.stop()
        levels = {"<3>": "ERROR", "<4>": "WARN", "<6>": "INFO", "<7>": "DEBUG"}
        for line in result.stdout_lines:
            prefix = re.match(r"<\d>", line)
            self.assertIsNotNone(prefix, line)
            self.assertRegex(line[3:], rf"^time=\S+ level={levels[prefix.group(0)]} ")
        self.assertIn("<3>", [line[:3] for line in result.stdout_lines])

    def test_records_are_unchanged_when_the_variable_names_another_stream(self):
        self.machine.write_config(self.config)
        self.daemon = self.machine.start_command(
            ["sh", "-c", ON_JOURNAL, harness.tavel_bin(), "0", "daemon"])
        self.daemon.wait_for_stdout(STARTED)
        result = self.stop()
        self.assertTrue(all(line.startswith("time=") for line in result.stdout_lines), result)


class ResendJournalPriorityTest(ResendTestCase):
    """`resend` under the timer: its records go to standard error, which the
    service manager connects to the same journal stream as standard output."""

    def test_resend_records_begin_with_their_priority_and_its_lines_stay_plain(self):
        os.makedirs(self.quarantine)
        sent = os.path.join(self.quarantine, "S-1_20240305-140709.json")
        refused = os.path.join(self.quarantine, "R-1_20240305-140709.json")
        for path, case in ((sent, "S-1"), (refused, "R-1")):
            with open(path, "w") as f:
                f.write(f'{{"casenumber": "{case}"}}')
        self.answers.by_id["R-1"] = [(400, b"no such incident")]
        result = self.machine.run_command(
            ["sh", "-c", ON_JOURNAL, harness.tavel_bin(), "2", "resend"])
        self.assertExit(result, 1)
        self.assertEqual(sorted(line[:3] for line in result.stderr_lines), ["<3>", "<6>"], result)
        self.assertTrue(all(line[3:].startswith("time=") for line in result.stderr_lines))
        self.assertTrue(result.stdout_lines[-1].startswith("Done: 1 sent"), result)


if __name__ == "__main__":
    unittest.main()
