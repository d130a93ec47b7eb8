"""The service through its life under a real systemd: install before and
after the configuration, new settings, a kill, a stop with work owed, a
reboot, and uninstall; `health` in each state."""

import os
import re
import unittest

import container
from container import API_KEY, UNIT
from system_case import SystemTestCase

DROP_IN = "/etc/systemd/system/tavel-connect.service.d/10-tavel-connect.conf"


class InstallTest(SystemTestCase):
    def test_without_a_configuration_it_says_why_it_does_not_run_and_runs_once_configured(self):
        result = self.install(config=False)
        self.assertEqual(result.returncode, 0, result)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], "Setting up systemd service...")
        self.assertEqual(lines[1],
                         "Service installed, but it is not running (activating, auto-restart).")
        self.assertRegex(lines[2], r"^The daemon's last error: time=\S+ level=ERROR "
                                   r"msg=\"Failed to load config\. Please run 'tavel-connect "
                                   r"config'\.\" error=\"open /etc/morrik-tavel-connect\.json: ")
        self.assertEqual(lines[3:], [
            "systemd starts it again every 3 s: it runs as soon as the cause is mended."])
        [error] = self.wait_for_records("Failed to load config. Please run 'tavel-connect config'.")
        self.assertEqual(error["PRIORITY"], 3)

        # systemd never gives up on it: no start limit, a few seconds apart.
        shown = self.box.show(UNIT, "StartLimitIntervalUSec", "RestartUSec")
        self.assertEqual(shown, {"StartLimitIntervalUSec": "0", "RestartUSec": "3s"})
        health = self.health()
        self.assertEqual(health.returncode, 2, health.stdout)
        self.assertIn("Configuration:  Failed to load configuration: open "
                      "/etc/morrik-tavel-connect.json: no such file or directory", health.stdout)
        self.assertIn("\nQuarantine:     not checked: no configuration read\n", health.stdout)
        self.assertNotIn("tavel_connect_config_valid 1", self.health("--prometheus").stdout)

        self.box.write_config(self.config)
        self.wait_running()
        self.alarm("a.json", "E-1")
        self.receiver.wait_until(lambda rs: len(rs) == 1)
        # Installed before there was a configuration, its sandbox leaves the
        # file system open until install runs again.
        health = self.health()
        self.assertEqual(health.returncode, 1, health.stdout)
        self.assertIn("\nSandbox:        the service's sandbox was written without a "
                      "configuration and leaves the file system open: run 'sudo tavel-connect "
                      "install' again\n", health.stdout)
        cursor = self.box.cursor()
        self.assertEqual(self.install().stdout.splitlines()[-1],
                         "Service installed and restarted successfully: it runs the new unit.")
        self.wait_running(after=cursor)
        health = self.health()
        self.assertEqual(health.returncode, 0, health.stdout)

    def test_a_reinstall_of_a_running_service_with_new_flags_restarts_it(self):
        self.assertIn("Service installed and started successfully.",
                      self.install().stdout.splitlines())
        first = self.wait_running()
        # The same unit: the running daemon is left alone.
        again = self.install()
        self.assertEqual(again.stdout.splitlines()[-1], "Service installed and started successfully.")
        self.assertEqual(self.box.main_pid(), first)

        cursor = self.box.cursor()
        result = self.install("--send-missed")
        self.assertEqual(result.stdout.splitlines()[-1],
                         "Service installed and restarted successfully: it runs the new unit.")
        second = self.wait_running(after=cursor)
        self.assertNotEqual(second, first)
        cmdline = self.box.read(f"/proc/{second}/cmdline").split("\0")
        self.assertEqual(cmdline[:3], [container.PROGRAM, "daemon", "--send-missed"])

    def test_a_failing_step_shows_what_systemctl_said(self):
        self.box.write_config(self.config)
        self.box.systemctl("mask", UNIT)
        self.addCleanup(self.box.systemctl, "unmask", UNIT)
        result = self.box.tavel("install")
        self.assertEqual(result.returncode, 0, result)
        self.assertRegex(result.stdout.splitlines()[-1],
                         r"^Failed to enable service: exit status 1: Failed to enable unit: Unit "
                         r"file /etc/systemd/system/tavel-connect\.service is masked\.$")

    def test_the_units_pass_systemds_own_check(self):
        self.install("--resend-every", "5m")
        result = self.box.run("systemd-analyze", "verify", UNIT, container.RESEND_SERVICE,
                              container.RESEND_TIMER)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.stderr, "")


