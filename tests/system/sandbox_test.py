"""The sandbox around both services under a real systemd: its exposure as
systemd rates it, files of another user read and their directories
write-tested through the two capabilities kept, and a directory configured
after install named until install runs again."""

import os
import re
import unittest

import container
from container import RESEND_SERVICE, UNIT
from system_case import SystemTestCase

NOBODY = 65534
READ_ONLY = ("Directory is read-only here: the service's sandbox lets it write only the "
             "directories 'tavel-connect install' found (run 'sudo tavel-connect install' again), "
             "or it is on a read-only file system")


class SandboxTest(SystemTestCase):
    def exposure(self, unit):
        result = self.box.run("systemd-analyze", "security", "--no-pager", unit)
        found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", result.stdout)
        self.assertIsNotNone(found, result.stdout + result.stderr)
        left = [re.sub(r"\s{2,}", "  ", line.strip()) for line in result.stdout.splitlines()
                if line.startswith("✗")]
        return float(found.group(1)), left

    def test_both_services_are_rated_2_5_or_better(self):
        result = self.install("--resend-every", "1h")
        self.assertIn("Service installed and started successfully.", result.stdout.splitlines())
        self.wait_running()
        for unit in (UNIT, RESEND_SERVICE):
            level, left = self.exposure(unit)
            print(f"\n{unit}: exposure {level}; open:\n  " + "\n  ".join(left))
            self.assertLessEqual(level, 2.5)
        pid = self.box.main_pid()
        status = self.box.read(f"/proc/{pid}/status")
        # CAP_DAC_OVERRIDE (1) and CAP_DAC_READ_SEARCH (2), nothing else.
        self.assertIn("\nCapBnd:\t0000000000000006\n", status)
        self.assertIn("\nNoNewPrivs:\t1\n", status)
        self.assertIn("\nSeccomp:\t2\n", status)

    def test_files_of_another_user_are_read_and_their_directories_write_tested(self):
        for d in (self.json_dir, self.pdf_dir):
            os.chown(self.box.host(d), NOBODY, NOBODY)
            os.chmod(self.box.host(d), 0o755)
        self.install()
        self.wait_running()
        alarm = self.box.host(self.alarm("theirs.json", "E-THEIRS"))
        os.chown(alarm, NOBODY, NOBODY)
        os.chmod(alarm, 0o600)
        os.utime(alarm)  # written again, now as theirs
        self.receiver.wait_until(lambda rs: "E-THEIRS" in [r.incident_id() for r in rs])

    def test_with_send_on_close_a_file_of_another_user_goes_at_its_close(self):
        # Whether a closed file is still open for writing is asked with a
        # read lease, which on another user's file takes CAP_LEASE (28).
        for d in (self.json_dir, self.pdf_dir):
            os.chown(self.box.host(d), NOBODY, NOBODY)
            os.chmod(self.box.host(d), 0o755)
        self.install("--send-on-close")
        self.wait_running()
        status = self.box.read(f"/proc/{self.box.main_pid()}/status")
        self.assertIn("\nCapBnd:\t0000000010000006\n", status)
        # Its quiet period begins first: no end-of-file marker.
        reference = self.pdf_dir + "/reference.pdf"
        with open(self.box.host(reference), "wb") as f:
            f.write(b"%PDF-1.4 sample\n")
        fd = os.open(self.box.host(self.json_dir + "/theirs.json"), os.O_WRONLY | os.O_CREAT, 0o600)
        os.fchown(fd, NOBODY, NOBODY)  # theirs when it is closed
        os.write(fd, b'{"casenumber": "E-CLOSED", "caseheadword": "F3 Test"}')
        os.close(fd)
        self.receiver.wait_until(lambda rs: "E-CLOSED" in [r.incident_id() for r in rs])
        self.assertEqual(self.records("Debouncer: File event triggered", file=reference), [])
        self.assertEqual(self.records("Cannot tell whether a closed file is still open for "
                                      "writing: files wait for their quiet period"), [])

    def test_a_pdf_goes_out_and_a_rejected_alarm_to_the_quarantine_and_back_with_the_timer(self):
        refused = {"E-BAD"}
        receiver = self.box.receiver(
            answer=lambda r: (422, b"no") if r.incident_id() in refused else (200, b"ok"))
        self.config["api_url"] = receiver.url
        self.install("--resend-every", "1h")
        self.wait_running()
        with open(self.box.host(self.pdf_dir + "/E-2024-17.pdf"), "wb") as f:
            f.write(b"%PDF-1.4 sample\n")
        self.alarm("bad.json", "E-BAD")
        receiver.wait_until(lambda rs: {"/api/incident/pdf", "/api/incident/generic"} <=
                            {r.path for r in rs})
        self.wait_for_records("Copied failed file to quarantine")
        [copy] = os.listdir(self.box.host(self.quarantine))
        refused.clear()
        self.box.systemctl("start", RESEND_SERVICE)
        self.assertEqual(os.listdir(self.box.host(self.quarantine)), [])
        [resent] = self.records("Resent quarantined file", unit=RESEND_SERVICE)
        self.assertIn(f"file={self.quarantine}/{copy} name=bad.json ", resent["MESSAGE"])

    def test_a_directory_configured_after_install_is_named_until_install_runs_again(self):
        self.install()
        self.wait_running()
        moved = container.SHARE + "/elsewhere/quarantine"
        # Enter keeps URL, key and the watched directories; a new quarantine.
        result = self.box.tavel("config", input=f"\n\n\n\n{moved}\n")
        lines = result.stdout.splitlines()
        self.assertIn("The service's sandbox does not let it write " + moved +
                      ": run 'sudo tavel-connect install' again.", lines)
        health = self.health()
        self.assertEqual(health.returncode, 1, health.stdout)
        self.assertIn("sandbox does not fit the configuration, run install again",
                      health.stdout.splitlines()[0])

        cursor = self.box.cursor()
        self.box.systemctl("restart", UNIT)
        [error] = self.box.wait_for(lambda: self.records(READ_ONLY, after=cursor),
                                    "the daemon naming the directory")
        self.assertIn(f" key=quarantine_dir dir={moved}", error["MESSAGE"])
        self.assertEqual(error["PRIORITY"], 3)
        health = self.health()
        self.assertEqual(health.returncode, 2, health.stdout)
        self.assertIn(f"\nSandbox:        the service's sandbox does not let it write {moved}: "
                      "run 'sudo tavel-connect install' again\n", health.stdout)

        cursor = self.box.cursor()
        result = self.box.tavel("install")
        self.assertIn("Service installed and started successfully.", result.stdout.splitlines())
        self.wait_running(after=cursor)
        self.assertEqual(self.health().returncode, 0)


if __name__ == "__main__":
    unittest.main()
