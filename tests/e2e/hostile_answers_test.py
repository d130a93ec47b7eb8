"""The daemon against a server whose error answers are hostile: a 500 with a
200 MB body, and a 500 whose gzip body inflates to 4 GiB. Both are made as
they are sent, never held whole by the test. The daemon must keep only the
start of each, name the file in a short ERROR record, quarantine it and go
on delivering.

Real executable, real inotify, real signals, a receiver on 127.0.0.1; the
fixtures of daemon_test. bench/error_answers.py uses the same receiver to
measure the daemon's peak memory on both answers.
"""

import os
import struct
import threading
import time
import unittest
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import daemon_test
import harness

HUGE_LENGTH = 200 * 1024 * 1024
BOMB_INFLATED = 4 * 1024 * 1024 * 1024
RECORDED = 4096  # bytes of a long body shown in the record
KEPT = 256 * 1024  # bytes of an error body kept at most


def huge_body(length=HUGE_LENGTH, chunk=1 << 20):
    """`length` bytes of "e", in pieces."""
    piece = b"e" * chunk
    for _ in range(length // chunk):
        yield piece
    yield b"e" * (length % chunk)


def gzip_bomb(inflated=BOMB_INFLATED, block=8192):
    """A gzip stream of `inflated` bytes of "a" (a multiple of 1 MiB), in
    pieces: deflate blocks each flushed in full, so that every block after
    the first is the same bytes (about 30 for 8 KiB). About 16 MB in all for
    4 GiB. The trailer's checksum is left zero: computing it would take
    longer than the test, and no reader should get that far."""
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = b"a" * block
    yield b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"
    yield deflate.compress(data) + deflate.flush(zlib.Z_FULL_FLUSH)
    again = deflate.compress(data) + deflate.flush(zlib.Z_FULL_FLUSH)
    per_mib = (1 << 20) // block
    yield again * (per_mib - 2)
    mib = again * per_mib
    for _ in range(inflated // (1 << 20) - 1):
        yield mib
    yield deflate.flush()
    yield struct.pack("<II", 0, inflated & 0xFFFFFFFF)


class HostileReceiver:
    """A loopback HTTP server that answers an alarm by its incident id: one
    starting with "HUGE" gets a 500 with HUGE_LENGTH bytes of "e" (announced
    by Content-Length), one starting with "BOMB" a 500 whose gzip body
    inflates to BOMB_INFLATED bytes of "a" (ended by closing the connection),
    any other a 200. `sent` counts the answer bytes the daemon took."""

    def __init__(self):
        self.requests = []
        self.sent = 0
        self.changed = threading.Condition()
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_PUT(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                request = daemon_test.Request("PUT", self.path, dict(self.headers), body,
                                              time.monotonic())
                with receiver.changed:
                    receiver.requests.append(request)
                    receiver.changed.notify_all()
                case = request.incident_id() or ""
                try:
                    if case.startswith("HUGE"):
                        self.answer(500, huge_body(), {"Content-Length": str(HUGE_LENGTH)})
                    elif case.startswith("BOMB"):
                        self.close_connection = True
                        self.answer(500, gzip_bomb(),
                                    {"Content-Encoding": "gzip", "Connection": "close"})
                    else:
                        self.answer(200, [b"ok"], {"Content-Length": "2"})
                except OSError:
                    self.close_connection = True  # the daemon stopped reading

            def answer(self, status, pieces, headers):
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.end_headers()
                for piece in pieces:
                    self.wfile.write(piece)
                    receiver.sent += len(piece)

            def log_message(self, *args):
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def wait_until(self, predicate, timeout=harness.DEFAULT_TIMEOUT):
        with self.changed:
            if not self.changed.wait_for(lambda: predicate(self.requests), timeout):
                raise AssertionError(f"receiver: condition not met within {timeout}s")
            return list(self.requests)

    def close(self):
        self._server.shutdown()
        self._server.server_close()


class HostileAnswerTest(daemon_test.DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.receiver = HostileReceiver()
        self.addCleanup(self.receiver.close)
        self.config["api_url"] = self.receiver.url

    def assertRejectedAndQuarantined(self, path, recorded_body):
        """The ERROR record names the file and shows `recorded_body`; a copy is
        made; the daemon goes on delivering."""
        [rejected] = self.wait_for_records("Server rejected upload, no retry", path)
        self.assertTrue(rejected.endswith(f' http_status=500 body="{recorded_body}" status=failed'),
                        rejected[-300:])
        self.wait_for_records("Copied failed file to quarantine", path)
        [copy] = os.listdir(self.quarantine)
        with open(os.path.join(self.quarantine, copy), "rb") as q, open(path, "rb") as f:
            self.assertEqual(q.read(), f.read())
        self.assertIn("OK-1", self.settle(self.alarm("after.json", "OK-1")))
        self.assertNotIn("level=ERROR", self.stop().stdout.replace(rejected, ""))

    def test_a_huge_error_body_is_kept_only_in_part(self):
        self.start()
        path = self.alarm("huge.json", "HUGE-1")
        self.assertRejectedAndQuarantined(
            path, "e" * RECORDED + f" ... ({HUGE_LENGTH - RECORDED} more bytes not shown)")
        self.assertLess(self.receiver.sent, HUGE_LENGTH)  # it stopped reading

    def test_a_gzip_bomb_is_never_inflated_beyond_the_limit(self):
        self.start()
        path = self.alarm("bomb.json", "BOMB-1")
        self.assertRejectedAndQuarantined(
            path, "a" * RECORDED + f" ... (more than {KEPT - RECORDED} more bytes not shown; "
            "the rest of the answer was not read)")


if __name__ == "__main__":
    unittest.main()
