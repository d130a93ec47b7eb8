"""A loopback stand-in for the incident API that misbehaves on purpose.

`Receiver` listens on 127.0.0.1 only, speaks just enough HTTP/1.1 (keep-alive,
Content-Length bodies) for the daemon's PUT requests, records every request it
reads in full (path, headers, exact body bytes, arrival time, what it did with
it) and injects faults, each counted by kind:

    reset_before_answer   request read, connection reset (SO_LINGER 0) at once
    reset_mid_headers     half a status line sent, then reset
    reset_mid_body        a 2xx status and headers sent, then reset inside the
                          body; the client has its answer, so this one counts
                          as delivered
    no_answer             request read, nothing sent; the connection is held
                          until the client gives up (past its 30 s limit) or
                          `hold_seconds` pass
    status_5xx            500, 502 or 503 with a text body
    status_4xx            400, 409 or 422 with a text body (a rejection)
    slow_body             200 whose status line, headers and body are trickled
                          one byte at a time
    server_down           a window in which the listener is closed (new
                          connections are refused) and open ones are reset;
                          counted per window, `refused` is not observable here

Which fault a request gets is drawn from a seeded random generator with the
given rates, so a run can be repeated; `force` overrides the draw for every
request (the shutdown tests hold every answer), and `down_windows` schedules
the outages as (start, length) in seconds after `start()`.

Only the Python standard library is used; the server runs an asyncio loop on a
thread of its own so that a test or harness can keep writing files meanwhile.
"""

import asyncio
import collections
import random
import socket
import struct
import threading
import time
from dataclasses import dataclass, field

KINDS = ("reset_before_answer", "reset_mid_headers", "reset_mid_body", "no_answer",
         "status_5xx", "status_4xx", "slow_body")

STATUS_TEXT = {200: "OK", 201: "Created", 400: "Bad Request", 409: "Conflict",
               422: "Unprocessable Entity", 500: "Internal Server Error", 502: "Bad Gateway",
               503: "Service Unavailable"}


@dataclass
class Request:
    """One request as the receiver read it, and what it did with it."""

    method: str
    path: str
    headers: dict  # lower-case names -> values (the last one if repeated)
    body: bytes
    arrived: float  # time.monotonic()
    fault: str = ""  # "" for a plain 2xx answer, else one of KINDS
    status: int = 0  # status code sent (0: none)
    answered: bool = False  # a complete status line and headers reached the socket

    @property
    def delivered(self):
        """The client was given a 2xx status with all its headers."""
        return self.answered and 200 <= self.status < 300


@dataclass
class FaultPlan:
    """Rates per fault kind (0..1, together at most 1) and the generator's seed."""

    rates: dict = field(default_factory=dict)
    seed: int = 1

    def __post_init__(self):
        unknown = set(self.rates) - set(KINDS)
        if unknown:
            raise ValueError(f"unknown fault kinds: {sorted(unknown)}")
        if sum(self.rates.values()) > 1:
            raise ValueError("fault rates add up to more than 1")
        self._random = random.Random(self.seed)

    def draw(self):
        x = self._random.random()
        for kind in KINDS:
            x -= self.rates.get(kind, 0.0)
            if x < 0:
                return kind
        return ""

    def pick(self, choices):
        return self._random.choice(choices)


