"""Directories that change under the daemon: a watched or quarantine
directory whose parent belongs to an unprivileged user, who replaces it (or
a directory above it) by a symbolic link to a root-only directory, while
the daemon is stopped or while it runs; and file systems mounted over a
watched directory and unmounted again.

The daemon runs as root in a throwaway view (harness.Machine); the swaps are
made as the user nobody, who owns the share the directories live in. A
root-only directory with a root-only alarm in it stands for what a link
could lead to: none of its bytes may reach the server, the quarantine or
the output, and nothing may be written into it or removed from it.
"""

import json
import os
import re
import subprocess
import unittest
from pathlib import Path

import daemon_test
import harness

NOBODY = 65534
SECRET = "ROOT-ONLY-SECRET"
REFUSED_DIR = "Watcher: refusing directory replaced by a symbolic link"


def as_nobody(script):
    """Runs the shell `script` as the user nobody; fails the test when it fails."""
    subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--",
                    "sh", "-ec", script], check=True, timeout=harness.DEFAULT_TIMEOUT)


def reject_all(request):
    return 422, b"invalid incident"


def reject_marked(request):
    """422 for incidents whose id starts with REJECT, 200 for the others."""
    if (request.incident_id() or "").startswith("REJECT"):
        return 422, b"invalid incident"
    return 200, b"ok"


class SwappedDirectoryTestCase(daemon_test.DaemonTestCase):
    """A share owned by nobody holding the JSON, PDF and quarantine
    directories, and a root-only directory `secret` beside it."""

    answer = staticmethod(daemon_test.accept)

    def setUp(self):
        super().setUp()
        self.receiver = daemon_test.Receiver(type(self).answer)
        self.addCleanup(self.receiver.close)
        # The scratch folder must be passable for nobody to reach the share.
        for directory in (self.machine.scratch.parent, self.machine.scratch):
            os.chmod(directory, 0o711)
        self.share = self.machine.path("share")
        self.json_dir = os.path.join(self.share, "json")
        self.pdf_dir = os.path.join(self.share, "pdf")
        self.quarantine = os.path.join(self.share, "quarantine")
        for directory in (self.share, self.json_dir, self.pdf_dir, self.quarantine):
            os.makedirs(directory, exist_ok=True)
            os.chown(directory, NOBODY, NOBODY)
        self.secret = self.machine.path("secret")
        os.makedirs(self.secret, mode=0o700)
        for name in ("alarm.json", "report.pdf", "R-1_20240305-140709.json"):
            self.root_only(os.path.join(self.secret, name))
        self.config.update({"api_url": self.receiver.url, "json_dir": self.json_dir,
                            "pdf_dir": self.pdf_dir, "quarantine_dir": self.quarantine})

    def root_only(self, path):
        with open(path, "w") as f:
            json.dump({"casenumber": SECRET, "caseheadword": SECRET}, f)
        os.chmod(path, 0o600)

    def user_alarm(self, directory, name, case):
        """An alarm written by nobody, the owner of the share; returns its path."""
        path = os.path.join(directory, name)
        as_nobody(f"printf '%s' '{json.dumps({'casenumber': case})}' > '{path}'")
        return path

    def assertNothingLeaked(self, *outputs):
        for request in self.receiver.requests:
            self.assertNotIn(SECRET.encode(), request.body)
            self.assertNotIn(daemon_test.API_KEY.encode(), request.body)
        for root, _, names in os.walk(self.share):
            for name in names:
                content = Path(root, name).read_bytes()
                self.assertNotIn(SECRET.encode(), content, os.path.join(root, name))
                self.assertNotIn(daemon_test.API_KEY.encode(), content, os.path.join(root, name))
        for output in outputs:
            self.assertNotIn(SECRET, output)
        self.assertEqual(sorted(os.listdir(self.secret)),
                         ["R-1_20240305-140709.json", "alarm.json", "report.pdf"])


class LinkedWhileStoppedTest(SwappedDirectoryTestCase):
    def test_a_directory_linked_while_stopped_is_refused_at_start(self):
        # The PDF directory one level deeper, below a directory of the user's.
        above = os.path.join(self.share, "in")
        self.config["pdf_dir"] = os.path.join(above, "pdf")
        as_nobody(f"mkdir -p '{self.config['pdf_dir']}'")
        lure = self.machine.path("lure")
        os.makedirs(os.path.join(lure, "pdf"), mode=0o700)
        self.root_only(os.path.join(lure, "pdf", "report.pdf"))
        self.start()
        self.assertEqual(self.settle(self.alarm("first.json", "D-1")), ["D-1"])
        self.stop()
        cases = [
            ("the directory itself", "json", self.secret,
             f"{self.json_dir}: is a symbolic link, not followed"),
            ("a directory above it", "in", lure, f"{above} is a symbolic link, not followed"),
        ]
        for case, name, target, refusal in cases:
            with self.subTest(case):
                as_nobody(f"cd '{self.share}' && mv {name} {name}.old && ln -s '{target}' {name}")
                result = self.machine.run("daemon", "--send-missed")
                self.assertExit(result, 1)
                [error] = [line for line in result.stdout_lines if "level=ERROR" in line]
                self.assertIn('msg="Invalid config. Please run \'tavel-connect validate\'."', error)
                self.assertIn(refusal, error)
                self.assertNothingLeaked(result.stdout)
                as_nobody(f"cd '{self.share}' && rm {name} && mv {name}.old {name}")
        self.assertEqual(self.uploads(), ["D-1"])


