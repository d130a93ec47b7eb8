"""The API key never reaches the daemon's records, whatever carries it there:
a server that echoes the request's headers in its rejection (as they are, or
JSON-escaped), or a redirect that puts the key into a URL which an error
then quotes. The journal is readable by more people than the configuration.

Real executable, real inotify, a loopback server; the fixtures of
daemon_test.
"""

import json
import socket
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import daemon_test

# With a "/", which a JSON encoder may write as "\/".
KEY = "e2e/echoed-key-0123456789"


def closed_port():
    """A loopback port that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class EchoingServer:
    """Answers an alarm by its incident id: "ECHO" gets a 400 that repeats
    the Authorization header, "JSON" a 422 with the headers JSON-escaped
    (slashes as "\\/"), "AWAY" a 307 to a closed port with the key in the
    query; any other a 200."""

    def __init__(self):
        self.requests = []
        self.changed = threading.Condition()
        server = self
        away = f"http://127.0.0.1:{closed_port()}/api?token="

        class Handler(BaseHTTPRequestHandler):
            def do_PUT(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                request = daemon_test.Request("PUT", self.path, dict(self.headers), body,
                                              time.monotonic())
                with server.changed:
                    server.requests.append(request)
                    server.changed.notify_all()
                case = request.incident_id() or ""
                auth = self.headers.get("Authorization", "")
                headers = {}
                if case.startswith("ECHO"):
                    status, text = 400, f"bad request; you sent Authorization: {auth}"
                elif case.startswith("JSON"):
                    status = 422
                    text = json.dumps({"error": "invalid", "headers": {"Authorization": auth}})
                    text = text.replace("/", "\\/")
                elif case.startswith("AWAY"):
                    status, text = 307, ""
                    headers["Location"] = away + auth.removeprefix("Bearer ")
                else:
                    status, text = 200, "ok"
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(text.encode())))
                self.end_headers()
                self.wfile.write(text.encode())

            def log_message(self, *args):
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def close(self):
        self._server.shutdown()
        self._server.server_close()


class KeyMaskingTest(daemon_test.DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.receiver = EchoingServer()
        self.addCleanup(self.receiver.close)
        self.config.update(api_url=self.receiver.url, api_key=KEY)

    def test_no_record_shows_the_key_whatever_brings_it(self):
        self.start()
        echo = self.alarm("echo.json", "ECHO-1")
        escaped = self.alarm("escaped.json", "JSON-1")
        away = self.alarm("away.json", "AWAY-1")
        [rejected] = self.wait_for_records("Server rejected upload, no retry", echo)
        self.assertIn('body="bad request; you sent Authorization: Bearer ********"', rejected)
        [rejected] = self.wait_for_records("Server rejected upload, no retry", escaped)
        self.assertIn('\\"Authorization\\": \\"Bearer ********\\"', rejected)
        [failed] = self.wait_for_records("Upload attempt failed", away)
        self.assertIn("/api?token=******** ", failed.replace('\\"', " "))
        # Every request carried the key itself.
        self.assertTrue(all(r.headers["Authorization"] == f"Bearer {KEY}"
                            for r in self.receiver.requests))
        result = self.stop()
        for text in (KEY, KEY.replace("/", "\\/"), KEY[:12]):
            self.assertNotIn(text, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
