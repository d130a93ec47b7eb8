"""Restarts around the files an alarm system writes, under a real systemd:
files of other extensions are never sent, a burst written as temporary files
gets no false warning, and alarms that arrive while the daemon starts are
sent and never named as missed; `health` after each."""

import os
import random
import re
import threading
import time
import unittest

from container import UNIT
from system_case import SystemTestCase

MISSED = "File arrived while the daemon was stopped, not sent"


def warnings(records):
    """The daemon's records at WARN or above (syslog priority 4 or less);
    systemd's own lines about the unit are not its."""
    return [r["MESSAGE"] for r in records
            if r["PRIORITY"] <= 4 and r.get("SYSLOG_IDENTIFIER") == "tavel-connect"]


class RestartCase(SystemTestCase):
    def restart(self):
        cursor = self.box.cursor()
        self.assertEqual(self.box.systemctl("restart", UNIT).returncode, 0)
        self.wait_running(after=cursor)

    def sentinel(self, name, case):
        """An alarm written now and delivered: what the daemon did at its
        start is behind it."""
        self.alarm(name, case)
        self.receiver.wait_until(lambda rs: case in [r.incident_id() for r in rs])


class RestartTest(RestartCase):
    def test_a_restart_sends_no_file_of_another_extension(self):
        self.install()
        self.wait_running()
        others = {self.json_dir: ["scan-in-progress.tmp", "alarm.json.part"],
                  self.pdf_dir: ["print.pdf.tmp", "notes.txt"]}
        for directory, names in others.items():
            for name in names:
                with open(self.box.host(f"{directory}/{name}"), "wb") as f:
                    f.write(random.randbytes(512) if name.endswith(".tmp") else b'{"casenumber": "X"}')
        self.restart()  # within their quiet period
        self.sentinel("after.json", "E-AFTER")
        self.assertEqual(self.delivered(), ["E-AFTER"])
        found = warnings(self.records())
        self.assertEqual(found, [], f"{len(found)} warnings")
        health = self.health()
        self.assertEqual(health.returncode, 0, health.stdout)
        self.assertIn("\nOwed now:       0 (quiet period 0,", health.stdout)

    def test_a_restart_during_a_burst_of_temporary_files_renamed_warns_of_nothing(self):
        self.install()
        self.wait_running()
        directory = self.box.host(self.json_dir)
        cases = [f"B-{i}" for i in range(300)]
        for case in cases:
            temporary = os.path.join(directory, f"{case}.json.tmp")
            with open(temporary, "w") as f:
                f.write(f'{{"casenumber": "{case}"}}')
            os.rename(temporary, os.path.join(directory, f"{case}.json"))
        self.restart()  # while they are in their quiet period: each is owed
        self.receiver.wait_until(lambda rs: set(cases) <= {r.incident_id() for r in rs})
        self.sentinel("after.json", "E-AFTER")
        found = warnings(self.records())
        self.assertEqual(found, [], f"{len(found)} warnings, the first: {found[:3]}")
        self.assertEqual(self.health().returncode, 0)


class StartWhileAlarmsArriveTest(RestartCase):
    OLD = 3000
    STARTS = 10

    def test_alarms_written_while_the_daemon_starts_are_sent_and_never_named_missed(self):
        directory = self.box.host(self.json_dir)
        for i in range(self.OLD):
            with open(os.path.join(directory, f"old-{i}.json"), "w") as f:
                f.write(f'{{"casenumber": "OLD-{i}"}}')
        self.install()
        self.wait_running()

        written = []  # (path inside, wall time of the write)
        stop = threading.Event()

        def write():
            i = 0
            while not stop.is_set():
                path = self.alarm(f"new-{i}.json", f"N-{i}")
                written.append((path, time.time()))
                i += 1
                time.sleep(0.02)

        writer = threading.Thread(target=write)
        writer.start()
        try:
            for _ in range(self.STARTS):
                cursor = self.box.cursor()
                self.box.systemctl("restart", UNIT)
                self.wait_running(after=cursor)
        finally:
            stop.set()
            writer.join()
        self.sentinel("after.json", "E-AFTER")
        records = self.records()

        # Files written while a daemon watched: after its "File watcher
        # started" reached the journal and before systemd set out to stop it.
        running, started = [], None
        for r in records:
            if 'msg="File watcher started"' in r["MESSAGE"]:
                started = int(r["__REALTIME_TIMESTAMP"]) / 1e6
            elif r["MESSAGE"].startswith("Stopping ") and started is not None:
                stopped = int(r.get("_SOURCE_REALTIME_TIMESTAMP", r["__REALTIME_TIMESTAMP"])) / 1e6
                running.append((started, stopped))
                started = None
        if started is not None:
            running.append((started, float("inf")))
        named = {m.group(1) for r in records if f'msg="{MISSED}"' in r["MESSAGE"]
                 for m in [re.search(r" file=(\S+)", r["MESSAGE"])] if m}
        while_running = {path for path, at in written
                         if any(a < at < b for a, b in running)}
        self.assertEqual(sorted(named & while_running), [])

        # Every alarm reached the server: those written while no daemon ran
        # are named (and sent here by hand, as the README says).
        delivered = set(self.delivered())
        lost = [path for i, (path, _) in enumerate(written)
                if f"N-{i}" not in delivered and path not in named]
        self.assertEqual(lost, [])
        if named:
            sent = self.box.tavel("send", *sorted(named))
            self.assertEqual(sent.returncode, 0, sent.stdout)
        health = self.health()
        self.assertNotIn("missed at start", health.stdout.splitlines()[0])
        print(f"\n{len(written)} alarms over {self.STARTS} starts with {self.OLD} old files: "
              f"{len(named)} named as missed, none of them written while a daemon watched")


if __name__ == "__main__":
    unittest.main()
