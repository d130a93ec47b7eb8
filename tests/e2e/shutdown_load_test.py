"""SIGTERM while well over a thousand upload jobs are under way: some requests
held by the server past any reasonable wait, some jobs backing off after a
reset, some rejected and being copied into the quarantine, most waiting for
their turn. Every job must end with its record, the daemon must exit 0 soon,
and the quarantine must hold only complete copies.

The receiver and the log reader are the soak harness's (tests/soak).
"""

import os
import signal
import sys
import time
import unittest
from collections import Counter, defaultdict
from pathlib import Path

import harness

sys.path.insert(0, str(harness.REPO / "tests" / "soak"))
import alarms  # noqa: E402
import daemon_log  # noqa: E402
from receiver import FaultPlan, Receiver  # noqa: E402

API_KEY = "e2e-key"
JSON_FILES = 1200
PDF_FILES = 300
TRIGGERED = "Debouncer: File event triggered"


class ShutdownUnderLoadTest(harness.TavelTestCase):
    def setUp(self):
        super().setUp()
        plan = FaultPlan({"no_answer": 0.45, "reset_before_answer": 0.45, "status_4xx": 0.1},
                         seed=7)
        self.receiver = Receiver(plan, hold_seconds=120).start()
        self.addCleanup(self.receiver.close)
        self.json_dir = Path(self.machine.path("json"))
        self.pdf_dir = Path(self.machine.path("pdf"))
        self.quarantine = Path(self.machine.path("quarantine"))
        self.json_dir.mkdir()
        self.pdf_dir.mkdir()
        self.machine.write_config({
            "api_key": API_KEY, "api_url": self.receiver.url, "pdf_dir": str(self.pdf_dir),
            "json_dir": str(self.json_dir), "quarantine_dir": str(self.quarantine)})

    def write_files(self):
        factory = alarms.AlarmFactory(7)
        paths = []
        for i in range(JSON_FILES):
            path = self.json_dir / f"alarm-{i:05d}.json"
            path.write_bytes(factory.json_document(i)[0])
            paths.append(str(path))
        for i in range(PDF_FILES):
            path = self.pdf_dir / f"E-{i:05d}_Alarm.pdf"
            path.write_bytes(factory.pdf(i, large=i % 10 == 0))
            paths.append(str(path))
        return paths

    def records(self, text):
        return [daemon_log.parse(line) for line in text.splitlines()]

    def wait_for_jobs(self, daemon, paths):
        """Until every file has been handed to a job, some requests are held,
        some jobs back off and a rejected file has been quarantined."""
        wanted = set(paths)
        while True:
            daemon.wait_for_stdout(f'msg="{TRIGGERED}"')
            seen = {r.get("file") for r in self.records(daemon.stdout_so_far())
                    if r.msg == TRIGGERED}
            if wanted <= seen:
                break
            self.assertTrue(daemon.running())
            time.sleep(0.2)
        self.assertTrue(self.receiver.wait_until(
            lambda rs: sum(r.fault == "no_answer" for r in rs) >= 5, harness.DEFAULT_TIMEOUT))
        daemon.wait_for_stdout(r'msg="Upload attempt failed"')
        daemon.wait_for_stdout(r'msg="Copied failed file to quarantine"')

    def test_every_job_ends_with_its_record_and_the_quarantine_holds_whole_copies(self):
        daemon = self.machine.start("daemon")
        daemon.wait_for_stdout(r'msg="File watcher started"')
        paths = self.write_files()
        self.wait_for_jobs(daemon, paths)

        daemon.send_signal(signal.SIGTERM)
        result = daemon.wait(timeout=10)

        self.assertExit(result, 0)
        records = self.records(result.stdout)
        self.assertEqual(records[-1].msg, "All uploads finished. Exiting.")
        self.assertIn("Shutdown signal received. Gracefully shutting down...",
                      [r.msg for r in records])
        self.assertEveryJobEnded(records, paths)
        self.assertQuarantineComplete(records)

    def assertEveryJobEnded(self, records, paths):
        ends = defaultdict(list)
        for r in records:
            if r.msg in daemon_log.TERMINAL:
                ends[r.get("file")].append(r)
        self.assertEqual({p: len(ends[p]) for p in paths if len(ends[p]) != 1}, {})
        kinds = Counter(daemon_log.TERMINAL[e[0].msg] for e in ends.values())
        self.assertEqual(set(kinds), {"cancelled", "rejected"}, msg=kinds)
        for end in (e[0] for e in ends.values() if e[0].msg.startswith("Upload cancelled")):
            self.assertEqual((end.get("reason"), end.get("status")),
                             ("context canceled", "cancelled"))
        aborted = [r for r in records if r.msg == "Upload attempt failed"
                   and r.get("error", "").endswith("terminated signal received")]
        self.assertTrue(aborted, msg="no request in flight was aborted by the shutdown")

    def assertQuarantineComplete(self, records):
        copies = {r.get("dest"): r.get("file") for r in records
                  if r.msg == "Copied failed file to quarantine"}
        rejected = [r.get("file") for r in records
                    if r.msg == "Server rejected upload, no retry"]
        self.assertEqual(sorted(copies.values()), sorted(rejected))
        self.assertEqual(sorted(os.listdir(self.quarantine)),
                         sorted(os.path.basename(d) for d in copies))
        for dest, source in copies.items():
            self.assertEqual(Path(dest).read_bytes(), Path(source).read_bytes(), msg=dest)


if __name__ == "__main__":
    unittest.main()
