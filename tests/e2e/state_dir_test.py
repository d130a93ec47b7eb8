"""The state directory and file as others may have left them: a directory
that others could write in is not used, a link or another program's
database at the state file's name is set aside without a byte of what it
leads to changed, and a directory removed while the daemon runs is made
again, with every alarm still owed in it.
"""

import os
import signal
import subprocess
import unittest

import daemon_test
import harness

STATE_DIR = "/var/lib/tavel-connect"
UNUSABLE = "State directory unusable, running without state"
SET_ASIDE = "State file unusable, set aside; starting a new one"
REMADE = "State directory removed while running, making a new one"
RESUMING = "Resuming upload after restart"


class StateDirTest(daemon_test.DaemonTestCase):
    def in_view(self, script):
        """Runs `script` in the view of /var/lib that the daemons see."""
        result = self.machine.run_command(["sh", "-ec", script])
        self.assertExit(result, 0)

    def test_a_state_directory_others_could_write_in_is_not_used(self):
        self.in_view(f"mkdir -m 0777 {STATE_DIR} && chmod 0777 {STATE_DIR}")
        self.start()
        [warn] = self.records(UNUSABLE)
        self.assertIn("writable by its group or by others (mode 0777): not used", warn)
        self.assertEqual(self.settle(self.alarm("alarm.json", "A-1")), ["A-1"])
        self.stop()
        self.assertIsNone(self.machine.read_file(f"{STATE_DIR}/state.db"))

    def test_a_link_at_the_state_file_is_set_aside_and_what_it_leads_to_untouched(self):
        self.in_view(f"mkdir -m 0700 {STATE_DIR} && : > /etc/tavel-victim && "
                     f"ln -s /etc/tavel-victim {STATE_DIR}/state.db")
        self.start()
        [warn] = self.records(SET_ASIDE)
        self.assertIn("a symbolic link, not a file", warn)
        self.assertEqual(self.settle(self.alarm("alarm.json", "A-1")), ["A-1"])
        self.stop()
        self.assertEqual(self.machine.read_file("/etc/tavel-victim"), b"")

    def test_a_state_directory_removed_while_running_is_made_again_keeping_what_is_owed(self):
        self.receiver.hold = True
        self.start()
        held = self.alarm("held.json", "H-1")
        self.receiver.wait_until(lambda rs: len(rs) == 1)
        subprocess.run(["nsenter", "-t", str(self.daemon.pid), "-m", "--", "rm", "-rf", STATE_DIR],
                       check=True, timeout=harness.DEFAULT_TIMEOUT)
        later = self.alarm("later.json", "L-1")
        [warn] = self.wait_for_records(REMADE)
        self.assertIn(f"dir={STATE_DIR} ", warn)
        self.receiver.wait_until(lambda rs: len(rs) == 2)
        self.daemon.kill()
        self.daemon.wait()
        self.receiver.release()
        self.start()
        self.wait_for_records(RESUMING, held)
        self.wait_for_records(RESUMING, later)
        self.wait_for_records("Upload finished", held)
        self.wait_for_records("Upload finished", later)
        self.stop()


if __name__ == "__main__":
    unittest.main()
