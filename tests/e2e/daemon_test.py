"""The daemon doing its job: real executable, real inotify, real signals, and a
receiver on 127.0.0.1 standing in for the incident API.

Every test runs the daemon in a throwaway view of /etc (harness.Machine) with
watched directories in the machine's scratch folder. Steps whose outcome is
"nothing happens" are closed by a sentinel: an alarm file written once the
step's quiet periods have ended, whose upload proves that the daemon has dealt
with everything before it.
"""

import json
import os
import re
import signal
import threading
import time
import unittest
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import harness

QUIET = 2.0  # the daemon's quiet period per file, in seconds
API_KEY = "e2e-key"
STARTED = r'msg="File watcher started"'
LOST = "Watcher: directory lost, files written there are not seen until it is back"
WATCHED_AGAIN = "Watcher: watching directory again"


@dataclass
class Request:
    method: str
    path: str
    headers: dict
    body: bytes
    at: float  # time.monotonic() when it arrived

    def incident_id(self):
        """incidentId of a JSON upload, or the incidentId field of a PDF upload."""
        if self.path.endswith("/generic"):
            return json.loads(self.body).get("incidentId")
        match = re.search(rb'name="incidentId"\r\n\r\n([^\r]*)\r\n', self.body)
        return match.group(1).decode() if match else None


def accept(request):
    return 200, b"ok"


class Receiver:
    """A loopback HTTP server that records every request and answers it with
    the status and body that `answer(request)` gives (200 by default).
    With `hold` set, it keeps each request waiting for up to a minute before it
    answers, so that a test can catch uploads in flight. With `tls` (an
    ssl.SSLContext for a server), it speaks HTTPS."""

    def __init__(self, answer=accept, tls=None):
        self.requests = []
        self.hold = False
        self.changed = threading.Condition()
        self._release = threading.Event()
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            def do_PUT(self):
                length = int(self.headers.get("Content-Length", 0))
                body = self.rfile.read(length)
                request = Request("PUT", self.path,
                                  {k.lower(): v for k, v in self.headers.items()}, body,
                                  time.monotonic())
                with receiver.changed:
                    receiver.requests.append(request)
                    receiver.changed.notify_all()
                if receiver.hold:
                    receiver._release.wait(60)
                status, text = answer(request)
                try:
                    self.send_response(status)
                    self.end_headers()
                    self.wfile.write(text)
                except OSError:
                    pass  # the daemon gave up on this request

            def log_message(self, *args):
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._scheme = "http"
        if tls is not None:
            self._server.socket = tls.wrap_socket(self._server.socket, server_side=True)
            self._scheme = "https"
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return f"{self._scheme}://127.0.0.1:{self.port}"

    @property
    def port(self):
        return self._server.server_address[1]

    def wait_until(self, predicate, timeout=harness.DEFAULT_TIMEOUT):
        """Waits until predicate(requests) holds; returns a copy of the requests."""
        with self.changed:
            if not self.changed.wait_for(lambda: predicate(self.requests), timeout):
                raise AssertionError(f"receiver: condition not met within {timeout}s; "
                                     f"got {[r.path for r in self.requests]}")
            return list(self.requests)

    def release(self):
        """Answers the requests held so far, and holds no more."""
        self.hold = False
        self._release.set()

    def close(self):
        self._release.set()
        self._server.shutdown()
        self._server.server_close()


