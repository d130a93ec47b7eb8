"""`install --resend-every`: the optional timer that runs `resend`, written
and enabled beside the service, checked by systemd's own verifier, and
removed again by `uninstall`. systemctl is a stand-in (operator_test)."""

import shutil
import unittest

import harness
from operator_test import UNIT, UNIT_PATH, OperatorTestCase

UNIT_DIR = "/etc/systemd/system"
RESEND_SERVICE = f"{UNIT_DIR}/tavel-connect-resend.service"
RESEND_TIMER = f"{UNIT_DIR}/tavel-connect-resend.timer"


class ResendTimerTest(OperatorTestCase):
    overlays = ("/usr/local/bin",)

    def test_install_writes_enables_and_restarts_the_timer_after_the_service(self):
        self.service_starts_and_runs()
        result = self.run_tavel("install", "--resend-every", "5m")
        self.assertExit(result, 0)
        self.assertEqual(result.stdout_lines, [
            "Setting up systemd service...", "Service installed and started successfully.",
            "Resend timer installed: '/usr/local/bin/tavel-connect resend' runs every 5m."])
        self.assertEqual(self.steps(), [
            ["systemctl", "daemon-reload"], ["systemctl", "enable", "tavel-connect.service"],
            ["systemctl", "start", "tavel-connect.service"],
            ["systemctl", "enable", "tavel-connect-resend.timer"],
            ["systemctl", "restart", "tavel-connect-resend.timer"]])
        self.assertEqual(self.machine.read_file(UNIT_PATH).decode(), UNIT)
        service = self.machine.read_file(RESEND_SERVICE).decode()
        self.assertIn("\nType=oneshot\nExecStart=/usr/local/bin/tavel-connect resend\n", service)
        timer = self.machine.read_file(RESEND_TIMER).decode()
        self.assertIn("\n[Timer]\nOnBootSec=5m\nOnUnitActiveSec=5m\n"
                      "Unit=tavel-connect-resend.service\n", timer)
        for path in (RESEND_SERVICE, RESEND_TIMER):
            self.assertEqual(self.machine.file_mode(path), 0o644)

    @unittest.skipIf(shutil.which("systemd-analyze") is None,
                     "systemd-analyze is not installed (Debian package systemd)")
    def test_systemd_accepts_the_units(self):
        self.assertExit(self.run_tavel("install", "--resend-every", "90s"), 0)
        # The verifier wants the program the units start to exist.
        self.assertExit(self.machine.run_command(
            ["cp", harness.tavel_bin(), "/usr/local/bin/tavel-connect"]), 0)
        result = self.machine.run_command(
            ["systemd-analyze", "verify", UNIT_PATH, RESEND_SERVICE, RESEND_TIMER])
        self.assertExit(result, 0)
        self.assertEqual(result.stderr, "")

    def test_a_nonsense_interval_is_refused_before_anything_is_written(self):
        for interval in ("5", "5x", "0m", "05m", "-1m", "1.5h", "5 m", "5min", "m", "9999999s"):
            with self.subTest(interval=interval):
                result = self.run_tavel("install", f"--resend-every={interval}")
                self.assertExit(result, 1)
                self.assertEqual(result.stdout_lines, [
                    f'Invalid --resend-every: invalid interval "{interval}": give a whole number '
                    "followed by s, m, h or d (e.g. 30s, 5m, 1h)"])
        self.assertEqual(self.steps(), [])
        for path in (UNIT_PATH, RESEND_SERVICE, RESEND_TIMER):
            self.assertIsNone(self.machine.read_file(path))

    def test_a_failing_step_exits_1_with_the_flag_and_0_without(self):
        self.fail_next("systemctl", "daemon-reload", 1)
        result = self.run_tavel("install", "--resend-every", "5m")
        self.assertExit(result, 1)
        self.assertEqual(result.stdout_lines, ["Setting up systemd service...",
                                               "Failed to reload systemd: exit status 1"])
        result = self.run_tavel("install")
        self.assertExit(result, 0)
        self.assertEqual(result.stdout_lines[-1], "Failed to reload systemd: exit status 1")

    def test_uninstall_removes_the_timer_with_the_service(self):
        self.assertExit(self.run_tavel("install", "--resend-every", "1h"), 0)
        (self.fakes / "calls").unlink()
        result = self.run_tavel("uninstall")
        self.assertExit(result, 0)
        self.assertEqual(result.stdout_lines, [
            "Running uninstall...",
            "The configuration /etc/morrik-tavel-connect.json, the configured directories and "
            "the daemon's records in /var/lib/tavel-connect stay.",
            "Service removed from systemd. To delete the binary, run "
            "'sudo rm /usr/local/bin/tavel-connect'."])
        self.assertEqual(self.calls(), [
            ["systemctl", "stop", "tavel-connect-resend.timer", "tavel-connect-resend.service"],
            ["systemctl", "disable", "tavel-connect-resend.timer"],
            ["systemctl", "stop", "tavel-connect.service"],
            ["systemctl", "disable", "tavel-connect.service"],
            ["systemctl", "reset-failed", "tavel-connect.service", "tavel-connect-resend.service"],
            ["systemctl", "daemon-reload"]])
        for path in (UNIT_PATH, RESEND_SERVICE, RESEND_TIMER):
            self.assertIsNone(self.machine.read_file(path))


if __name__ == "__main__":
    unittest.main()
