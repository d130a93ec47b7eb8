"""`send` and `send --dry-run` as an operator uses them: files named on the
command line go to a receiver on 127.0.0.1 now, through the real executable,
exactly as the daemon would send them."""

import os
import re
import shutil
import signal
import tempfile
import threading
import unittest
from pathlib import Path

import daemon_test
import harness

API_KEY = daemon_test.API_KEY
TESTDATA = harness.REPO / "src" / "mapping" / "testdata"
EXAMPLE_ALARM = (TESTDATA / "alarm.json").read_bytes()
EXAMPLE_BODY = (TESTDATA / "alarm.body").read_bytes()
PDF = b"%PDF-1.4 sample\n"


class Answers:
    """The receiver's answers, by incident id: a list of (status, body)
    taken in turn (the last one repeats), 200 for ids not listed. An answer
    of None resets the connection without a word, as a server that is down
    or restarting does."""

    def __init__(self):
        self.by_id = {}
        self.lock = threading.Lock()
        self.gate = threading.Event()
        self.gate.set()

    def __call__(self, request):
        self.gate.wait(60)
        with self.lock:
            queue = self.by_id.get(request.incident_id())
            answer = (queue.pop(0) if len(queue) > 1 else queue[0]) if queue else (200, b"ok")
        if answer is None:
            raise ConnectionResetError  # the handler drops the connection
        return answer


class SendTestCase(daemon_test.DaemonTestCase):
    """A receiver whose answers the test sets, a configuration pointing at
    it, and files to send in the machine's scratch folder."""

    def setUp(self):
        super().setUp()
        self.answers = Answers()
        self.receiver = daemon_test.Receiver(self.answers)
        self.receiver._server.handle_error = lambda *args: None  # a reset is on purpose
        self.addCleanup(self.receiver.close)
        self.addCleanup(self.answers.gate.set)
        self.config["api_url"] = self.receiver.url
        self.machine.write_config(self.config)

    def file(self, name, content):
        path = self.machine.path(name)
        Path(path).write_bytes(content.encode() if isinstance(content, str) else content)
        return path

    def send(self, *args):
        result = self.machine.run("send", *args)
        self.assertNotIn(API_KEY, result.stdout + result.stderr)
        return result


