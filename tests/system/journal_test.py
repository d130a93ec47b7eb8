"""The daemon's records in the real journal: every record of a 10,000-file
burst is there, each at the priority of its level."""

import os
import unittest

from system_case import SystemTestCase

BURST = 10_000


class BurstTest(SystemTestCase):
    def test_every_record_of_a_burst_of_ten_thousand_files_reaches_the_journal(self):
        self.install()
        self.wait_running()
        # As alarm systems often write: a temporary name, then the real one,
        # so each file has four records (two quiet periods, sent, finished).
        directory = self.box.host(self.json_dir)
        for i in range(BURST):
            temporary = os.path.join(directory, f".E-{i}.json.tmp")
            with open(temporary, "w") as f:
                f.write(f'{{"casenumber": "E-{i}", "caseheadword": "F3 Test"}}')
            os.rename(temporary, os.path.join(directory, f"E-{i}.json"))
        self.receiver.wait_until(lambda rs: len(rs) >= BURST, timeout=600)
        finished = self.box.wait_for(
            lambda: (lambda r: r if len(r) >= BURST else None)(self.records("Upload finished")),
            "every Upload finished record in the journal", timeout=120, every=1)
        self.assertEqual(len(finished), BURST)
        self.assertEqual({r["PRIORITY"] for r in finished}, {6})
        triggered = self.records("Debouncer: File event triggered")
        self.assertEqual(len(triggered), 2 * BURST)
        self.assertEqual(self.records("Log records dropped: the output did not take them"), [])
        suppressed = [r for r in self.box.journal("systemd-journald.service", self.cursor)
                      if "Suppressed" in r["MESSAGE"]]
        self.assertEqual(suppressed, [])
        self.assertEqual(sorted(set(self.delivered())), sorted(f"E-{i}" for i in range(BURST)))


if __name__ == "__main__":
    unittest.main()
