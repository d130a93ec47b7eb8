"""The redelivery timer under a real systemd: it keeps its interval, and a
run against a server that answers nothing ends after the first copy, each
copy named once in the journal at the priority of what became of it."""

import os
import socket
import unittest

import container
from container import RESEND_SERVICE, RESEND_TIMER
from system_case import SystemTestCase

INTERVAL = 5  # seconds: the shortest the test can watch a few times quickly


class TimerTest(SystemTestCase):
    def test_the_timer_keeps_its_interval(self):
        self.install("--resend-every", f"{INTERVAL}s")
        self.assertEqual(self.box.show(RESEND_TIMER, "AccuracyUSec")["AccuracyUSec"], "1s")
        starts = self.box.wait_for(
            lambda: (lambda r: r if len(r) >= 4 else None)(
                [r for r in self.records(unit=RESEND_SERVICE)
                 if r["MESSAGE"].startswith("Starting ")]),
            "four runs of the timer", every=0.5)
        times = [int(r["__MONOTONIC_TIMESTAMP"]) / 1e6 for r in starts]
        gaps = [round(b - a, 3) for a, b in zip(times, times[1:])]
        print(f"\nresend timer every {INTERVAL}s: runs {gaps} s apart")
        # systemd's default accuracy of a minute let such a timer wait up to
        # a minute more; the interval is counted from each run's start.
        for gap in gaps:
            self.assertLess(abs(gap - INTERVAL), 2, gaps)


class SilentServerTest(SystemTestCase):
    def test_a_run_ends_after_the_first_copy_without_an_answer_and_names_the_rest(self):
        # A port on which nothing listens: every attempt fails at once, and
        # the copy waits out the back-off of its five attempts.
        with container.network_of(self.box.pid1):
            probe = socket.socket()
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
            probe.close()
        self.config["api_url"] = f"http://127.0.0.1:{port}"
        os.makedirs(self.box.host(self.quarantine))
        names = [f"Q-{i}_20240305-14070{i}.json" for i in range(3)]
        for i, name in enumerate(names):
            path = self.box.host(f"{self.quarantine}/{name}")
            with open(path, "w") as f:
                f.write(f'{{"casenumber": "Q-{i}"}}')
            os.utime(path, (1_700_000_000 + i, 1_700_000_000 + i))  # oldest first
        self.install("--resend-every", "1h")
        self.box.systemctl("start", RESEND_SERVICE)  # a oneshot: returns when the run ended

        records = self.records(unit=RESEND_SERVICE)
        ours = [r for r in records if "level=" in r["MESSAGE"] or "Done:" in r["MESSAGE"]
                or "left for the next run" in r["MESSAGE"]]
        first, *rest = [f"{self.quarantine}/{n}" for n in names]
        failed = [r for r in ours if 'msg="Failed to resend quarantined file"' in r["MESSAGE"]]
        self.assertEqual(len(failed), 1, [r["MESSAGE"] for r in ours])
        self.assertIn(f"file={first} ", failed[0]["MESSAGE"])
        self.assertEqual(failed[0]["PRIORITY"], 3)
        left = [r for r in ours if 'msg="Quarantined file left for the next run"' in r["MESSAGE"]]
        self.assertEqual([r["PRIORITY"] for r in left], [4, 4])
        for path, record in zip(rest, left):
            self.assertIn(f"file={path} ", record["MESSAGE"])
        # Each copy once: its record, and no console line beside it.
        for path in (first, *rest):
            self.assertEqual(len([r for r in records if f"file={path} " in r["MESSAGE"]]), 1, path)
            self.assertEqual([r for r in records if r["MESSAGE"].startswith(path)], [], path)
        self.assertEqual(sorted(os.listdir(self.box.host(self.quarantine))), names)


if __name__ == "__main__":
    unittest.main()