class LinkedWhileRunningTest(SwappedDirectoryTestCase):
    answer = staticmethod(reject_all)

    def test_a_file_in_its_quiet_period_is_not_read_through_the_link(self):
        self.start()
        # The user's alarm, named as the config file the link will lead to.
        path = self.user_alarm(self.json_dir, "morrik-tavel-connect.json", "USER-1")
        as_nobody(f"cd '{self.share}' && mv json json.old && ln -s /etc json")
        self.wait_for_records(REFUSED_DIR)
        # Named when its quiet period ends, and neither read nor sent.
        [refused] = self.wait_for_records("Watcher: refusing file reached through a symbolic link",
                                          path)
        self.assertIn(" level=ERROR ", refused)
        self.assertIn(f"{self.json_dir} is a symbolic link, not followed", refused)
        result = self.stop()
        self.assertEqual(self.receiver.requests, [])
        self.assertNothingLeaked(result.stdout)

    def test_a_quarantine_linked_while_running_is_written_to_nowhere(self):
        self.start()
        first = self.alarm("first.json", "R-1")
        [copied] = self.wait_for_records("Copied failed file to quarantine", first)
        as_nobody(f"cd '{self.share}' && mv quarantine q.old && ln -s '{self.secret}' quarantine")
        second = self.alarm("second.json", "R-2")
        [refused] = self.wait_for_records("Failed to create quarantine directory", second)
        self.assertIn(f'error="open {self.quarantine}: is a symbolic link, not followed"', refused)
        result = self.stop()
        self.assertEqual(len(os.listdir(os.path.join(self.share, "q.old"))), 1)
        self.assertNothingLeaked(result.stdout)


class CommandsThroughALinkTest(SwappedDirectoryTestCase):
    def test_send_refuses_a_linked_watched_directory(self):
        as_nobody(f"cd '{self.share}' && rmdir json && ln -s '{self.secret}' json")
        self.machine.write_config(self.config)
        result = self.machine.run("send", os.path.join(self.json_dir, "alarm.json"))
        self.assertExit(result, 1)
        self.assertIn(f"{self.json_dir}: is a symbolic link, not followed", result.stdout)
        self.assertEqual(self.receiver.requests, [])
        self.assertNothingLeaked(result.stdout, result.stderr)

    def test_resend_and_health_refuse_a_linked_quarantine(self):
        as_nobody(f"cd '{self.share}' && rmdir quarantine && ln -s '{self.secret}' quarantine")
        self.machine.write_config(self.config)
        result = self.machine.run("resend")
        self.assertExit(result, 1)
        self.assertIn(f"{self.quarantine}: is a symbolic link, not followed", result.stdout)
        health = self.machine.run("health", "--no-connect")
        self.assertIn(f"{self.quarantine}: is a symbolic link, not followed", health.stdout)
        self.assertEqual(self.receiver.requests, [])
        self.assertNothingLeaked(result.stdout, result.stderr, health.stdout)


class MountedOverTest(SwappedDirectoryTestCase):
    """A file system mounted over a directory in the daemon's own view (its
    private mount namespace), and unmounted again."""

    answer = staticmethod(reject_marked)

    def in_view(self, *argv):
        subprocess.run(["nsenter", "-t", str(self.daemon.pid), "-m", "--", *argv], check=True,
                       timeout=harness.DEFAULT_TIMEOUT)

    def dir_records(self, msg, count):
        """Waits for `count` records `msg` about the JSON directory; returns
        them from "level=" on."""
        pattern = re.compile(rf'msg="{re.escape(msg)}" dir={re.escape(self.json_dir)}(\s|$)')
        self.wait_for_records(msg, count=count)
        return [line.split(" ", 1)[1] for line in self.daemon.stdout_so_far().splitlines()
                if pattern.search(line)]

    def test_a_file_system_mounted_over_a_watched_directory_is_watched_until_unmounted(self):
        self.start()
        self.in_view("mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tavel-e2e", self.json_dir)
        # On the new file system before or after it is watched: sent either way.
        on_mount = os.path.join(self.json_dir, "on-the-mount.json")
        with open(self.daemon.view_path(on_mount), "w") as f:
            json.dump({"casenumber": "MNT-1"}, f)
        self.assertEqual(self.dir_records(daemon_test.LOST, 1),
                         [f'level=ERROR msg="{daemon_test.LOST}" dir={self.json_dir} '
                          'reason="mounted over"'])
        self.dir_records(daemon_test.WATCHED_AGAIN, 1)
        self.wait_for_records("Upload finished", on_mount)
        self.in_view("umount", self.json_dir)
        self.assertEqual(self.dir_records(daemon_test.LOST, 2)[1],
                         f'level=ERROR msg="{daemon_test.LOST}" dir={self.json_dir} '
                         "reason=unmounted")
        self.dir_records(daemon_test.WATCHED_AGAIN, 2)
        path = self.alarm("after-unmount.json", "MNT-2")
        self.assertEqual(self.settle(path), ["MNT-1", "MNT-2"])
        self.stop()

    def test_copies_go_to_a_file_system_mounted_over_the_quarantine(self):
        self.start()
        self.in_view("mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tavel-e2e",
                     self.quarantine)
        path = self.alarm("rejected.json", "REJECT-1")
        self.wait_for_records("Copied failed file to quarantine", path)
        self.assertEqual(len(self.records(
            "Quarantine directory changed: copies go to the directory now at its path")), 1)
        self.assertEqual(len(os.listdir(self.daemon.view_path(self.quarantine))), 1)
        self.assertEqual(os.listdir(self.quarantine), [])
        self.stop()


if __name__ == "__main__":
    unittest.main()
