"""The daemon's state across runs: work taken on survives a shutdown and a
kill, files written while it was stopped are named or sent, and a state that
cannot be used costs a WARN, never the service.

Each Machine has its own /var/lib, so each test starts without state; a
test's second start in the same Machine sees what the first left.
"""

import os
import re
import signal
import subprocess
import time
import unittest

from daemon_test import DaemonTestCase, Receiver

STATE_DIR = "/var/lib/tavel-connect"
MISSED = "File arrived while the daemon was stopped, not sent"
SENDING_MISSED = "Sending file that arrived while the daemon was stopped"
RESUMING = "Resuming upload after restart"
OWED_AT_SHUTDOWN = "Shutdown during its quiet period, file owed: sent at the next start"


class StateTest(DaemonTestCase):
    def restart(self, *args, **overrides):
        """Starts the daemon (again, in the same machine) with `args`."""
        self.machine.write_config({**self.config, **overrides})
        self.daemon = self.machine.start("daemon", *args)
        self.daemon.wait_for_stdout(r'msg="File watcher started"')
        return self.daemon

    def wait_for_quiet_periods(self, count):
        """Waits until the daemon's figures show `count` alarms in their quiet period."""
        self.wait_for_figures(lambda f: f["owed"]["quiet_period"] == count)

    def delivered_then_stopped(self):
        """A first run that delivers one alarm and stops; returns its path."""
        self.start()
        path = self.alarm("delivered.json", "D-1")
        self.assertEqual(self.settle(path), ["D-1"])
        self.stop()
        return path

    def test_upload_cancelled_during_its_back_off_is_sent_after_restart(self):
        self.start(api_url="http://127.0.0.1:9")
        path = self.alarm("waiting.json", "W-1")
        self.wait_for_records("Upload attempt failed", path)
        self.assertIn('msg="Upload cancelled', self.stop().stdout)
        self.restart()
        self.wait_for_records(RESUMING, path)
        self.wait_for_records("Upload finished", path)
        self.assertEqual(self.uploads(), ["W-1"])

    def test_alarm_in_its_quiet_period_at_a_hangup_is_sent_after_the_restart(self):
        # An operator's "reload": the daemon shuts down as for SIGTERM, and
        # the service manager starts it again.
        self.start()
        path = self.alarm("quiet.json", "H-1")
        time.sleep(0.5)  # its create event is in, its quiet period not over
        result = self.stop(signal.SIGHUP)
        self.assertIn('msg="Shutdown requested by signal" signal=SIGHUP', result.stdout)
        self.assertEqual(len(self.records(OWED_AT_SHUTDOWN, path)), 1)
        self.restart()
        self.wait_for_records(RESUMING, path)
        self.wait_for_records("Upload finished", path)
        self.assertEqual(self.uploads(), ["H-1"])
        self.assertEqual(self.records(MISSED), [])

    def test_daemon_killed_while_the_server_holds_its_request_sends_after_restart(self):
        self.receiver.hold = True
        self.start()
        path = self.alarm("held.json", "K-1")
        self.receiver.wait_until(lambda rs: len(rs) == 1)
        self.daemon.kill()
        self.daemon.wait()
        self.receiver.hold = False
        self.receiver._release.set()
        self.restart()
        self.wait_for_records(RESUMING, path)
        self.wait_for_records("Upload finished", path)
        self.assertEqual(self.uploads(), ["K-1", "K-1"])

    def test_shutdown_in_quiet_periods_owes_the_alarms_and_nothing_else(self):
        self.delivered_then_stopped()
        self.start()
        with open(os.path.join(self.json_dir, "scan-in-progress.tmp"), "wb") as f:
            f.write(os.urandom(512))
        self.alarm("alarm.json.part", "T-1")
        pending = self.alarm("pending.json", "P-1")
        self.wait_for_quiet_periods(1)
        first = self.stop().stdout
        self.assertEqual(len(re.findall(rf'msg="{OWED_AT_SHUTDOWN}" file=(\S+)', first)), 1,
                         first)
        self.assertIn(f"file={pending}", first)
        self.assertNotIn("level=WARN", first)
        os.remove(os.path.join(self.json_dir, "scan-in-progress.tmp"))
        self.restart()
        self.wait_for_records("Upload finished", pending)
        self.assertEqual(self.settle(), ["D-1", "P-1"])
        self.assertEqual(len(self.records(RESUMING)), 1)
        self.assertNotIn("level=WARN", self.daemon.stdout_so_far())

    def test_file_written_while_stopped_is_named_and_the_delivered_one_is_not(self):
        delivered = self.delivered_then_stopped()
        missed = self.alarm("missed.json", "M-1")
        self.restart()
        self.assertEqual(self.settle(), ["D-1"])
        self.assertEqual(len(self.records(MISSED, missed)), 1)
        self.assertEqual(self.records(MISSED, delivered), [])

    def test_file_written_while_stopped_is_sent_with_send_missed(self):
        delivered = self.delivered_then_stopped()
        missed = self.alarm("missed.json", "M-1")
        self.restart("--send-missed")
        self.wait_for_records(SENDING_MISSED, missed)
        self.wait_for_records("Upload finished", missed)
        self.assertEqual(self.settle(), ["D-1", "M-1"])
        self.assertEqual(self.records(SENDING_MISSED, delivered), [])
        self.assertEqual(self.records(MISSED), [])

    def test_a_new_alarm_goes_out_ahead_of_a_backlog_of_missed_files(self):
        self.delivered_then_stopped()
        missed = [self.alarm(f"missed-{i:03}.json", f"M-{i:03}") for i in range(200)]
        slow = Receiver(lambda request: (time.sleep(0.25), (200, b"ok"))[1])
        self.addCleanup(slow.close)
        self.restart("--send-missed", api_url=slow.url)
        new = self.alarm("new.json", "NEW-1")
        self.wait_for_records("Upload finished", new)
        for path in missed:
            self.wait_for_records("Upload finished", path)
        ids = [r.incident_id() for r in slow.requests]
        self.assertEqual(sorted(ids), sorted([*(f"M-{i:03}" for i in range(200)), "NEW-1"]))
        # Taken on all at once, the backlog would have gone ahead of it.
        self.assertLess(ids.index("NEW-1"), len(ids) - 50, ids)

    def test_first_start_without_state_sends_and_names_nothing(self):
        self.alarm("present.json", "P-1")
        self.restart("--send-missed")
        self.assertEqual(self.settle(), [])
        self.assertEqual(self.records(MISSED) + self.records(SENDING_MISSED), [])
        self.assertNotIn("level=WARN", self.daemon.stdout_so_far())

    def test_unusable_state_directory_gives_a_warn_and_a_working_daemon(self):
        self.machine.run_command(["sh", "-c", f"echo not a directory > {STATE_DIR}"])
        self.start()
        [warn] = self.records("State directory unusable, running without state")
        self.assertIn(f"dir={STATE_DIR} ", warn)
        self.assertIn("not a directory", warn)
        path = self.alarm("alarm.json", "U-1")
        self.assertEqual(self.settle(path), ["U-1"])

    def test_damaged_state_file_is_set_aside(self):
        self.delivered_then_stopped()
        state_file = f"{STATE_DIR}/state.db"
        self.machine.run_command(["sh", "-c", f"head -c 8192 /dev/urandom > {state_file}"])
        self.restart()
        [warn] = self.records("State file unusable, set aside; starting a new one")
        self.assertIn(f"file={state_file} ", warn)
        moved = re.search(r"moved_to=(\S+)", warn).group(1)
        self.assertIsNotNone(self.machine.read_file(moved))
        path = self.alarm("after.json", "A-1")
        self.assertEqual(self.settle(path), ["D-1", "A-1"])