class SendTest(SendTestCase):
    def test_alarm_and_pdf_go_out_as_the_daemon_sends_them_and_empty_files_are_skipped(self):
        alarm = self.file("alarm.json", EXAMPLE_ALARM)
        upper = self.file("LOUD.JSON", '{"casenumber": "L-1"}')
        pdf = self.file("E-2024-17_Alarm.pdf", PDF)
        empty = self.file("empty.json", " {} \n")
        result = self.send(alarm, upper, pdf, empty)
        self.assertExit(result, 0)
        self.assertEqual(result.stdout_lines, [
            f"{alarm}: sent (HTTP 200)", f"{upper}: sent (HTTP 200)", f"{pdf}: sent (HTTP 200)",
            f"{empty}: skipped: empty file", "Done: 3 sent, 1 skipped (empty), 0 not sent."])
        json_request, upper_request, pdf_request = self.receiver.requests
        self.assertEqual(json_request.path, "/api/incident/generic")
        self.assertEqual(json_request.body, EXAMPLE_BODY)
        self.assertEqual(json_request.headers["authorization"], f"Bearer {API_KEY}")
        self.assertEqual(json_request.headers["content-type"], "application/json")
        self.assertEqual(upper_request.incident_id(), "L-1")
        self.assertEqual(pdf_request.path, "/api/incident/pdf")
        self.assertEqual(pdf_request.incident_id(), "E 2024 17")
        self.assertIn(b'filename="E-2024-17_Alarm.pdf"\r\nContent-Type: application/octet-stream'
                      b"\r\n\r\n" + PDF + b"\r\n--", pdf_request.body)

    def test_what_cannot_be_sent_is_reported_and_the_rest_still_goes(self):
        notes = self.file("notes.txt", "x")
        directory = self.machine.path("dir.json")
        os.mkdir(directory)
        link = self.machine.path("link.json")
        os.symlink(self.file("target.json", '{"casenumber": "T-1"}'), link)
        missing = self.machine.path("missing.json")
        rejected = self.file("rejected.json", '{"casenumber": "R-1"}')
        self.answers.by_id["R-1"] = [(422, b"incidentId unknown\nsecond line")]
        good = self.file("good.json", '{"casenumber": "G-1"}')
        result = self.send(notes, directory, link, missing, rejected, good)
        self.assertExit(result, 1)
        self.assertEqual(result.stdout_lines, [
            f"{notes}: failed: not a .json or .pdf file",
            f"{directory}: failed: is a directory",
            f"{link}: failed: stat {link}: is a symbolic link, not followed",
            f"{missing}: failed: stat {missing}: no such file or directory",
            f"{rejected}: failed: the server answered HTTP 422: incidentId unknown",
            f"{good}: sent (HTTP 200)",
            f"Done: 1 sent, 0 skipped (empty), 5 not sent: {notes}, {directory}, {link}, "
            f"{missing}, {rejected}."])
        self.assertEqual([r.incident_id() for r in self.receiver.requests], ["R-1", "G-1"])
        self.assertFalse(os.path.exists(self.quarantine) and os.listdir(self.quarantine))
        self.assertEqual(Path(rejected).read_text(), '{"casenumber": "R-1"}')

    def test_the_key_stays_hidden_when_the_server_echoes_it(self):
        echoed = self.file("echo.json", '{"casenumber": "ECHO-1"}')
        self.answers.by_id["ECHO-1"] = [(401, f"token Bearer {API_KEY} refused".encode())]
        result = self.send(echoed)  # checks that the key appears nowhere
        self.assertExit(result, 1)
        self.assertEqual(result.stdout_lines[0],
                         f"{echoed}: failed: the server answered HTTP 401: token Bearer ******** "
                         "refused")

    def test_a_server_down_for_two_attempts_gets_the_file_on_the_third(self):
        alarm = self.file("alarm.json", EXAMPLE_ALARM)
        self.answers.by_id["F0815 2024-05-17"] = [None, None, (201, b"created")]
        result = self.send(alarm)
        self.assertExit(result, 0)
        self.assertEqual(result.stdout_lines, [f"{alarm}: sent (HTTP 201)",
                                               "Done: 1 sent, 0 skipped (empty), 0 not sent."])
        self.assertEqual([r.body for r in self.receiver.requests], [EXAMPLE_BODY] * 3)
        first, second, third = (r.at for r in self.receiver.requests)
        self.assertGreaterEqual(second - first, 1.0)  # the back-off: 1 s, then 2 s
        self.assertGreaterEqual(third - second, 2.0)

    def test_sigint_aborts_the_request_and_names_the_files_not_sent(self):
        self.answers.gate.clear()
        first, second = self.file("a.json", '{"casenumber": "A"}'), self.file("b.pdf", PDF)
        process = self.machine.start("send", first, second)
        self.receiver.wait_until(lambda rs: len(rs) == 1)
        process.send_signal(signal.SIGINT)
        result = process.wait(timeout=10)
        self.assertExit(result, 1)
        self.assertEqual(result.stdout_lines, [
            f"{first}: not sent: interrupted", f"{second}: not sent: interrupted",
            f"Interrupted: 0 sent, 0 skipped (empty), 2 not sent: {first}, {second}."])
        self.assertEqual(len(self.receiver.requests), 1)

    def test_an_alarm_no_request_can_be_made_of_fails_at_once_with_its_reason(self):
        cases = [("broken.json", "{not json"), ("list.json", "[1, 2]"),
                 ("deep.json", "[" * 20000 + "]" * 20000)]
        paths = [self.file(name, content) for name, content in cases]
        good = self.file("good.json", '{"casenumber": "G-1"}')
        result = self.send(*paths, good)
        self.assertExit(result, 1)
        for (name, _), path, line in zip(cases, paths, result.stdout_lines):
            with self.subTest(name=name):
                self.assertTrue(line.startswith(f"{path}: failed: invalid JSON in {name}: "), line)
        self.assertEqual(result.stdout_lines[3:], [
            f"{good}: sent (HTTP 200)",
            f"Done: 1 sent, 0 skipped (empty), 3 not sent: {', '.join(paths)}."])
        self.assertEqual([r.incident_id() for r in self.receiver.requests], ["G-1"])

    def test_configuration_is_checked_as_the_daemon_checks_it(self):
        alarm = self.file("alarm.json", EXAMPLE_ALARM)
        self.machine.remove_config()
        result = self.send(alarm)
        self.assertExit(result, 1)
        self.assertEqual(result.stdout_lines, [
            "Failed to load configuration: open /etc/morrik-tavel-connect.json: "
            "no such file or directory"])
        self.machine.write_config({**self.config, "api_key": ""})
        result = self.send(alarm)
        self.assertExit(result, 1)
        self.assertEqual(result.stdout_lines, [
            "Configuration is invalid: invalid configuration: api_key must not be empty"])
        self.assertEqual(self.receiver.requests, [])

    def test_without_files_is_a_usage_error(self):
        result = self.send()
        self.assertExit(result, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr_lines, ["Error: send needs at least one FILE",
                                               "Run 'tavel-connect send --help' for usage."])


