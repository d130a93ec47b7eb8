"""Reads the daemon's log records back into values.

A record is one line: `time=... level=... msg="..." key=value ...`, each text
either bare or in double quotes with \\" \\\\ \\a \\b \\f \\n \\r \\t \\v and \\xNN
escapes. `parse` returns a `Record` whose attributes keep their order (a key
may come twice); values are str (bytes that are not UTF-8 come back as
surrogate escapes, as os.fsdecode would give them).
"""

from dataclasses import dataclass

_SIMPLE = {ord('"'): b'"', ord("\\"): b"\\", ord("a"): b"\a", ord("b"): b"\b", ord("f"): b"\f",
           ord("n"): b"\n", ord("r"): b"\r", ord("t"): b"\t", ord("v"): b"\v"}

# The messages that end an upload job, and what they mean for the file.
TERMINAL = {
    "Upload finished": "uploaded",
    "Server rejected upload, no retry": "rejected",
    "Failed to upload file after multiple retries": "exhausted",
    "Upload cancelled": "cancelled",
    "Upload cancelled during backoff": "cancelled",
}
# Records a job writes on its way, before one of the above.
PROGRESS = ("Upload attempt failed", "Failed to check file size, proceeding with upload")


@dataclass
class Record:
    time: str
    level: str
    msg: str
    attrs: list  # [(key, value)]

    def get(self, key, default=None):
        for k, v in self.attrs:
            if k == key:
                return v
        return default


class ParseError(ValueError):
    pass


def _text(line, i):
    """The text starting at line[i] (bytes) and the index after it."""
    if i < len(line) and line[i] == ord('"'):
        out = bytearray()
        i += 1
        while True:
            if i >= len(line):
                raise ParseError("unterminated quoted text")
            c = line[i]
            if c == ord('"'):
                return bytes(out), i + 1
            if c == ord("\\"):
                e = line[i + 1] if i + 1 < len(line) else -1
                if e in _SIMPLE:
                    out += _SIMPLE[e]
                    i += 2
                elif e == ord("x"):
                    out.append(int(line[i + 2:i + 4], 16))
                    i += 4
                else:
                    raise ParseError(f"unknown escape at {i}")
                continue
            out.append(c)
            i += 1
    end = i
    while end < len(line) and line[end] not in (ord(" "), ord("=")):
        end += 1
    return bytes(line[i:end]), end


def parse(line):
    """One record from one line (bytes or str, without its line feed)."""
    if isinstance(line, str):
        line = line.encode("utf-8", "surrogateescape")
    pairs = []
    i = 0
    while i < len(line):
        key, i = _text(line, i)
        if i >= len(line) or line[i] != ord("="):
            raise ParseError(f"no '=' after key {key!r}")
        value, i = _text(line, i + 1)
        pairs.append((key.decode("utf-8", "surrogateescape"),
                      value.decode("utf-8", "surrogateescape")))
        if i < len(line):
            if line[i] != ord(" "):
                raise ParseError(f"expected a blank at {i}")
            i += 1
    if len(pairs) < 3 or [k for k, _ in pairs[:3]] != ["time", "level", "msg"]:
        raise ParseError("a record starts with time, level and msg")
    return Record(pairs[0][1], pairs[1][1], pairs[2][1], pairs[3:])


class LogReader:
    """Follows a growing log file, parsing complete lines as they appear."""

    def __init__(self, path):
        self.path = path
        self.records = []
        self.bad_lines = []
        self._offset = 0
        self._partial = b""

    def poll(self):
        """Parses what was appended since the last call; returns the new records."""
        with open(self.path, "rb") as f:
            f.seek(self._offset)
            data = f.read()
        self._offset += len(data)
        data = self._partial + data
        *lines, self._partial = data.split(b"\n")
        new = []
        for line in lines:
            try:
                new.append(parse(line))
            except (ParseError, ValueError, IndexError):
                self.bad_lines.append(line)
        self.records += new
        return new
