"""`tavel-connect health` after real work of a real daemon: the check's first
line and exit status in the monitoring-plugins convention, the Prometheus
figures read with Prometheus's own text parser, and the figures file the
daemon keeps in /var/lib/tavel-connect (a throwaway view per test).
systemctl is a stand-in whose `show` prints what the test says."""

import json
import os
import socket
import stat
import sys
import time
import unittest

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # an interpreter of its own beside Debian's, which has the package
    sys.path.append("/usr/lib/python3/dist-packages")
    from prometheus_client.parser import text_string_to_metric_families

import harness
from daemon_test import DaemonTestCase, Receiver

FIGURES = "/var/lib/tavel-connect/figures.json"

# Records its arguments; `show` prints the file "show" when there is one.
SYSTEMCTL = """#!/bin/sh
d='{dir}'
{{ printf '%s\\n' systemctl "$@"; echo --end--; }} >> "$d/calls"
[ "$1" = show ] && [ -f "$d/show" ] && cat "$d/show"
exit 0
"""

RUNNING = "LoadState=loaded\nActiveState=active\nSubState=running\nStateChangeTimestamp=@{at}\n"
STOPPED = "LoadState=loaded\nActiveState=inactive\nSubState=dead\nStateChangeTimestamp=@{at}\n"


def rejecting(case):
    """A receiver's answer: 422 for incident `case`, 200 for the others."""
    def answer(request):
        return (422, b"invalid incident") if request.incident_id() == case else (200, b"ok")
    return answer