class SendAtATerminalTest(SendTestCase):
    """send as a person runs it, its output on a terminal: each back-off wait
    shows on one line, and Ctrl-C or SIGTERM, during a wait or during a
    request, end the run with its summary."""

    def test_interrupted_during_a_wait_or_a_request(self):
        stops = [("Ctrl-C", lambda t: t.type("\x03")),
                 ("SIGTERM", lambda t: t.send_signal(signal.SIGTERM))]
        for during in ("wait", "request"):
            for name, stop in stops:
                with self.subTest(during=during, stop=name):
                    first, second = self.file("a.json", '{"casenumber": "A"}'), self.file(
                        "b.pdf", PDF)
                    self.answers.by_id["A"] = [None]  # the server drops every attempt
                    if during == "request":
                        self.answers.by_id.clear()
                        self.answers.gate.clear()  # and now holds the answer
                    before = len(self.receiver.requests)
                    terminal = self.machine.start_in_terminal("send", first, second)
                    if during == "wait":
                        terminal.wait_for_output(r"attempt 1 of 5 failed .*; waiting 1 s")
                    else:
                        self.receiver.wait_until(lambda rs: len(rs) == before + 1)
                    stop(terminal)
                    result = terminal.wait(timeout=10)
                    self.answers.gate.set()
                    self.assertExit(result, 1)
                    self.assertTrue(result.stdout.endswith(
                        f"{first}: not sent: interrupted\r\n"
                        f"{second}: not sent: interrupted\r\n"
                        f"Interrupted: 0 sent, 0 skipped (empty), 2 not sent: {first}, {second}."
                        "\r\n"), result.stdout)
                    self.assertNotIn(API_KEY, result.stdout)

    def test_a_run_that_ends_by_itself_after_waits(self):
        alarm = self.file("alarm.json", EXAMPLE_ALARM)
        self.answers.by_id["F0815 2024-05-17"] = [None, (201, b"created")]
        terminal = self.machine.start_in_terminal("send", alarm)
        result = terminal.wait()
        self.assertExit(result, 0)
        self.assertIn("attempt 1 of 5 failed", result.stdout)
        self.assertTrue(result.stdout.endswith(
            f"\r\033[K{alarm}: sent (HTTP 201)\r\nDone: 1 sent, 0 skipped (empty), 0 not sent.\r\n"),
            result.stdout)


