"""A test case that shares one booted container among its tests.

Each test starts from a machine on which tavel-connect is not installed: no
units, no configuration, no state, empty watched directories, a fresh
receiver. Booting once per class keeps the suite within minutes."""

import json
import os
import shutil
import unittest

import container
from container import API_KEY, Container

STARTED = 'msg="File watcher started"'


class SystemTestCase(unittest.TestCase):
    box = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.box = Container()

    @classmethod
    def tearDownClass(cls):
        if cls.box is not None:
            cls.box.close()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        box = self.box
        if box.read(f"/etc/systemd/system/{container.UNIT}") is not None:
            box.tavel("uninstall")
        box.run("rm", "-rf", container.CONFIG_PATH, "/var/lib/tavel-connect")
        box.systemctl("reset-failed")
        for entry in os.listdir(box.share):
            shutil.rmtree(box.share / entry)
        self.json_dir = box.path("alarm", "json")
        self.pdf_dir = box.path("alarm", "pdf")
        self.quarantine = box.path("quarantine")
        for d in (self.json_dir, self.pdf_dir):
            os.makedirs(box.host(d))
        self.receiver = box.receiver()
        self.config = {"api_key": API_KEY, "api_url": self.receiver.url,
                       "pdf_dir": self.pdf_dir, "json_dir": self.json_dir,
                       "quarantine_dir": self.quarantine}
        self.cursor = box.cursor()

    # --- the service

    def install(self, *args, config=True):
        """Writes the configuration (unless config=False) and runs install."""
        if config:
            self.box.write_config(self.config)
        return self.box.tavel("install", *args)

    def wait_running(self, after=None):
        """Waits until the service runs a daemon that watches its directories
        (a "File watcher started" after `after`, or after the test began)."""
        box = self.box
        box.wait_for(lambda: box.active_state() == "active" and
                     box.messages(after=after or self.cursor, msg="File watcher started"),
                     "the daemon watching its directories")
        return box.main_pid()

    def health(self, *args):
        return self.box.tavel("health", "--no-connect", *args)

    # --- files and the journal

    def alarm(self, name, case, directory=None):
        """Writes an alarm document for incident `case` (a path inside)."""
        path = f"{directory or self.json_dir}/{name}"
        with open(self.box.host(path), "w") as f:
            json.dump({"casenumber": case, "caseheadword": "F3 Test"}, f)
        return path

    def records(self, msg=None, file=None, unit=container.UNIT, after=None):
        """The unit's journal records since the test began (dicts with MESSAGE
        and PRIORITY), those with this message (and file) only when given."""
        out = []
        for record in self.box.journal(unit, after or self.cursor):
            line = record["MESSAGE"]
            if msg is not None and f'msg="{msg}"' not in line:
                continue
            if file is not None and f" file={file} " not in line + " ":
                continue
            out.append(record)
        return out

    def wait_for_records(self, msg, count=1, unit=container.UNIT, file=None):
        return self.box.wait_for(
            lambda: (lambda r: r if len(r) >= count else None)(self.records(msg, file, unit)),
            f"{count} records {msg!r}")

    def delivered(self):
        """Incident ids the receiver took, in order."""
        return [r.incident_id() for r in self.receiver.requests]
