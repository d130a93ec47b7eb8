"""The harness keeps the machine's own /etc out of every run."""

import os
import signal
import subprocess
import unittest
from pathlib import Path

import harness


def real_state(path):
    """What the machine itself holds at `path`: None or the bytes."""
    try:
        return Path(path).read_bytes()
    except FileNotFoundError:
        return None


def etc_mounts():
    with open("/proc/self/mountinfo") as f:
        return [line for line in f if " /etc " in line or " /usr/local/bin " in line]


class IsolationTest(harness.TavelTestCase):
    overlays = ["/usr/local/bin"]

    def setUp(self):
        self.config_before = real_state(harness.CONFIG_PATH)
        self.mounts_before = etc_mounts()
        super().setUp()

    def tearDown(self):
        self.assertEqual(real_state(harness.CONFIG_PATH), self.config_before)
        self.assertEqual(etc_mounts(), self.mounts_before)
        self.assertFalse(os.path.exists("/etc/tavel-e2e-probe"))
        self.assertFalse(os.path.exists("/usr/local/bin/tavel-e2e-probe"))

    def test_new_machine_has_no_configuration(self):
        self.assertIsNone(self.machine.read_file(harness.CONFIG_PATH))

    def test_configuration_is_seen_inside_with_mode_0600(self):
        self.machine.write_config({"api_key": "k"})
        self.assertEqual(self.machine.read_file(harness.CONFIG_PATH), b'{\n  "api_key": "k"\n}')
        self.assertEqual(self.machine.file_mode(harness.CONFIG_PATH), 0o600)
        self.machine.remove_config()
        self.assertIsNone(self.machine.read_file(harness.CONFIG_PATH))

    def test_writes_persist_within_the_machine_only(self):
        for path in ("/etc/tavel-e2e-probe", "/usr/local/bin/tavel-e2e-probe"):
            result = self.machine.run_command(["sh", "-c", f"echo hi > {path}"])
            self.assertEqual(result.returncode, 0, msg=str(result))
            self.assertEqual(self.machine.read_file(path), b"hi\n")
            with harness.Machine(overlays=self.overlays) as other:
                self.assertIsNone(other.read_file(path))

    def test_the_machines_own_files_are_visible(self):
        self.assertEqual(self.machine.read_file("/etc/passwd"), real_state("/etc/passwd"))

    def test_signals_reach_the_started_program_directly(self):
        process = self.machine.start_command(
            ["sh", "-c", "trap 'echo stopping; exit 3' TERM; echo $$; while :; do sleep 0.05; done"])
        self.assertEqual(process.wait_for_stdout(r"^\d+$"), str(process.pid))
        process.terminate()
        result = process.wait()
        self.assertEqual(result.returncode, 3)
        self.assertEqual(result.stdout_lines, [str(process.pid), "stopping"])

    def test_standard_input_is_handed_over(self):
        result = self.machine.run_command(["cat"], input="one\ntwo")
        self.assertEqual(result.stdout, "one\ntwo")
        self.assertEqual(self.machine.run_command(["cat"]).stdout, "")


class StateTest(harness.TavelTestCase):
    def test_a_new_view_starts_without_the_machines_daemon_state_unless_asked(self):
        # A machine with a daemon state of its own, made in a view of its own.
        inner = self.machine.path("inner")
        script = ('mkdir -p /var/lib/tavel-connect && echo machine > /var/lib/tavel-connect/state.db'
                  f' && "$0" "{inner}-1" -- sh -c "test -e /var/lib/tavel-connect || echo none"'
                  f' && "$0" "{inner}-2" --keep-state -- cat /var/lib/tavel-connect/state.db'
                  f' && "$0" "{inner}-1" -- sh -c "mkdir /var/lib/tavel-connect && echo own > /var/lib/tavel-connect/state.db"'
                  f' && "$0" "{inner}-1" -- cat /var/lib/tavel-connect/state.db')
        result = self.machine.run_command(["sh", "-c", script, str(harness.WRAPPER)])
        self.assertEqual(result.returncode, 0, msg=str(result))
        self.assertEqual(result.stdout_lines, ["none", "machine", "own"])


class CleanupTest(unittest.TestCase):
    def test_close_kills_programs_and_removes_everything_after_a_failure(self):
        with self.assertRaises(ZeroDivisionError):
            with harness.Machine() as machine:
                machine.write_config("{}")
                process = machine.start_command(["sleep", "600"])
                scratch = machine.scratch
                1 / 0
        self.assertFalse(process.running())
        self.assertEqual(process.wait().returncode, -signal.SIGKILL)
        self.assertFalse(scratch.parent.exists())

    def test_a_view_that_cannot_be_set_up_runs_nothing(self):
        result = subprocess.run(
            [str(harness.WRAPPER), "/tmp", "--config", "/nonexistent", "--", "touch", "/tmp/x"],
            capture_output=True)
        self.assertEqual(result.returncode, 125)
        self.assertIn(b"no such configuration file", result.stderr)


if __name__ == "__main__":
    unittest.main()
