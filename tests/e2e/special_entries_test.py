"""Entries of a watched directory that are not files: symbolic links, FIFOs
and sockets named like alarms, at run time and at start, and owed alarms
replaced by one while the daemon was stopped. One rule for both moments:
a link, or a FIFO holding what a writer put there, is refused with an ERROR
record (what it holds is never read, nor sent), told once; an owed alarm
whose place one has taken is named once and forgotten.
"""

import json
import os
import socket
import time
import unittest

import daemon_test

SECRET = "ROOT-ONLY-SECRET"
REFUSED_LINK = "Watcher: refusing file reached through a symbolic link"
REFUSED_KIND = "Watcher: refusing file that is not a regular file"
REPLACED = "File not sent: replaced while the daemon was stopped"


class SpecialEntryTest(daemon_test.DaemonTestCase):
    def restart(self):
        """Starts the daemon again, in the same machine (and state)."""
        self.machine.write_config(self.config)
        self.daemon = self.machine.start("daemon")
        self.daemon.wait_for_stdout(daemon_test.STARTED)

    def delivered_then_stopped(self):
        """A first run that makes the state and delivers one alarm."""
        self.start()
        self.assertEqual(self.settle(self.alarm("delivered.json", "D-1")), ["D-1"])
        self.stop()

    def wait_for_quiet_periods(self, count):
        """Waits until the daemon's figures show `count` files in their quiet period."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            text = self.machine.read_file("/var/lib/tavel-connect/figures.json")
            if text and json.loads(text)["owed"]["quiet_period"] == count:
                return
            time.sleep(0.05)
        self.fail(f"never {count} quiet periods")

    def setUp(self):
        super().setUp()
        self.secret = self.machine.path("secret.json")
        with open(self.secret, "w") as f:
            json.dump({"casenumber": SECRET}, f)
        os.chmod(self.secret, 0o600)

    def fifo_holding(self, name, data):
        """A FIFO whose data waits for a reader; the test keeps it open."""
        path = os.path.join(self.json_dir, name)
        os.mkfifo(path)
        fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        os.write(fd, data)
        return path, fd

    def assertNothingSent(self):
        for request in self.receiver.requests:
            self.assertNotIn(SECRET.encode(), request.body)
            self.assertNotIn(b"FIFO-DATA", request.body)

    def test_a_fifo_written_at_run_time_is_refused_and_its_data_left_for_its_reader(self):
        self.start()
        path, fd = self.fifo_holding("pipe.json", b'{"casenumber": "FIFO-DATA"}')
        [refused] = self.wait_for_records(REFUSED_KIND, path)
        self.assertTrue(refused.endswith(f'level=ERROR msg="{REFUSED_KIND}" file={path} '
                                         f'error="open {path}: a FIFO holding data, not read"'),
                        refused)
        self.assertEqual(self.settle(), [])
        self.assertEqual(os.read(fd, 100), b'{"casenumber": "FIFO-DATA"}')
        self.assertNothingSent()
        self.stop()

    def test_an_owed_alarm_replaced_by_a_link_or_a_fifo_is_named_once_and_forgotten(self):
        self.delivered_then_stopped()
        self.start()
        link = self.alarm("linked.json", "O-1")
        fifo = self.alarm("piped.json", "O-2")
        self.wait_for_quiet_periods(2)
        self.stop()
        os.remove(link)
        os.symlink(self.secret, link)
        os.remove(fifo)
        os.mkfifo(fifo)
        for run in range(2):
            self.restart()
            self.assertEqual(self.settle(), ["D-1"])
            records = self.records(REPLACED)
            if run == 0:
                self.assertEqual(sorted(line.split(" ", 1)[1] for line in records), sorted([
                    f'level=WARN msg="{REPLACED}" file={link} type="symbolic link"',
                    f'level=WARN msg="{REPLACED}" file={fifo} type=FIFO']))
            else:
                self.assertEqual(records, [])
            self.assertEqual(self.records("Resuming upload after restart"), [])
            self.stop()
        self.assertNothingSent()

    def test_links_fifos_and_sockets_found_at_start_meet_the_run_time_rule_once(self):
        self.delivered_then_stopped()
        link = os.path.join(self.json_dir, "link.json")
        os.symlink(self.secret, link)
        fifo, _ = self.fifo_holding("pipe.json", b"FIFO-DATA")
        sock = os.path.join(self.json_dir, "socket.json")
        server = socket.socket(socket.AF_UNIX)
        self.addCleanup(server.close)
        server.bind(sock)
        for run in range(2):
            self.restart()
            self.assertEqual(self.settle(), ["D-1"])
            expected = 1 if run == 0 else 0
            self.assertEqual(len(self.records(REFUSED_LINK, link)), expected)
            self.assertEqual(len(self.records(REFUSED_KIND, fifo)), expected)
            self.assertEqual(
                len(self.records("HashCache: failed to hash file, assuming changed", sock)),
                expected)
            self.assertEqual(self.records("File arrived while the daemon was stopped, not sent"),
                             [])
            self.stop()
        self.assertNothingSent()


if __name__ == "__main__":
    unittest.main()