class DryRunTest(SendTestCase):
    def test_the_example_alarm_without_configuration(self):
        self.machine.remove_config()
        alarm = self.file("alarm.json", EXAMPLE_ALARM)
        result = self.send("--dry-run", alarm)
        self.assertExit(result, 0)
        self.assertEqual(result.stdout_bytes, (
            f"{alarm}: would be sent as\n"
            "PUT <api_url not configured>/api/incident/generic\n"
            "Content-Type: application/json\n"
            "Authorization: Bearer ********\n"
            f"Content-Length: {len(EXAMPLE_BODY)}\n\n").encode() + EXAMPLE_BODY +
            b"\n\n1 of 1 files would be sent.\n")

    def test_a_pdf_shows_its_parts_and_the_size_of_its_bytes(self):
        pdf = self.file("E-2024-17_Alarm.pdf", PDF)
        result = self.send("--dry-run", pdf)
        self.assertExit(result, 0)
        summary = "\n1 of 1 files would be sent.\n"
        self.assertTrue(result.stdout.endswith(summary), result.stdout)
        head, body = result.stdout[:-len(summary)].split("\n\n", 1)
        boundary = re.search(r"boundary=([0-9a-f]{60})\n", head).group(1)
        note = f"({len(PDF)} bytes of E-2024-17_Alarm.pdf)"
        self.assertEqual(body, (
            f"--{boundary}\r\n"
            'Content-Disposition: form-data; name="incidentId"\r\n\r\n'
            "E 2024 17\r\n"
            f"--{boundary}\r\n"
            'Content-Disposition: form-data; name="file"; filename="E-2024-17_Alarm.pdf"\r\n'
            "Content-Type: application/octet-stream\r\n\r\n"
            f"{note}\r\n"
            f"--{boundary}--\r\n"))
        self.assertEqual(head.split("\n"), [
            f"{pdf}: would be sent as",
            f"PUT {self.receiver.url}/api/incident/pdf",
            f"Content-Type: multipart/form-data; boundary={boundary}",
            "Authorization: Bearer ********",
            f"Content-Length: {len(body) - len(note) + len(PDF)}"])
        self.assertEqual(self.receiver.requests, [])

    def test_an_ordinary_user_beside_the_root_only_configuration(self):
        # A folder of the user's own that the user can read, as a person
        # trying an alarm system would have.
        folder = tempfile.mkdtemp(prefix="tavel-e2e-user-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, 0o755)
        alarm = os.path.join(folder, "alarm.json")
        Path(alarm).write_bytes(EXAMPLE_ALARM)
        os.chmod(alarm, 0o644)
        result = self.machine.run_command(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
             harness.tavel_bin(), "send", "--dry-run", alarm])
        self.assertExit(result, 0)
        self.assertEqual(result.stdout_lines[:3], [
            "Configuration not used, the URL is shown as not configured: open "
            "/etc/morrik-tavel-connect.json: permission denied",
            f"{alarm}: would be sent as", "PUT <api_url not configured>/api/incident/generic"])
        self.assertEqual(result.stdout_lines[-1], "1 of 1 files would be sent.")
        self.assertEqual(self.machine.file_mode(harness.CONFIG_PATH), 0o600)

    def test_says_what_would_keep_each_file_from_being_sent(self):
        cases = [("broken.json", "{not json", "invalid JSON in broken.json: "),
                 ("list.json", "[1, 2]", "invalid JSON in list.json: "),
                 ("deep.json", "[" * 20000 + "]" * 20000, "invalid JSON in deep.json: "),
                 ("empty.json", "null", "empty file: it would be skipped"),
                 ("empty.pdf", "", "empty file: it would be skipped"),
                 ("notes.txt", "x", "not a .json or .pdf file")]
        paths = [self.file(name, content) for name, content, _ in cases]
        result = self.send("--dry-run", *paths)
        self.assertExit(result, 1)
        for (name, _, why), path, line in zip(cases, paths, result.stdout_lines):
            with self.subTest(name=name):
                self.assertTrue(line.startswith(f"{path}: would not be sent: {why}"), line)
        self.assertEqual(result.stdout_lines[-1], f"0 of {len(cases)} files would be sent.")


if __name__ == "__main__":
    unittest.main()