class SettingsTest(SystemTestCase):
    def test_a_new_key_is_named_as_unused_until_the_service_is_restarted(self):
        self.install()
        self.wait_running()
        # Enter keeps the URL; a new key; Enter keeps the three directories.
        result = self.box.tavel("config", input="\nnew-key\n\n\n\n")
        self.assertEqual(result.stdout.splitlines()[-1],
                         "The running service still uses the old settings: 'sudo tavel-connect "
                         "restart' starts it with the new ones.")
        health = self.health()
        self.assertEqual(health.returncode, 1, health.stdout)
        self.assertTrue(health.stdout.startswith(
            "TAVEL-CONNECT WARNING - configuration changed since the service started, restart "
            "it"), health.stdout)
        self.alarm("old.json", "E-OLD")
        [old] = self.receiver.wait_until(lambda rs: len(rs) == 1)
        self.assertEqual(old.headers["authorization"], f"Bearer {API_KEY}")

        cursor = self.box.cursor()
        self.assertEqual(self.box.tavel("restart").returncode, 0)
        self.wait_running(after=cursor)
        self.assertEqual(self.health().returncode, 0)
        self.alarm("new.json", "E-NEW")
        new = self.receiver.wait_until(lambda rs: len(rs) == 2)[1]
        self.assertEqual(new.headers["authorization"], "Bearer new-key")

        # Entering the same settings again is no change.
        result = self.box.tavel("config", input="\n\n\n\n\n")
        self.assertNotIn("old settings", result.stdout)


class LifeTest(SystemTestCase):
    def test_a_kill_a_stop_with_work_owed_and_a_reboot_lose_nothing(self):
        self.install()
        self.wait_running()
        # A request in flight when the daemon is killed: sent again by the
        # daemon that systemd starts in its place.
        self.receiver.hold = True
        self.alarm("killed.json", "E-KILL")
        self.receiver.wait_until(lambda rs: len(rs) == 1)
        cursor = self.box.cursor()
        self.box.systemctl("kill", "-s", "KILL", UNIT)
        self.receiver.release()
        self.wait_running(after=cursor)
        self.wait_for_records("Resuming upload after restart", file=self.json_dir + "/killed.json")
        self.receiver.wait_until(lambda rs: len(rs) >= 2)

        # A stop while a request waits: health shows what the state owes.
        self.receiver.hold = True
        self.receiver._release.clear()
        self.alarm("stopped.json", "E-STOP")
        self.receiver.wait_until(lambda rs: len(rs) == 3)
        self.assertEqual(self.box.tavel("stop").returncode, 0)
        health = self.health()
        self.assertEqual(health.returncode, 2, health.stdout)
        self.assertIn("\nOwed now:       1 in the state, sent when the service starts again\n",
                      health.stdout)
        self.assertRegex(health.stdout, r"\nDaemon:         not running; its last run started ")

        # A reboot starts the enabled service, which sends it.
        self.receiver.release()
        cursor = self.box.cursor()
        self.box.reboot()
        self.wait_running(after=cursor)
        requests = self.receiver.wait_until(lambda rs: len(rs) >= 4)
        self.assertEqual([r.incident_id() for r in requests[3:]], ["E-STOP"])
        self.assertEqual(self.health().returncode, 0)


class UninstallTest(SystemTestCase):
    def test_uninstall_leaves_no_failed_unit_and_says_what_stays(self):
        # A resend that fails leaves its unit failed.
        os.makedirs(self.box.host(self.quarantine))
        with open(self.box.host(self.quarantine + "/R-1_20240305-140709.json"), "w") as f:
            f.write('{"casenumber": ')
        self.install("--resend-every", "1h")
        self.box.systemctl("start", container.RESEND_SERVICE)
        self.assertIn(container.RESEND_SERVICE,
                      self.box.systemctl("list-units", "--failed", "--plain").stdout)
        result = self.box.tavel("uninstall")
        self.assertEqual(result.stdout.splitlines(), [
            "Running uninstall...",
            "The configuration /etc/morrik-tavel-connect.json, the configured directories and "
            "the daemon's records in /var/lib/tavel-connect stay.",
            "Service removed from systemd. To delete the binary, run "
            "'sudo rm /usr/local/bin/tavel-connect'."])
        failed = self.box.systemctl("list-units", "--failed", "--plain", "--no-legend").stdout
        self.assertEqual(failed.strip(), "")
        self.assertIsNone(self.box.read(DROP_IN))
        self.assertEqual(self.box.run("ls", "/etc/systemd/system").stdout.count("tavel"), 0)


if __name__ == "__main__":
    unittest.main()