class DaemonTestCase(harness.TavelTestCase):
    """A receiver, the directories of a sample configuration and helpers to
    drive a running daemon."""

    def setUp(self):
        super().setUp()
        self.receiver = Receiver()
        self.addCleanup(self.receiver.close)
        self.json_dir = self.machine.path("alarm", "json")
        self.pdf_dir = self.machine.path("alarm", "pdf")
        self.quarantine = self.machine.path("quarantine")
        os.makedirs(self.json_dir)
        os.makedirs(self.pdf_dir)
        self.config = {"api_key": API_KEY, "api_url": self.receiver.url, "pdf_dir": self.pdf_dir,
                       "json_dir": self.json_dir, "quarantine_dir": self.quarantine}
        self.daemon = None
        self._sentinels = 0

    def tearDown(self):
        if self.daemon is not None and self.daemon.running():
            self.daemon.kill()
        super().tearDown()

    # --- the daemon

    def start(self, **overrides):
        self.machine.write_config({**self.config, **overrides})
        self.daemon = self.machine.start("daemon")
        self.daemon.wait_for_stdout(STARTED)
        return self.daemon

    def stop(self, sig=signal.SIGTERM):
        """Sends `sig` and returns the finished run, which must have exited 0."""
        self.daemon.send_signal(sig)
        result = self.daemon.wait()
        self.assertExit(result, 0)
        return result

    def records(self, msg, file=None):
        """The daemon's records so far with message `msg` (and `file`, if given)."""
        out = []
        for line in self.daemon.stdout_so_far().splitlines():
            if f'msg="{msg}"' not in line:
                continue
            if file is not None and not re.search(rf"\bfile={re.escape(file)}(\s|$)", line):
                continue
            out.append(line)
        return out

    def wait_for_records(self, msg, file=None, count=1, timeout=harness.DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while len(self.records(msg, file)) < count:
            if time.monotonic() > deadline or not self.daemon.running():
                self.fail(f"fewer than {count} records {msg!r} for {file}:\n"
                          f"{self.daemon.stdout_so_far()}")
            time.sleep(0.05)
        return self.records(msg, file)

    def wait_for_figures(self, predicate, timeout=harness.DEFAULT_TIMEOUT):
        """Waits until the daemon's published figures (figures.json) satisfy
        `predicate`."""
        deadline = time.monotonic() + timeout
        text = None
        while time.monotonic() < deadline:
            text = self.machine.read_file("/var/lib/tavel-connect/figures.json")
            if text and predicate(json.loads(text)):
                return
            time.sleep(0.05)
        self.fail(f"the figures never came to that: {text}")

    def wait_for_trigger(self, path, count=1):
        """Waits until the quiet period of `path` has ended `count` times."""
        return self.wait_for_records("Debouncer: File event triggered", path, count)

    # --- files

    def alarm(self, name, case, directory=None):
        """Writes an alarm document for incident `case`; returns its path."""
        path = os.path.join(directory or self.json_dir, name)
        with open(path, "w") as f:
            json.dump({"casenumber": case, "caseheadword": "F3 Test"}, f)
        return path

    def pdf(self, name, directory=None):
        path = os.path.join(directory or self.pdf_dir, name)
        with open(path, "wb") as f:
            f.write(b"%PDF-1.4 sample\n")
        return path

    def uploads(self):
        """Incident ids of the requests so far, sentinels left out, in order."""
        return [r.incident_id() for r in self.receiver.requests
                if not (r.incident_id() or "").startswith("SENTINEL")]

    def settle(self, *triggered):
        """Waits until the quiet periods of `triggered` have ended, then until
        a sentinel alarm written after them has been uploaded; returns the
        incident ids uploaded so far (sentinels left out)."""
        for path in triggered:
            self.wait_for_trigger(path)
        self._sentinels += 1
        case = f"SENTINEL-{self._sentinels}"
        sentinel = self.alarm(f"sentinel-{self._sentinels}.json", case)
        self.receiver.wait_until(lambda rs: any(r.incident_id() == case for r in rs))
        # The request has arrived; its answer may still be on the way back,
        # and a signal sent now would abort it.
        self.wait_for_records("Upload finished", sentinel)
        return self.uploads()


class StartupFailureTest(harness.TavelTestCase):
    def start_lines(self):
        result = self.machine.run("daemon")
        self.assertExit(result, 1)
        self.assertRegex(result.stdout_lines[0], r' level=INFO msg="Starting tavel-connect daemon"$')
        return result.stdout_lines

    def test_missing_configuration(self):
        lines = self.start_lines()
        self.assertEqual(len(lines), 2)
        self.assertRegex(lines[1], r'level=ERROR msg="Failed to load config\. Please run '
                                   r"'tavel-connect config'\.\" error=.+/etc/morrik-tavel-connect"
                                   r"\.json")

    def test_invalid_configuration(self):
        self.machine.write_config({"api_key": "", "api_url": "http://127.0.0.1:9",
                                   "pdf_dir": "", "json_dir": self.machine.path("json"),
                                   "quarantine_dir": ""})
        lines = self.start_lines()
        self.assertEqual(len(lines), 2)
        self.assertRegex(lines[1], r'level=ERROR msg="Invalid config\. Please run '
                                   r"'tavel-connect validate'\.\" error=\"invalid configuration: ")


    def test_settings_no_request_can_carry(self):
        self.machine.write_config({"api_key": "k3y\nX-Injected: 1",
                                   "api_url": "http://127.0.0.1:65536", "pdf_dir": "",
                                   "json_dir": self.machine.path("json"), "quarantine_dir": ""})
        lines = self.start_lines()
        self.assertEqual(len(lines), 2)
        self.assertIn(' level=ERROR msg="Invalid config. Please run \'tavel-connect validate\'." '
                      'error="invalid configuration: api_key must not contain control '
                      'characters: a line feed at position 4; api_url is invalid: port 65536 is '
                      'not between 1 and 65535"', lines[1])


class SecondDaemonTest(DaemonTestCase):
    """Two daemons on one machine would send every alarm twice: the second,
    started in the same view as the first (as on a real machine), refuses
    to start, and the first goes on as before."""

    LOCKED_OUT = "Another tavel-connect daemon is running on this machine, not starting"

    def second_daemon(self, *args):
        """Runs a daemon in the first one's view (its mount namespace) to its end."""
        return self.machine.run_command(["nsenter", "-t", str(self.daemon.pid), "-m", "--",
                                         *harness.tavel_command(), "daemon", *args])

    def test_a_second_daemon_refuses_to_start_and_the_first_is_unaffected(self):
        self.start()
        second = self.second_daemon()
        self.assertExit(second, 1)
        self.assertEqual([line.split(" ", 1)[1] for line in second.stdout_lines], [
            'level=INFO msg="Starting tavel-connect daemon"',
            f'level=ERROR msg="{self.LOCKED_OUT}" path=/var/lib/tavel-connect.lock'])
        # Refused before validation write-tested a directory the first watches.
        path = self.alarm("once.json", "O-1")
        self.assertEqual(self.settle(path), ["O-1"])
        self.assertNotIn("write-test", self.daemon.stdout_so_far())
        self.assertEqual(len(self.records("Upload finished", path)), 1)
        self.stop()

    def test_the_lock_goes_with_a_daemon_that_is_killed(self):
        # A view kept by a process of its own, so that both daemons share it.
        keeper = self.machine.start_command(["sh", "-c", "echo ready; exec sleep 600"])
        keeper.wait_for_stdout("^ready$")
        self.machine.write_config(self.config)

        def daemon_in_view():
            daemon = self.machine.start_command(["nsenter", "-t", str(keeper.pid), "-m", "--",
                                                 *harness.tavel_command(), "daemon"])
            daemon.wait_for_stdout(STARTED)
            return daemon

        killed = daemon_in_view()
        killed.kill()
        killed.wait()
        self.daemon = daemon_in_view()  # the lock file is still there
        self.assertEqual(self.records(self.LOCKED_OUT), [])
        self.assertEqual(self.settle(self.alarm("after.json", "A-1")), ["A-1"])
        self.stop()
        keeper.kill()


class UnknownKeyTest(DaemonTestCase):
    def test_each_unknown_key_is_a_warning_at_start(self):
        self.start(pdfdir=self.pdf_dir, comment="x")
        lines = self.daemon.stdout_so_far().splitlines()
        started = next(i for i, line in enumerate(lines) if re.search(STARTED, line))
        self.assertEqual([line.split(" ", 1)[1] for line in lines[1:3]], [
            'level=WARN msg="Unknown configuration key ignored" key=pdfdir did_you_mean=pdf_dir',
            'level=WARN msg="Unknown configuration key ignored" key=comment'])
        self.assertLess(2, started)
        self.stop()


class UploadTest(DaemonTestCase):
    def test_burst_gives_one_upload_a_quiet_period_after_its_last_write(self):
        self.start()
        for i in range(5):
            path = self.alarm("alarm.json", f"B-{i}")
            last = time.monotonic()
            time.sleep(0.3)
        self.assertEqual(self.settle(path), ["B-4"])
        request = self.receiver.requests[0]
        self.assertGreaterEqual(request.at - last, QUIET)
        self.assertEqual(request.path, "/api/incident/generic")
        self.assertEqual(request.headers["authorization"], f"Bearer {API_KEY}")
        self.assertEqual(request.headers["content-type"], "application/json")
        self.assertEqual(len(self.records("Debouncer: File event triggered", path)), 1)
        self.assertEqual(len(self.records("Upload finished", path)), 1)

    def test_pdf_goes_to_its_own_endpoint_as_multipart(self):
        self.start()
        path = self.pdf("R7.pdf")
        self.wait_for_trigger(path)
        [request] = self.receiver.wait_until(lambda rs: len(rs) == 1)
        self.assertEqual(request.path, "/api/incident/pdf")
        self.assertTrue(request.headers["content-type"].startswith("multipart/form-data"))
        self.assertEqual(request.incident_id(), "R7")
        self.assertIn(b"%PDF-1.4 sample", request.body)

    def test_file_moved_in_is_uploaded(self):
        self.start()
        outside = self.alarm("moved.json", "M-1", directory=self.machine.path())
        inside = os.path.join(self.json_dir, "moved.json")
        os.rename(outside, inside)
        self.assertEqual(self.settle(inside), ["M-1"])

    def test_rename_within_the_directory_uploads_the_new_name_only(self):
        self.start()
        old = self.alarm("old.json", "N-1")
        self.assertEqual(self.settle(old), ["N-1"])
        new = os.path.join(self.json_dir, "new.json")
        os.rename(old, new)
        self.assertEqual(self.settle(new), ["N-1", "N-1"])
        self.alarm("old.json", "N-1")  # the old name still knows this content
        self.wait_for_trigger(old, count=2)
        self.assertEqual(self.settle(), ["N-1", "N-1"])

    def test_files_present_at_start_wait_until_rewritten(self):
        before = self.alarm("early.json", "P-1")
        self.start()
        self.assertEqual(self.settle(), [])
        self.alarm("early.json", "P-1")
        self.assertEqual(self.settle(before), ["P-1"])

    def test_unchanged_content_is_not_uploaded_again(self):
        self.start()
        path = self.alarm("same.json", "U-1")
        self.assertEqual(self.settle(path), ["U-1"])
        self.alarm("same.json", "U-1")
        self.wait_for_trigger(path, count=2)
        self.assertEqual(self.settle(), ["U-1"])
        self.alarm("same.json", "U-2")
        self.wait_for_trigger(path, count=3)
        self.assertEqual(self.settle(), ["U-1", "U-2"])

    def test_delete_then_rewrite_uploads_again_but_away_and_back_does_not(self):
        self.start()
        path = self.alarm("d.json", "D-1")
        self.assertEqual(self.settle(path), ["D-1"])
        os.remove(path)
        self.alarm("d.json", "D-1")
        self.wait_for_trigger(path, count=2)
        self.assertEqual(self.settle(), ["D-1", "D-1"])
        away = self.machine.path("d.json")
        os.rename(path, away)
        os.rename(away, path)
        self.wait_for_trigger(path, count=3)
        self.assertEqual(self.settle(), ["D-1", "D-1"])

    def test_extension_filter_after_the_quiet_period(self):
        self.start()
        upper = self.alarm("LOUD.JSON", "X-1")
        ignored = [self.alarm("draft.json.tmp", "X-2"), self.alarm("noext", "X-3"),
                   self.pdf("stray.pdf", directory=self.json_dir),
                   self.alarm("wrong.json", "X-4", directory=self.pdf_dir)]
        self.assertEqual(self.settle(upper, *ignored), ["X-1"])
        for path in ignored:  # every entry is debounced, then dropped
            self.assertEqual(len(self.records("Debouncer: File event triggered", path)), 1)

    def test_subdirectories_are_not_watched(self):
        self.start()
        sub = os.path.join(self.json_dir, "sub")
        os.mkdir(sub)
        deep = self.alarm("deep.json", "S-1", directory=sub)
        self.assertEqual(self.settle(sub), [])
        self.assertEqual(self.records("Debouncer: File event triggered", deep), [])

    def test_directory_named_like_an_alarm_is_hashed_and_fails(self):
        self.start()
        odd = os.path.join(self.json_dir, "odd.json")
        os.mkdir(odd)
        [warn] = self.wait_for_records("HashCache: failed to hash file, assuming changed", odd)
        self.assertIn(f'error="read {odd}: is a directory"', warn)
        self.wait_for_records("Upload attempt failed", odd)
        result = self.stop()
        self.assertRegex(result.stdout, r'msg="Upload cancelled(?: during backoff)?" file=' +
                         re.escape(odd))

    def test_jobs_waiting_out_their_back_off_do_not_hold_back_new_alarms(self):
        # More failing jobs than uploads may run at once; each fails its
        # first attempt at once and then waits a second or more.
        self.start()
        broken = []
        for i in range(40):
            path = os.path.join(self.json_dir, f"broken-{i:02}.json")
            with open(path, "w") as f:
                f.write("{not json")
            broken.append(path)
        for path in broken:
            self.wait_for_records("Upload attempt failed", path)
        self.assertEqual(self.settle(), [])
        result = self.stop()
        self.assertNotIn("Failed to upload file after multiple retries", result.stdout)
        self.assertEqual(result.stdout.count('msg="Upload cancelled during backoff"'), 40)

    def test_attribute_changes_upload_nothing(self):
        self.start()
        path = self.alarm("attr.json", "A-1")
        self.assertEqual(self.settle(path), ["A-1"])
        os.chmod(path, 0o600)
        os.utime(path, (1_000_000_000, 1_000_000_000))
        self.assertEqual(self.settle(), ["A-1"])
        self.assertEqual(len(self.records("Debouncer: File event triggered", path)), 1)

    def test_removed_watched_directory_leaves_the_other_working(self):
        self.start()
        os.rmdir(self.pdf_dir)
        self.assertEqual(self.settle(), [])
        os.mkdir(self.pdf_dir)  # watched again
        late = self.pdf("late.pdf")
        path = self.alarm("still.json", "W-1")
        self.wait_for_records("Upload finished", late)
        self.assertEqual(sorted(self.settle(path)), ["W-1", "late"])
        self.assertEqual([line.split(" ", 1)[1] for line in self.daemon.stdout_so_far().splitlines()
                          if "level=ERROR" in line or "level=WARN" in line],
                         [f'level=ERROR msg="{LOST}" dir={self.pdf_dir} reason=deleted'])
        self.stop()

    def test_a_file_waiting_for_a_slot_never_sends_older_content_after_newer(self):
        # 32 held requests take every upload slot. The path's first version
        # ends its quiet period and waits for a slot, then its second does.
        # Both jobs begin only once the second was taken on, so whichever
        # request the server gets last, it carries the second version.
        self.start()
        self.receiver.hold = True
        for i in range(32):
            self.alarm(f"held-{i:02}.json", f"H-{i}")
        # Sixteen reach the server, one a connection; the other sixteen
        # hold their slots while they wait for one.
        self.receiver.wait_until(lambda rs: len(rs) == 16)
        self.wait_for_figures(lambda f: f["owed"]["request"] == 32)
        path = self.alarm("versions.json", "V-1")
        self.wait_for_trigger(path)
        self.alarm("versions.json", "V-2")
        self.wait_for_trigger(path, count=2)
        time.sleep(0.5)  # the trigger record comes just before the content check
        self.receiver.release()
        self.wait_for_records("Upload finished", path, count=2)
        self.assertEqual([i for i in self.uploads() if i.startswith("V-")], ["V-2", "V-2"])

    def test_symbolic_links_are_refused(self):
        secret = self.machine.path("secret.json")
        with open(secret, "w") as f:
            json.dump({"casenumber": "LEAK-1", "caseheadword": "secret"}, f)
        self.start()
        link = os.path.join(self.json_dir, "link.json")
        os.symlink(secret, link)
        pdf_link = os.path.join(self.pdf_dir, "link.pdf")
        os.symlink(secret, pdf_link)
        self.assertEqual(self.settle(link, pdf_link), [])
        for path in (link, pdf_link):
            [refused] = self.records("Watcher: refusing file reached through a symbolic link",
                                     path)
            self.assertIn("level=ERROR", refused)
            self.assertIn("is a symbolic link, not followed", refused)
        self.assertFalse(any(b"LEAK" in r.body or b"secret" in r.body
                             for r in self.receiver.requests))
        self.assertFalse(os.path.exists(self.quarantine) and os.listdir(self.quarantine))

    def test_trailing_separator_is_cleaned_and_pdf_dir_optional(self):
        self.start(json_dir=self.json_dir + "//", pdf_dir="")
        [started] = self.records("File watcher started")
        self.assertTrue(started.endswith(f'msg="File watcher started" dir={self.json_dir}'))
        path = self.alarm("clean.json", "C-1")
        self.pdf("nowhere.pdf")
        self.assertEqual(self.settle(path), ["C-1"])


class WatchedAgainTest(DaemonTestCase):
    """A watched directory that is removed, moved away or replaced is named in
    an ERROR record at once, and watched again as soon as a directory (never a
    symbolic link) is back at its path; what was created there meanwhile is
    sent like a file moved in."""

    REFUSED = "Watcher: refusing directory replaced by a symbolic link"

    def dir_records(self, msg, directory, count=1):
        """Waits until `count` records `msg` name `directory`; returns them
        without their time."""
        pattern = re.compile(rf'msg="{re.escape(msg)}" dir={re.escape(directory)}(\s|$)')
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while True:
            found = [line.split(" ", 1)[1] for line in self.daemon.stdout_so_far().splitlines()
                     if pattern.search(line)]
            if len(found) >= count:
                return found
            if time.monotonic() > deadline or not self.daemon.running():
                self.fail(f"fewer than {count} records {msg!r} for {directory}:\n"
                          f"{self.daemon.stdout_so_far()}")
            time.sleep(0.05)

    def test_removed_and_made_again(self):
        self.start()
        os.rmdir(self.json_dir)
        self.assertEqual(self.dir_records(LOST, self.json_dir),
                         [f'level=ERROR msg="{LOST}" dir={self.json_dir} reason=deleted'])
        os.mkdir(self.json_dir)
        self.assertEqual(self.dir_records(WATCHED_AGAIN, self.json_dir),
                         [f'level=INFO msg="{WATCHED_AGAIN}" dir={self.json_dir}'])
        path = self.alarm("back.json", "B-1")
        self.assertEqual(self.settle(path), ["B-1"])

    def test_moved_away_and_back(self):
        self.start()
        away = self.machine.path("alarm", "json-away")
        os.rename(self.json_dir, away)
        self.assertEqual(self.dir_records(LOST, self.json_dir),
                         [f'level=ERROR msg="{LOST}" dir={self.json_dir} reason="moved away"'])
        self.alarm("while-away.json", "A-1", directory=away)
        os.rename(away, self.json_dir)
        self.dir_records(WATCHED_AGAIN, self.json_dir)
        self.wait_for_records("Upload finished", os.path.join(self.json_dir, "while-away.json"))
        path = self.alarm("back.json", "A-2")
        self.assertEqual(self.settle(path), ["A-1", "A-2"])

    def test_a_directory_that_flaps_sends_each_of_its_files_once(self):
        # Away and back, then away again within the quiet period of the
        # entries handed on at its return, and back: those quiet periods end
        # on files that cannot be read, which are not taken as new content.
        self.start()
        paths = [self.alarm(f"flap-{i:02}.json", f"FLAP-{i}") for i in range(20)]
        cases = sorted(f"FLAP-{i}" for i in range(20))
        self.assertEqual(sorted(self.settle(*paths)), cases)
        away = self.machine.path("alarm", "json-away")
        os.rename(self.json_dir, away)
        self.dir_records(LOST, self.json_dir)
        os.rename(away, self.json_dir)
        self.dir_records(WATCHED_AGAIN, self.json_dir)
        os.rename(self.json_dir, away)
        self.dir_records(LOST, self.json_dir, count=2)
        for path in paths:
            self.wait_for_records("HashCache: failed to hash file, assuming changed", path)
        os.rename(away, self.json_dir)
        self.dir_records(WATCHED_AGAIN, self.json_dir, count=2)
        for path in paths:
            self.wait_for_records("Upload skipped: content unchanged", path)
        self.assertEqual(sorted(self.settle()), cases)

    def test_replaced_by_a_link_is_refused_until_a_directory_is_back(self):
        elsewhere = self.machine.path("elsewhere")
        os.makedirs(elsewhere)
        self.alarm("there-before.json", "LEAK-1", directory=elsewhere)
        self.start()
        os.rmdir(self.json_dir)
        self.dir_records(LOST, self.json_dir)
        os.symlink(elsewhere, self.json_dir)
        [refused] = self.dir_records(self.REFUSED, self.json_dir)
        self.assertEqual(refused, f'level=ERROR msg="{self.REFUSED}" dir={self.json_dir} '
                                  f'error="stat {self.json_dir}: is a symbolic link, not followed"')
        self.alarm("written-through.json", "LEAK-2", directory=elsewhere)
        # Its quiet period spans more than one look at the link.
        proof = self.pdf("proof.pdf")
        self.wait_for_records("Upload finished", proof)
        self.assertEqual(len(self.dir_records(self.REFUSED, self.json_dir)), 1)
        os.unlink(self.json_dir)
        os.mkdir(self.json_dir)
        self.dir_records(WATCHED_AGAIN, self.json_dir)
        path = self.alarm("back.json", "L-1")
        self.assertEqual(self.settle(path), ["proof", "L-1"])


class ShutdownTest(DaemonTestCase):
    SHUTDOWN = "Shutdown signal received. Gracefully shutting down..."
    FINISHED = "All uploads finished. Exiting."

    def assertEndsWithShutdown(self, result, idle=True):
        """The shutdown record, then (unless idle, the records of the uploads
        it ends) the last record."""
        lines = result.stdout_lines
        shutdown = [i for i, line in enumerate(lines) if f'msg="{self.SHUTDOWN}"' in line]
        self.assertEqual(len(shutdown), 1, msg=str(result))
        if idle:
            self.assertEqual(shutdown[0], len(lines) - 2, msg=str(result))
        self.assertRegex(lines[-1], f' level=INFO msg="{re.escape(self.FINISHED)}"$')

    def test_sigterm_when_idle(self):
        self.start()
        self.assertEndsWithShutdown(self.stop(signal.SIGTERM))

    def test_sigint_when_idle(self):
        self.start()
        self.assertEndsWithShutdown(self.stop(signal.SIGINT))

    def test_every_thread_blocks_termination_signals_while_running(self):
        # They are read from a signalfd; a thread that did not block them
        # could take one with its default action and end the process.
        self.start()
        self.assertEqual(self.settle(self.alarm("threads.json", "T-1")), ["T-1"])
        pid = self.daemon.pid
        tasks = os.listdir(f"/proc/{pid}/task")
        self.assertGreater(len(tasks), 1)
        for task in tasks:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                [blocked] = re.findall(r"^SigBlk:\s*([0-9a-f]+)$", f.read(), re.M)
            mask = int(blocked, 16)
            self.assertEqual([bool(mask & (1 << (sig - 1))) for sig in (signal.SIGINT, signal.SIGTERM)],
                             [True, True], msg=f"thread {task}")
        self.assertEndsWithShutdown(self.stop(signal.SIGTERM), idle=False)

    def test_pending_quiet_period_is_dropped_and_named(self):
        # Without a state: with one the file is owed and sent at the next
        # start instead (state_test).
        self.machine.run_command(["sh", "-c", "echo not a directory > /var/lib/tavel-connect"])
        self.start()
        path = self.alarm("pending.json", "Q-1")
        time.sleep(0.5)
        lines = self.stop().stdout_lines
        self.assertIn(f'msg="{self.SHUTDOWN}"', lines[-3])
        self.assertRegex(lines[-2], r' level=WARN msg="File not sent: shutdown during its quiet '
                                    rf'period" file={re.escape(path)}$')
        self.assertRegex(lines[-1], f' level=INFO msg="{re.escape(self.FINISHED)}"$')
        self.assertEqual(self.receiver.requests, [])

    def test_sigterm_during_an_upload_aborts_it_without_quarantine(self):
        self.receiver.hold = True
        self.start()
        path = self.alarm("slow.json", "L-1")
        self.receiver.wait_until(lambda rs: len(rs) == 1)
        result = self.stop()
        self.assertEndsWithShutdown(result, idle=False)
        [failed] = self.records("Upload attempt failed", path)
        self.assertRegex(failed, r'attempt=1 error=".*terminated signal received"$')
        [cancelled] = self.records("Upload cancelled during backoff", path)
        self.assertTrue(cancelled.endswith(f'file={path} reason="context canceled" '
                                           "status=cancelled"))
        self.assertFalse(os.path.exists(self.quarantine) and os.listdir(self.quarantine))

    def test_hangup_quit_and_a_cpu_limit_shut_down_gracefully_with_a_record(self):
        for sig in (signal.SIGHUP, signal.SIGQUIT, signal.SIGXCPU):
            with self.subTest(signal=sig.name):
                self.start()
                result = self.stop(sig)
                self.assertEndsWithShutdown(result, idle=False)
                lines = result.stdout_lines
                self.assertRegex(lines[-3], r' level=INFO msg="Shutdown requested by signal" '
                                            f"signal={sig.name}$")
                self.assertIn(f'msg="{self.SHUTDOWN}"', lines[-2])

    def test_signals_without_meaning_are_ignored_with_a_record(self):
        self.start()
        for sig in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGPIPE,
                    signal.SIGXFSZ):
            self.daemon.send_signal(sig)
        self.wait_for_records("Signal ignored", count=3)
        path = self.alarm("after-signals.json", "S-1")
        self.assertEqual(self.settle(path), ["S-1"])
        result = self.stop()
        self.assertEqual([line.split(" ", 1)[1] for line in result.stdout_lines
                          if "level=WARN" in line or "level=ERROR" in line],
                         ['level=WARN msg="Signal ignored" signal=SIGUSR1',
                          'level=WARN msg="Signal ignored" signal=SIGUSR2',
                          'level=WARN msg="Signal ignored" signal=SIGALRM'])

    def test_second_signal_ends_the_process_at_once(self):
        self.start()
        # Hashing a terabyte of holes keeps a handler call under way, and so
        # the shutdown waiting for it, far longer than this test runs.
        big = os.path.join(self.json_dir, "huge.json")
        with open(big, "wb") as f:
            f.truncate(1 << 40)
        self.wait_for_trigger(big)
        self.daemon.send_signal(signal.SIGTERM)
        self.daemon.wait_for_stdout(re.escape(self.SHUTDOWN))
        # A signal that lands before the capture has quite ended is still
        # swallowed; the next one must end the process.
        for _ in range(20):
            self.daemon.send_signal(signal.SIGTERM)
            time.sleep(0.5)
            if not self.daemon.running():
                break
        result = self.daemon.wait()
        self.assertEqual(result.returncode, -signal.SIGTERM, msg=str(result))
        self.assertNotIn(self.FINISHED, result.stdout)


if __name__ == "__main__":
    unittest.main()