class Receiver:
    """The misbehaving server; see the module's description."""

    def __init__(self, plan=None, down_windows=(), hold_seconds=40.0, slow_byte_delay=0.02):
        self.plan = plan or FaultPlan()
        self.down_windows = list(down_windows)
        self.hold_seconds = hold_seconds
        self.slow_byte_delay = slow_byte_delay
        self.force = None  # a kind from KINDS applied to every request, or None
        self.requests = []
        self.faults = collections.Counter()
        self.down_seconds = 0.0
        self.changed = threading.Condition()
        self.port = None
        self._server = None
        self._connections = set()
        self._down = False
        self._loop = asyncio.new_event_loop()
        self._thread = None
        self._release = None  # asyncio.Event ending every held answer

    # --- control, from any thread

    def start(self):
        started = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        self._thread.start()
        started.wait()
        return self

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def snapshot(self):
        with self.changed:
            return list(self.requests)

    def fault_counts(self):
        with self.changed:
            return dict(self.faults)

    def wait_until(self, predicate, timeout):
        """Waits until predicate(requests) holds; returns whether it did."""
        with self.changed:
            return self.changed.wait_for(lambda: predicate(self.requests), timeout)

    def set_down(self, down):
        """Closes the listener (and resets open connections) or opens it again."""
        asyncio.run_coroutine_threadsafe(self._set_down(down), self._loop).result(10)

    def release_held(self):
        """Lets every held answer go: their connections are closed."""
        self._loop.call_soon_threadsafe(self._release.set)

    def close(self):
        if self._thread is None:
            return
        asyncio.run_coroutine_threadsafe(self._shutdown(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # --- the loop

    def _run(self, started):
        asyncio.set_event_loop(self._loop)
        self._release = asyncio.Event()
        self._loop.run_until_complete(self._listen())
        for start, length in self.down_windows:
            self._loop.create_task(self._outage(start, length))
        started.set()
        self._loop.run_forever()
        self._loop.close()

    async def _listen(self):
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", self.port or 0,
                                                  backlog=1024, reuse_address=True)
        self.port = self._server.sockets[0].getsockname()[1]

    async def _set_down(self, down):
        if down == self._down:
            return
        self._down = down
        if down:
            self._server.close()
            await self._server.wait_closed()
            for writer in list(self._connections):
                _reset(writer)
            with self.changed:
                self.faults["server_down"] += 1
        else:
            await self._listen()

    async def _outage(self, start, length):
        await asyncio.sleep(start)
        await self._set_down(True)
        began = time.monotonic()
        await asyncio.sleep(length)
        await self._set_down(False)
        with self.changed:
            self.down_seconds += time.monotonic() - began

    async def _shutdown(self):
        self._release.set()
        if self._server is not None:
            self._server.close()
        for writer in list(self._connections):
            writer.transport.abort()

    async def _serve(self, reader, writer):
        self._connections.add(writer)
        try:
            while await self._one_request(reader, writer):
                pass
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError,
                ValueError):
            pass
        finally:
            self._connections.discard(writer)
            writer.close()

    async def _one_request(self, reader, writer):
        """Reads and answers one request; False when the connection is done."""
        head = await reader.readuntil(b"\r\n\r\n")
        lines = head[:-4].decode("latin-1").split("\r\n")
        method, target, _version = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if "transfer-encoding" in headers:
            raise ValueError("only Content-Length bodies are expected")
        body = await reader.readexactly(int(headers.get("content-length", "0")))
        request = Request(method, target, headers, body, time.monotonic())
        kind = self.force if self.force is not None else self.plan.draw()
        request.fault = kind
        with self.changed:
            self.requests.append(request)
            if kind:
                self.faults[kind] += 1
            self.changed.notify_all()
        return await self._answer(request, kind, reader, writer)

    async def _answer(self, request, kind, reader, writer):
        if kind == "reset_before_answer":
            _reset(writer)
            return False
        if kind == "reset_mid_headers":
            writer.write(b"HTTP/1.1 2")
            await writer.drain()
            await asyncio.sleep(0.01)
            _reset(writer)
            return False
        if kind == "no_answer":
            # Held until the client closes its end, the hold ends or the
            # receiver is released; whatever comes in meanwhile is dropped.
            read = asyncio.ensure_future(reader.read(1 << 16))
            release = asyncio.ensure_future(self._release.wait())
            deadline = time.monotonic() + self.hold_seconds
            while not release.done() and time.monotonic() < deadline:
                done, _ = await asyncio.wait({read, release}, timeout=deadline - time.monotonic(),
                                             return_when=asyncio.FIRST_COMPLETED)
                if read in done:
                    if not read.result():
                        break
                    read = asyncio.ensure_future(reader.read(1 << 16))
            read.cancel()
            release.cancel()
            return False
        if kind == "status_5xx":
            status = self.plan.pick((500, 502, 503))
        elif kind == "status_4xx":
            status = self.plan.pick((400, 409, 422))
        else:
            status = self.plan.pick((200, 200, 200, 201))
        text = f"{status} {STATUS_TEXT[status]} for {request.path}\n".encode()
        answer = (f"HTTP/1.1 {status} {STATUS_TEXT[status]}\r\nContent-Type: text/plain\r\n"
                  f"Content-Length: {len(text)}\r\n\r\n").encode()
        head_length = len(answer)
        answer += text
        if kind == "slow_body":
            for i in range(len(answer)):
                writer.write(answer[i:i + 1])
                await writer.drain()
                if i + 1 == head_length:
                    self._answered(request, status)
                await asyncio.sleep(self.slow_byte_delay)
            return True
        if kind == "reset_mid_body":
            writer.write(answer[:head_length + 3])
            await writer.drain()
            self._answered(request, status)
            await asyncio.sleep(0.01)
            _reset(writer)
            return False
        writer.write(answer)
        await writer.drain()
        self._answered(request, status)
        return True

    def _answered(self, request, status):
        with self.changed:
            request.status = status
            request.answered = True
            self.changed.notify_all()


def _reset(writer):
    """Closes the connection with a reset instead of an orderly close."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    writer.transport.abort()