class FullStateDiskTest(DaemonTestCase):
    """The state directory on a small file system of the test's own, which
    fills, empties and fills again while the daemon runs."""

    NOT_WRITTEN = "State not written"
    WRITTEN_AGAIN = "State written again"

    def setUp(self):
        super().setUp()
        self.state_fs = self.machine.path("state-fs")
        os.makedirs(self.state_fs)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tavel-e2e-state",
                        self.state_fs], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.state_fs], check=False)

    def restart(self, *args, **overrides):
        self.machine.write_config({**self.config, **overrides})
        self.daemon = self.machine.start("daemon", *args, binds={STATE_DIR: self.state_fs})
        self.daemon.wait_for_stdout(r'msg="File watcher started"')
        return self.daemon

    def fill(self):
        """Takes every free block of the file system."""
        fd = os.open(os.path.join(self.state_fs, "filler"), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)

    def empty(self):
        os.unlink(os.path.join(self.state_fs, "filler"))

    def test_marks_written_while_the_disk_is_full_are_kept_and_never_silent(self):
        self.restart()
        before = self.alarm("before.json", "F-0")
        self.assertEqual(self.settle(before), ["F-0"])
        self.fill()
        delivered = self.alarm("while-full.json", "F-1")
        self.wait_for_records("Upload finished", delivered)
        [warn] = self.wait_for_records(self.NOT_WRITTEN)
        self.assertIn("full", warn)
        self.empty()
        self.wait_for_records(self.WRITTEN_AGAIN)
        # Full again, with a request under way when the daemon is killed.
        self.fill()
        self.receiver.hold = True
        held = self.alarm("held.json", "F-2")
        self.receiver.wait_until(lambda rs: len(rs) == 3)
        self.wait_for_records(self.NOT_WRITTEN, count=2)
        self.empty()
        self.wait_for_records(self.WRITTEN_AGAIN, count=2)
        self.daemon.kill()
        self.daemon.wait()
        self.receiver.hold = False
        self.receiver._release.set()
        self.restart()
        self.wait_for_records(RESUMING, held)
        self.wait_for_records("Upload finished", held)
        self.assertEqual(self.records(RESUMING), self.records(RESUMING, held))
        self.assertEqual(self.settle(), ["F-0", "F-1", "F-2", "F-2"])


if __name__ == "__main__":
    unittest.main()