def metrics(text):
    """{(name, labels as a sorted tuple): value} and {family: type} of an exposition."""
    values, types = {}, {}
    for family in text_string_to_metric_families(text):
        types[family.name] = family.type
        for sample in family.samples:
            values[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return values, types


class HealthTestCase(DaemonTestCase):
    def setUp(self):
        super().setUp()
        fakes = self.machine.path("fakes")
        os.makedirs(fakes)
        with open(os.path.join(fakes, "systemctl"), "w") as f:
            f.write(SYSTEMCTL.format(dir=fakes))
        os.chmod(os.path.join(fakes, "systemctl"), 0o755)
        self.fakes = fakes
        self.env = {"PATH": f"{fakes}:{os.environ.get('PATH', '/usr/bin:/bin')}"}
        self.service(RUNNING)

    def service(self, show):
        with open(os.path.join(self.fakes, "show"), "w") as f:
            f.write(show.format(at=int(time.time()) - 600))

    def health(self, *args):
        return self.machine.run("health", *args, env=self.env)

    def figures(self):
        data = self.machine.read_file(FIGURES)
        return json.loads(data) if data else None

    def wait_for_figures(self, predicate):
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while not (self.figures() and predicate(self.figures())):
            if time.monotonic() > deadline:
                self.fail(f"figures never showed it: {self.figures()}")
            time.sleep(0.1)
        return self.figures()

    def delivered(self, kind):
        return lambda f: f[kind]["delivered"]


class HealthVerdictTest(HealthTestCase):
    def test_deliveries_a_rejection_and_a_quarantine_copy_give_a_warning_in_both_formats(self):
        self.receiver.close()
        self.receiver = Receiver(answer=rejecting("E-BAD"))
        self.config["api_url"] = self.receiver.url
        self.start()
        self.alarm("a.json", "E-1")
        self.alarm("b.json", "E-2")
        self.pdf("E-3.pdf")
        self.wait_for_figures(lambda f: f["json"]["delivered"] == 2 and f["pdf"]["delivered"] == 1)
        self.alarm("bad.json", "E-BAD")
        self.wait_for_figures(lambda f: f["json"]["rejected"] == 1)

        result = self.health()
        self.assertExit(result, 1)
        first = result.stdout_lines[0]
        self.assertTrue(first.startswith(
            "TAVEL-CONNECT WARNING - 1 copy in the quarantine, last upload failed | "
            "quarantine=1;0; owed=0 missed=0;0; delivered=3c failed=1c age_last_delivery="), first)
        self.assertIn("Last failure:", result.stdout)
        self.assertIn("bad.json: HTTP 422", result.stdout)
        self.assertIn("Since start:    3 delivered, 1 rejected, 0 quarantined after retries",
                      result.stdout)

        prom = self.health("--prometheus")
        self.assertExit(prom, 0)
        values, types = metrics(prom.stdout)
        self.assertEqual(types["tavel_connect_files_delivered"], "counter")
        self.assertEqual(types["tavel_connect_last_delivery_timestamp_seconds"], "gauge")
        expected = {
            ("tavel_connect_health_status", ()): 1,
            ("tavel_connect_service_running", ()): 1,
            ("tavel_connect_config_valid", ()): 1,
            ("tavel_connect_server_reachable", ()): 1,
            ("tavel_connect_files_delivered_total", (("kind", "json"),)): 2,
            ("tavel_connect_files_delivered_total", (("kind", "pdf"),)): 1,
            ("tavel_connect_files_rejected_total", (("kind", "json"),)): 1,
            ("tavel_connect_files_exhausted_total", (("kind", "json"),)): 0,
            ("tavel_connect_files_owed", (("stage", "backoff"),)): 0,
            ("tavel_connect_files_missed", ()): 0,
            ("tavel_connect_quarantine_files", ()): 1,
        }
        self.assertEqual({k: values.get(k) for k in expected}, expected)
        self.assertAlmostEqual(values[("tavel_connect_last_delivery_timestamp_seconds", ())],
                               time.time(), delta=60)

        out = self.machine.path("tavel.prom")
        self.assertExit(self.health("--prometheus", "--output", out), 0)
        with open(out) as f:
            self.assertEqual(metrics(f.read())[0][("tavel_connect_quarantine_files", ())], 1)
        self.assertEqual([n for n in os.listdir(os.path.dirname(out)) if ".tmp" in n], [])

    def test_a_healthy_state_is_ok(self):
        self.start()
        self.alarm("a.json", "E-1")
        self.wait_for_figures(self.delivered("json"))
        result = self.health()
        self.assertExit(result, 0)
        self.assertRegex(result.stdout_lines[0],
                         r"^TAVEL-CONNECT OK - service running, last delivery \d+s ago \| "
                         r"quarantine=0;0; owed=0 missed=0;0; delivered=1c failed=0c "
                         r"age_last_delivery=\d+s connect_time=[0-9.]+s$")
        self.assertRegex(result.stdout, r"\nServer:         127\.0\.0\.1:\d+ reached in \d+ ms\n")

    def test_a_stopped_service_is_critical(self):
        self.start()
        self.stop()
        self.service(STOPPED)
        result = self.health("--no-connect")
        self.assertExit(result, 2)
        self.assertTrue(result.stdout.startswith("TAVEL-CONNECT CRITICAL - service not running"),
                        result.stdout)
        self.assertIn("\nService:        not running (inactive, dead) since ", result.stdout)

    def test_a_server_that_does_not_answer_is_critical_after_the_connection_limit(self):
        # Takes connections into its backlog and never speaks TLS.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        self.start(api_url=f"https://127.0.0.1:{silent.getsockname()[1]}")
        began = time.monotonic()
        result = self.health()
        self.assertLess(time.monotonic() - began, 30)  # a guard: the test's limit is 5 s
        self.assertExit(result, 2)
        self.assertIn("TAVEL-CONNECT CRITICAL - server unreachable", result.stdout_lines[0])
        self.assertRegex(result.stdout, r"\nServer:         127\.0\.0\.1:\d+ unreachable: ")

    def test_a_server_that_refuses_is_critical(self):
        self.start()
        self.receiver.close()
        result = self.health()
        self.assertExit(result, 2)
        self.assertIn("server unreachable", result.stdout_lines[0])

    def test_no_state_is_unknown_with_the_reason(self):
        os.makedirs(self.quarantine)
        self.machine.write_config(self.config)
        result = self.health("--no-connect")
        self.assertExit(result, 3)
        self.assertEqual(result.stdout_lines[0],
                         "TAVEL-CONNECT UNKNOWN - no figures from the daemon: open "
                         f"{FIGURES}: no such file or directory | quarantine=0;0;")

    def test_without_a_service_manager_it_says_so_and_goes_on(self):
        with open(os.path.join(self.fakes, "systemctl"), "w") as f:
            f.write("#!/bin/sh\necho 'System has not been booted with systemd' >&2\nexit 1\n")
        self.start()
        self.alarm("a.json", "E-1")
        self.wait_for_figures(self.delivered("json"))
        result = self.health("--no-connect")
        self.assertExit(result, 0)
        self.assertIn("\nService:        unknown: systemctl show: exit status 1 "
                      "(going on without it)\n", result.stdout)

    def test_the_configuration_check_creates_nothing(self):
        self.machine.write_config({**self.config, "quarantine_dir": self.machine.path("none")})
        result = self.health("--no-connect")
        self.assertExit(result, 2)
        self.assertIn("Configuration is invalid: invalid configuration: quarantine_dir is not "
                      "usable: stat " + self.machine.path("none"), result.stdout)
        self.assertFalse(os.path.exists(self.machine.path("none")))


class HostileFilesTest(HealthTestCase):
    """health run by root from a crontab or a monitoring agent, against what
    should not be there: an --output target that is not a regular file, a
    figures file that is a FIFO, a link or huge, and figures with control
    characters or numbers no daemon writes."""

    STATE = "/var/lib/tavel-connect"

    def put_figures(self, content=None, make=None):
        """Puts `content` (a dict or bytes) at FIGURES in the view, or runs the
        shell command `make` there with $f set to its path."""
        if content is not None:
            source = self.machine.path("figures-to-install")
            with open(source, "wb") as f:
                f.write(content if isinstance(content, bytes) else json.dumps(content).encode())
            make = f'cp {source} "$f"'
        result = self.machine.run_command(
            ["sh", "-c", f'mkdir -p {self.STATE} && f={FIGURES} && {make}'])
        self.assertExit(result, 0)

    def test_an_output_that_is_not_a_regular_file_is_left_alone(self):
        self.machine.write_config(self.config)
        kept = self.machine.path("kept.prom")
        with open(kept, "w") as f:
            f.write("kept\n")
        targets = {"a FIFO": self.machine.path("fifo"),
                   "a character device": self.machine.path("null"),
                   "a directory": self.machine.path("dir"),
                   "a symbolic link": self.machine.path("link.prom")}
        os.mkfifo(targets["a FIFO"])
        os.mknod(targets["a character device"], 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.mkdir(targets["a directory"])
        os.symlink(kept, targets["a symbolic link"])
        before = {path: os.lstat(path) for path in targets.values()}
        for kind, path in targets.items():
            with self.subTest(kind=kind):
                result = self.health("--prometheus", "--output", path)
                self.assertExit(result, 1)
                self.assertEqual(result.stderr_lines, [
                    f"Failed to write the figures: {path} is {kind}, not a regular file; "
                    "it is left as it is"])
                after = os.lstat(path)
                self.assertEqual((after.st_ino, after.st_mode, after.st_rdev),
                                 (before[path].st_ino, before[path].st_mode, before[path].st_rdev))
        with open(kept) as f:
            self.assertEqual(f.read(), "kept\n")
        self.assertEqual(sorted(os.listdir(self.machine.path())),
                         sorted(["alarm", "dir", "fakes", "fifo", "kept.prom", "link.prom", "null"]))

    def test_a_figures_file_that_is_not_a_small_regular_file_is_not_read(self):
        self.machine.write_config(self.config)
        os.makedirs(self.quarantine)
        cases = [
            ("mkfifo \"$f\"", f"read {FIGURES}: not a regular file (a FIFO)"),
            ("ln -s /dev/zero \"$f\"", f"open {FIGURES}: is a symbolic link, not followed"),
            ("head -c 2097152 /dev/zero > \"$f\"", f"read {FIGURES}: larger than 1048576 bytes"),
        ]
        for make, problem in cases:
            with self.subTest(make=make):
                self.put_figures(make=f'rm -f "$f" && {make}')
                result = self.health("--no-connect")
                self.assertExit(result, 3)
                self.assertTrue(result.stdout_lines[0].startswith(
                    f"TAVEL-CONNECT UNKNOWN - no figures from the daemon: {problem} |"),
                    result.stdout_lines[0])

    def test_control_characters_are_escaped_and_absurd_numbers_are_broken_figures(self):
        self.machine.write_config(self.config)
        os.makedirs(self.quarantine)
        now = time.time()
        self.put_figures({"started": now - 60, "updated": now, "pid": 1,
                          "last_delivery": {"at": now - 5,
                                            "file": "/in/a.json\nTAVEL-CONNECT OK - forged"},
                          "last_failure": {"at": now - 9, "file": "/in/\u001b[2Jb.json",
                                           "reason": "HTTP 422\r\nCRITICAL"}})
        result = self.health("--no-connect")
        self.assertExit(result, 0)
        lines = result.stdout_lines
        self.assertEqual([line for line in lines if line.startswith(("TAVEL-CONNECT", "CRITICAL"))],
                         [lines[0]], result.stdout)
        self.assertIn("/in/a.json\\nTAVEL-CONNECT OK - forged\n", result.stdout)
        self.assertIn("/in/\\x1b[2Jb.json: HTTP 422\\r\\nCRITICAL\n", result.stdout)
        self.assertNotIn("\x1b", result.stdout)
        for figures, problem in [({"json": {"delivered": 1e308}}, "json.delivered is not a count"),
                                 ({"started": -1}, "started is not a time"),
                                 ({"last_delivery": {"at": 1e308}}, "last_delivery.at is not a time")]:
            with self.subTest(figures=figures):
                self.put_figures(figures)
                result = self.health("--no-connect")
                self.assertExit(result, 3)
                self.assertTrue(result.stdout_lines[0].startswith(
                    f"TAVEL-CONNECT UNKNOWN - no figures from the daemon: {FIGURES}: figures: "
                    f"{problem} |"), result.stdout_lines[0])


class FiguresFileTest(HealthTestCase):
    def stat(self):
        result = self.machine.run_command(["stat", "-c", "%i %Y %Z", FIGURES])
        return result.stdout.strip()

    def test_the_figures_file_is_not_rewritten_while_the_daemon_is_idle(self):
        self.start()
        self.alarm("a.json", "E-1")
        self.wait_for_figures(self.delivered("json"))
        time.sleep(1.5)  # the write after the last change, at most a second later
        before = self.stat()
        time.sleep(3)
        self.assertEqual(self.stat(), before)
        self.assertTrue(self.daemon.running())

    def test_the_last_delivery_survives_a_restart(self):
        self.start()
        self.alarm("a.json", "E-1")
        before = self.wait_for_figures(self.delivered("json"))
        self.stop()
        self.start()
        after = self.wait_for_figures(lambda f: f["pid"] != before["pid"])
        self.assertEqual(after["last_delivery"], before["last_delivery"])
        self.assertEqual(after["json"]["delivered"], 0)


if __name__ == "__main__":
    unittest.main()
