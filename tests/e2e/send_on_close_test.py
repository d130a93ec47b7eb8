"""`daemon --send-on-close`: a file that its writer closes whole, or that is
moved in whole, is sent at once; anything else waits for its quiet period
as without the flag. Real executable, real inotify, a receiver on 127.0.0.1.

"At once" is shown against a quiet period that began earlier: a PDF without
its end-of-file marker is written first, and the files sent at once must
have reached the server before its quiet period has ended. "After the quiet
period" is shown as in daemon_test: the request comes a quiet period or
more after the file's last write.
"""

import json
import os
import re
import time
import unittest

from daemon_test import QUIET, DaemonTestCase
from operator_test import UNIT, UNIT_PATH, OperatorTestCase

TRIGGERED = "Debouncer: File event triggered"
DROP_IN = "/etc/systemd/system/tavel-connect.service.d/10-tavel-connect.conf"
RESEND_DROP_IN = "/etc/systemd/system/tavel-connect-resend.service.d/10-tavel-connect.conf"
PDF = b"%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n"


def document(case):
    return json.dumps({"casenumber": case, "caseheadword": "F3 Test"}).encode()


class SendOnCloseTest(DaemonTestCase):
    def start(self, **overrides):
        self.machine.write_config({**self.config, **overrides})
        self.daemon = self.machine.start("daemon", "--send-on-close")
        self.daemon.wait_for_stdout(r'msg="File watcher started"')
        return self.daemon

    def write(self, name, data, directory=None):
        """Writes a file and closes it; returns its path."""
        path = os.path.join(directory or self.json_dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def request_for(self, case):
        """Waits for the request of incident `case`, which must be its only one."""
        self.receiver.wait_until(lambda rs: any(r.incident_id() == case for r in rs))
        [request] = [r for r in self.receiver.requests if r.incident_id() == case]
        return request

    def file_records(self, path):
        """The messages of the daemon's records that name `path`, in order."""
        return [re.search(r'msg="([^"]*)"', line).group(1)
                for line in self.daemon.stdout_so_far().splitlines()
                if re.search(rf"\bfile={re.escape(path)}(\s|$)", line)]

    def test_whole_files_go_at_their_close_the_rest_after_their_quiet_period(self):
        self.start()
        filled = self.write("filled.json", b"")  # empty: waits
        reference = self.write("scan.pdf", PDF, self.pdf_dir)  # no marker: waits
        half = self.write("half.json", document("HALF-1")[:20])  # incomplete: waits
        closed = self.write("closed.json", document("CLOSED-1"))
        moved = os.path.join(self.json_dir, "moved.json")
        os.rename(self.write("moved.json", document("MOVED-1"), self.machine.path()), moved)
        report = self.write("report.pdf", PDF + b"%%EOF\r\n", self.pdf_dir)
        self.write("filled.json", document("FILLED-1"))
        for case in ("CLOSED-1", "MOVED-1", "report", "FILLED-1"):
            self.request_for(case)
        for path in (reference, half):
            self.assertEqual(self.records(TRIGGERED, path), [], msg=path)

        # Completed, and written slowly, through descriptors kept open: sent
        # after their quiet periods, whole.
        with open(half, "ab") as completing, \
                open(os.path.join(self.json_dir, "slow.json"), "wb") as slow:
            completing.write(document("HALF-1")[20:])
            completing.flush()
            last_half = time.monotonic()
            whole = document("SLOW-1")
            for piece in (whole[:10], whole[10:25], whole[25:]):
                time.sleep(0.3)
                slow.write(piece)
                slow.flush()
            last_slow = time.monotonic()
            half_request = self.request_for("HALF-1")
            slow_request = self.request_for("SLOW-1")
        self.assertGreaterEqual(half_request.at - last_half, QUIET)
        self.assertGreaterEqual(slow_request.at - last_slow, QUIET)
        self.assertEqual(json.loads(half_request.body)["incidentTitle"], "F3 Test")
        self.wait_for_records("Upload finished", reference)

        self.assertEqual(sorted(self.settle()), sorted(
            ["CLOSED-1", "MOVED-1", "report", "FILLED-1", "HALF-1", "SLOW-1", "scan"]))
        # The same road as after a quiet period, record for record.
        for path in (closed, moved, half, os.path.join(self.json_dir, "slow.json")):
            self.assertEqual(self.file_records(path), [TRIGGERED, "Upload finished"], msg=path)
        # The look at the empty file's close can already read what the next
        # write put there and take it on before that write's events are
        # read: they start a quiet period of its own, which finds the
        # content unchanged and sends nothing (settle saw one request).
        self.assertIn(self.file_records(filled), ([TRIGGERED, "Upload finished"],
                                                  [TRIGGERED, "Upload finished", TRIGGERED]))
        self.assertEqual(self.file_records(report), self.file_records(reference))

    def test_a_file_two_writers_hold_goes_when_the_last_lets_go(self):
        self.start()
        reference = self.write("reference.pdf", PDF, self.pdf_dir)
        path = os.path.join(self.json_dir, "two.json")
        first = open(path, "wb")
        second = open(path, "ab")
        first.write(document("TWO-1"))
        first.close()  # whole, but the second writer still has it open
        time.sleep(0.5)
        let_go = time.monotonic()
        second.close()
        self.assertGreaterEqual(self.request_for("TWO-1").at, let_go)
        self.assertEqual(self.records(TRIGGERED, reference), [])
        self.wait_for_records("Upload finished", reference)
        self.assertEqual(sorted(self.settle()), ["TWO-1", "reference"])

    def test_a_rewrite_waits_for_the_request_of_its_earlier_version(self):
        # Its request would otherwise race the first on a second connection,
        # and the server could take the older content last.
        self.receiver.hold = True
        self.start()
        path = self.write("alarm.json", document("R-1"))
        self.receiver.wait_until(lambda rs: len(rs) == 1)
        self.write("alarm.json", document("R-2"))
        self.wait_for_trigger(path, count=2)
        self.write("other.json", document("O-1"))  # another path goes meanwhile
        self.receiver.wait_until(lambda rs: len(rs) == 2)
        self.assertEqual(self.uploads(), ["R-1", "O-1"])
        self.receiver.release()
        self.wait_for_records("Upload finished", path, count=2)
        self.assertEqual(self.uploads(), ["R-1", "O-1", "R-2"])

    def test_rewrites_go_newest_last_and_unchanged_content_not_again(self):
        self.start()
        path = self.write("alarm.json", document("V-1"))
        self.request_for("V-1")
        time.sleep(0.3)  # rewritten 300 ms after it went
        self.write("alarm.json", document("V-2"))
        self.request_for("V-2")
        self.write("alarm.json", document("V-2"))
        self.wait_for_trigger(path, count=3)
        self.assertEqual(self.settle(), ["V-1", "V-2"])
        for case in ("V-3", "V-4", "V-5"):
            self.write("alarm.json", document(case))
        self.receiver.wait_until(lambda rs: any(r.incident_id() == "V-5" for r in rs))
        self.stop()  # every request the daemon makes has been made
        uploads = self.uploads()
        self.assertEqual(uploads, sorted(uploads))  # never an older version after a newer
        self.assertEqual(uploads[-1], "V-5")


class InstallSendOnCloseTest(OperatorTestCase):
    def test_the_unit_runs_the_daemon_with_the_flag_whatever_the_order(self):
        cases = [(("install", "--send-on-close"), "daemon --send-on-close"),
                 (("install", "--send-on-close", "--send-missed"),
                  "daemon --send-missed --send-on-close"),
                 (("install", "--resend-every", "5m", "--send-on-close", "--send-missed"),
                  "daemon --send-missed --send-on-close")]
        for args, exec_start in cases:
            with self.subTest(args=args):
                self.assertExit(self.run_tavel(*args), 0)
                self.assertEqual(self.machine.read_file(UNIT_PATH).decode(),
                                 UNIT.replace(" daemon\n", f" {exec_start}\n"))
                # Its read leases on the alarm system's files take CAP_LEASE
                # in the daemon's sandbox; resend takes none.
                self.assertIn("\nCapabilityBoundingSet=CAP_LEASE\n",
                              self.machine.read_file(DROP_IN).decode())
        self.assertNotIn("CAP_LEASE", self.machine.read_file(RESEND_DROP_IN).decode())
        self.assertExit(self.run_tavel("install"), 0)
        self.assertNotIn("CAP_LEASE", self.machine.read_file(DROP_IN).decode())


if __name__ == "__main__":
    unittest.main()
