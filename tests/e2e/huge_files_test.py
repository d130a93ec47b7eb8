"""Files far larger than an alarm: a print-out or alarm document past its
kind's limit (256 MiB and 64 MiB) is named with its size, copied to the
quarantine as sparse as it is (or, where the copy would fill the disk,
named as refused) and never sent, also when a restart finds it owed; a
print-out within the limit goes whole, its bytes read from the file as they
are sent.

The files are sparse (holes only, or a little data), so they take no disk
and no time to write; the quarantine is a small tmpfs in the daemon's view.
"""

import hashlib
import json
import os
import re
import time
import unittest

import daemon_test

TOO_LARGE = "File too large to be an alarm, not sent"
MAX_PRINT_OUT = 256 << 20
MAX_ALARM_DOCUMENT = 64 << 20


class HugeFileTestCase(daemon_test.DaemonTestCase):
    def start_with_small_quarantine(self, size):
        os.makedirs(self.quarantine, exist_ok=True)
        self.machine.write_config(self.config)
        self.daemon = self.machine.start("daemon", tmpfs={self.quarantine: size})
        self.daemon.wait_for_stdout(daemon_test.STARTED)
        return self.daemon.view_path(self.quarantine)

    def sparse(self, directory, name, size, data=b""):
        """Moves in a file of `size` bytes whose only data is `data` at its start."""
        staging = self.machine.path(name)
        with open(staging, "wb") as f:
            f.write(data)
            f.truncate(size)
        path = os.path.join(directory, name)
        os.rename(staging, path)
        return path


class TooLargeTest(HugeFileTestCase):
    def test_files_larger_than_any_alarm_are_named_copied_sparse_and_never_sent(self):
        quarantine = self.start_with_small_quarantine("4m")
        pdf = self.sparse(self.pdf_dir, "E-1_huge.pdf", 1 << 30, b"%PDF-1.7\n")
        alarm = self.sparse(self.json_dir, "huge.json", 100 << 20, b'{"casenumber": "H-1"')
        for path, size, limit in ((pdf, 1 << 30, MAX_PRINT_OUT),
                                  (alarm, 100 << 20, MAX_ALARM_DOCUMENT)):
            [refused] = self.wait_for_records(TOO_LARGE, path)
            self.assertTrue(refused.endswith(f"level=ERROR msg=\"{TOO_LARGE}\" file={path} "
                                             f"size={size} limit={limit} status=failed"), refused)
            self.wait_for_records("Copied failed file to quarantine", path)
        self.assertEqual(self.settle(), [])
        self.assertNotIn("Upload attempt failed", self.daemon.stdout_so_far())
        copies = sorted(os.listdir(quarantine))
        self.assertEqual(len(copies), 2)
        for name in copies:
            st = os.stat(os.path.join(quarantine, name))
            self.assertIn(st.st_size, (1 << 30, 100 << 20))
            self.assertLess(st.st_blocks * 512, 1 << 20, name)  # holes stay holes
        self.stop()

    def test_a_copy_that_would_fill_the_quarantine_is_refused_and_named(self):
        quarantine = self.start_with_small_quarantine("1m")
        pdf = self.sparse(self.pdf_dir, "E-2_huge.pdf", 300 << 20, os.urandom(2 << 20))
        self.wait_for_records(TOO_LARGE, pdf)
        [failed] = self.wait_for_records("Failed to copy file to quarantine", pdf)
        self.assertRegex(failed, r' level=ERROR .* error="the copy would fill the quarantine\'s '
                                 r'file system: 2097152 bytes to copy, \d+ bytes free"$')
        self.assertEqual(os.listdir(quarantine), [])
        self.stop()


class OwedHugeFileTest(HugeFileTestCase):
    def wait_for_quiet_periods(self, count):
        """Waits until the daemon's figures show `count` files in their quiet period."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            text = self.machine.read_file("/var/lib/tavel-connect/figures.json")
            if text and json.loads(text)["owed"]["quiet_period"] == count:
                return
            time.sleep(0.05)
        self.fail(f"never {count} quiet periods")

    def test_an_owed_huge_file_is_refused_at_the_next_start_and_then_forgotten(self):
        self.start()
        pdf = self.sparse(self.pdf_dir, "E-3_huge.pdf", 1 << 30, b"%PDF-1.7\n")
        self.wait_for_quiet_periods(1)
        first = self.stop()
        self.assertIn(f'msg="Shutdown during its quiet period, file owed: sent at the next start" '
                      f"file={pdf}", first.stdout)
        for run in range(2):
            self.start()
            self.assertEqual(self.settle(), [])
            resumed = self.records("Resuming upload after restart", pdf)
            self.assertEqual(len(resumed), 1 - run)
            self.assertEqual(len(self.records(TOO_LARGE, pdf)), 1 - run)
            self.assertNotIn("Upload attempt failed", self.daemon.stdout_so_far())
            self.stop()
        self.assertEqual(len(os.listdir(self.quarantine)), 1)


class StreamedPrintOutTest(HugeFileTestCase):
    def test_a_print_out_within_the_limit_goes_whole(self):
        self.start()
        content = b"%PDF-1.7\n" + os.urandom(3 << 20)
        staging = self.machine.path("E-4_scan.pdf")
        with open(staging, "wb") as f:
            f.write(content)
        path = os.path.join(self.pdf_dir, "E-4_scan.pdf")
        os.rename(staging, path)
        self.wait_for_records("Upload finished", path)
        [request] = self.receiver.requests
        boundary = request.headers["content-type"].split("boundary=")[1].encode()
        self.assertEqual(int(request.headers["content-length"]), len(request.body))
        file_part = re.search(rb"filename=\"E-4_scan.pdf\"\r\nContent-Type: application/octet-"
                              rb"stream\r\n\r\n(.*)\r\n--" + re.escape(boundary) + rb"--\r\n$",
                              request.body, re.S)
        self.assertEqual(hashlib.sha256(file_part.group(1)).digest(),
                         hashlib.sha256(content).digest())
        self.stop()


if __name__ == "__main__":
    unittest.main()
