"""Runs the built tavel-connect against a throwaway view of the machine.

The program's configuration lives at the fixed path /etc/morrik-tavel-connect.json,
and the service commands write below /etc and /usr/local/bin. A `Machine` runs
every program through scripts/with-temp-config.sh: in a private mount
namespace, /etc (and any further directory asked for) is covered by a writable
overlay whose changes are kept in the machine's temporary folder. The program
sees the real files, may write where it likes, and the real /etc stays
untouched; the changes persist from one run to the next within one Machine and
vanish with it.

    class VersionTest(harness.TavelTestCase):
        def test_valid(self):
            self.machine.write_config({"api_url": "http://127.0.0.1:9", ...})
            result = self.machine.run("validate")
            self.assertEqual(result.stdout_lines, ["Configuration is valid."])

        def test_daemon(self):
            daemon = self.machine.start("daemon")
            daemon.wait_for_stdout(r'msg="File watcher started"')
            daemon.send_signal(signal.SIGTERM)
            self.assertEqual(daemon.wait().returncode, 0)

Needs root (it mounts inside a namespace of its own). The executable is
$TAVEL_BIN (ctest sets it), else build/tavel-connect; a cross build runs
through $TAVEL_EMULATOR, such as "qemu-arm-static -cpu arm1176"
(scripts/cross-test.sh).
"""

import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
WRAPPER = REPO / "scripts" / "with-temp-config.sh"
CONFIG_PATH = "/etc/morrik-tavel-connect.json"
DEFAULT_TIMEOUT = 60  # seconds; only a guard against a hanging program


def tavel_bin():
    """The executable under test."""
    path = os.environ.get("TAVEL_BIN") or str(REPO / "build" / "tavel-connect")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"no tavel-connect executable at {path}; set TAVEL_BIN")
    return path


def tavel_command():
    """The argv that runs the executable under test: the emulator first, if any."""
    return [*shlex.split(os.environ.get("TAVEL_EMULATOR", "")), tavel_bin()]


def _lines(text):
    return text.splitlines()


def _with_tmpfs(mounts):
    """An argv prefix that mounts a tmpfs of the given size on each directory
    and then execs the rest, so the program keeps the pid. Run inside the
    view's private mount namespace, the mounts never reach the machine and
    vanish with the program."""
    if not mounts:
        return []
    script = ('while [ "$1" != -- ]; do '
              'mount -t tmpfs -o "size=$2,mode=0755" tavel-e2e "$1" || exit 125; shift 2; '
              'done; shift; exec "$@"')
    args = ["sh", "-c", script, "with-tmpfs"]
    for directory, size in mounts.items():
        args += [str(directory), str(size)]
    return args + ["--"]


def _with_binds(binds):
    """An argv prefix that binds each host directory over a directory of the
    view (made when missing) and then execs the rest, so the program keeps
    the pid. Like _with_tmpfs, only in the program's own view; the host
    directory and what is mounted there outlive the program."""
    if not binds:
        return []
    script = ('while [ "$1" != -- ]; do '
              'mkdir -p "$1" && mount --bind "$2" "$1" || exit 125; shift 2; '
              'done; shift; exec "$@"')
    args = ["sh", "-c", script, "with-binds"]
    for directory, source in binds.items():
        args += [str(directory), str(source)]
    return args + ["--"]


@dataclass
class Completed:
    """A finished run: exit status and both output streams."""

    argv: list
    returncode: int
    stdout_bytes: bytes
    stderr_bytes: bytes

    @property
    def stdout(self):
        return self.stdout_bytes.decode("utf-8", errors="replace")

    @property
    def stderr(self):
        return self.stderr_bytes.decode("utf-8", errors="replace")

    @property
    def stdout_lines(self):
        return _lines(self.stdout)

    @property
    def stderr_lines(self):
        return _lines(self.stderr)

    def __str__(self):
        return (f"{self.argv!r} exited {self.returncode}\n"
                f"--- stdout\n{self.stdout}--- stderr\n{self.stderr}---")


class _Collector(threading.Thread):
    """Reads one output stream of a running process line by line."""

    def __init__(self, stream, changed):
        super().__init__(daemon=True)
        self._stream = stream
        self._changed = changed
        self.data = bytearray()
        self.done = False

    def run(self):
        for chunk in iter(lambda: self._stream.read1(65536), b""):
            with self._changed:
                self.data += chunk
                self._changed.notify_all()
        with self._changed:
            self.done = True
            self._changed.notify_all()


class Process:
    """A program started inside a Machine's view, still running or ended.

    Its output is collected as it comes, so a test can wait for a line while
    the program runs. The Machine kills it on close if the test has not ended it.
    """

    def __init__(self, argv, popen):
        self.argv = argv
        self._popen = popen
        self._changed = threading.Condition()
        self._out = _Collector(popen.stdout, self._changed)
        self._err = _Collector(popen.stderr, self._changed)
        self._out.start()
        self._err.start()

    @property
    def pid(self):
        """The program's own pid (the wrapper execs it): signals go straight to it."""
        return self._popen.pid

    @property
    def stdin(self):
        """The program's standard input when started with stdin=subprocess.PIPE."""
        return self._popen.stdin

    def running(self):
        return self._popen.poll() is None

    def view_path(self, path):
        """`path` (absolute) as this running program sees it, reachable from
        the test: through its root, so mounts of its own view (tmpfs) count."""
        return f"/proc/{self.pid}/root{path}"

    def send_signal(self, sig):
        if self.running():
            self._popen.send_signal(sig)

    def terminate(self):
        self.send_signal(signal.SIGTERM)

    def kill(self):
        self.send_signal(signal.SIGKILL)

    def stdout_so_far(self):
        with self._changed:
            return bytes(self._out.data).decode("utf-8", errors="replace")

    def stderr_so_far(self):
        with self._changed:
            return bytes(self._err.data).decode("utf-8", errors="replace")

    def wait_for_stdout(self, pattern, timeout=DEFAULT_TIMEOUT):
        """Waits for a complete line of standard output matching the regular
        expression `pattern` (re.search) and returns it. Fails when the
        program's output ends first or `timeout` seconds pass."""
        return self._wait_for_line(self._out, pattern, timeout)

    def wait_for_stderr(self, pattern, timeout=DEFAULT_TIMEOUT):
        """The same for standard error."""
        return self._wait_for_line(self._err, pattern, timeout)

    def _wait_for_line(self, collector, pattern, timeout):
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                text = bytes(collector.data).decode("utf-8", errors="replace")
                complete = text if collector.done else text[: text.rfind("\n") + 1]
                for line in _lines(complete):
                    if regex.search(line):
                        return line
                left = deadline - time.monotonic()
                if collector.done or left <= 0:
                    why = "output ended" if collector.done else f"{timeout}s passed"
                    raise AssertionError(
                        f"no line matching {pattern!r} ({why}) from {self.argv!r}\n"
                        f"--- stdout\n{bytes(self._out.data).decode(errors='replace')}"
                        f"--- stderr\n{bytes(self._err.data).decode(errors='replace')}---")
                self._changed.wait(left)

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the program to end (killing it after `timeout` seconds, which
        fails the test) and returns the finished run."""
        try:
            self._popen.wait(timeout)
        except subprocess.TimeoutExpired:
            self._popen.kill()
            self._popen.wait()
            self._finish()
            raise AssertionError(f"{self.argv!r} still running after {timeout}s; killed\n"
                                 f"--- stdout\n{self.stdout_so_far()}"
                                 f"--- stderr\n{self.stderr_so_far()}---")
        self._finish()
        return Completed(self.argv, self._popen.returncode, bytes(self._out.data),
                         bytes(self._err.data))

    def _finish(self):
        self._out.join()
        self._err.join()
        for stream in (self._popen.stdin, self._popen.stdout, self._popen.stderr):
            if stream is not None:
                stream.close()


class Terminal(Process):
    """A program started by Machine.start_in_terminal: its standard streams
    are the slave side of a pseudo-terminal that is also its controlling
    terminal, so the terminal's line discipline turns Ctrl-C into SIGINT for
    it, and its echo settings are what the person would see.

    - `type(text)`: keys as typed ("\x03" is Ctrl-C, "\x04" at the start of
      a line is Ctrl-D, the end of input).
    - `wait_for_output(pattern)`: waits until the screen so far (standard
      output and error together, with the terminal's echo of typed keys)
      matches the regular expression.
    - `echoes()`: whether the terminal echoes typed keys now.
    - `wait()`, `send_signal()`, `pid` as for Process; the run's stdout is
      everything the screen showed, stderr is empty.
    """

    def __init__(self, argv, env, cwd):
        import pty
        import termios
        self._termios = termios
        self._master, self._slave = pty.openpty()

        def become_session_leader_with_terminal():
            os.setsid()
            import fcntl
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        popen = subprocess.Popen(argv, stdin=self._slave, stdout=self._slave,
                                 stderr=self._slave, env=env, cwd=cwd,
                                 preexec_fn=become_session_leader_with_terminal)
        self.argv = argv
        self._popen = popen
        self._changed = threading.Condition()
        self._screen = bytearray()
        self._ended = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        import select
        while True:
            ready, _, _ = select.select([self._master], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(self._master, 65536)
                except OSError:
                    chunk = b""
                with self._changed:
                    self._screen += chunk
                    self._changed.notify_all()
                if chunk:
                    continue
            elif self._popen.poll() is None:
                continue
            with self._changed:
                self._ended = True
                self._changed.notify_all()
            return

    def type(self, text):
        os.write(self._master, text.encode() if isinstance(text, str) else text)

    def echoes(self):
        if self._slave < 0:
            return self._echoed_at_end
        return bool(self._termios.tcgetattr(self._slave)[3] & self._termios.ECHO)

    def screen(self):
        with self._changed:
            return bytes(self._screen).decode("utf-8", errors="replace")

    def wait_for_output(self, pattern, timeout=DEFAULT_TIMEOUT):
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._changed:
            while not regex.search(bytes(self._screen).decode("utf-8", errors="replace")):
                left = deadline - time.monotonic()
                if self._ended or left <= 0:
                    raise AssertionError(f"no output matching {pattern!r} from {self.argv!r}\n"
                                         f"--- screen\n{bytes(self._screen).decode(errors='replace')}"
                                         "---")
                self._changed.wait(min(left, 0.1))

    def stdout_so_far(self):
        return self.screen()

    def stderr_so_far(self):
        return ""

    def wait(self, timeout=DEFAULT_TIMEOUT):
        try:
            self._popen.wait(timeout)
        except subprocess.TimeoutExpired:
            self._popen.kill()
            self._popen.wait()
            self._finish()
            raise AssertionError(f"{self.argv!r} still running after {timeout}s; killed\n"
                                 f"--- screen\n{self.screen()}---")
        self._finish()
        return Completed(self.argv, self._popen.returncode, bytes(self._screen), b"")

    def _finish(self):
        self._reader.join()
        if self._slave < 0:
            return
        self._echoed_at_end = self.echoes()
        for fd in (self._master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass
        self._master = self._slave = -1


class Machine:
    """A throwaway view of this machine for one test.

    - `path(...)`: a path in the machine's scratch folder (a real, empty
      temporary directory) for the test's own files: watched directories,
      quarantine, sample alarms.
    - `write_config(text_or_dict)`, `remove_config()`: the file at
      /etc/morrik-tavel-connect.json as the program will see it. A new Machine
      has none, whatever the real machine holds.
    - `run(*args)`: runs tavel-connect with `args` to its end -> Completed.
    - `start(*args)`: starts tavel-connect and returns a running Process.
    - `run_command(argv)`, `start_command(argv)`: the same for any program.
    - `start_in_terminal(*args)`: starts tavel-connect at a pseudo-terminal
      -> Terminal.
    - `start(..., tmpfs={dir: size})`, `start_command(..., tmpfs=...)`: the
      program sees a fresh, empty tmpfs of `size` (e.g. "256k") on each `dir`,
      mounted in its own view only and gone when it ends; see
      `Process.view_path` to reach its files from the test.
    - `start(..., binds={dir: host_dir})`: the program sees `host_dir` (a
      directory of the test's, or a file system the test mounted there) at
      `dir`, in its own view only; what it writes there stays for the next
      run and for the test to look at.
    - `read_file(path)`, `file_mode(path)`: a file as the view has it, e.g.
      what the program wrote to /etc.
    - `overlays`: further directories to cover besides /etc, given at
      creation, e.g. Machine(overlays=["/usr/local/bin"]).
    - `close()`: kills what still runs and removes every trace; also
      available as a context manager and through TavelTestCase.
    """

    def __init__(self, overlays=()):
        if os.geteuid() != 0:
            raise RuntimeError("the end-to-end tests need root: they mount inside a namespace")
        self._overlays = list(overlays)
        self._root = Path(tempfile.mkdtemp(prefix="tavel-e2e-"))
        self._state = self._root / "view"
        self.scratch = self._root / "files"
        self.scratch.mkdir()
        self._processes = []
        self._closed = False
        try:
            self.remove_config()
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def path(self, *parts):
        """A path (str) inside the scratch folder; nothing is created."""
        return str(self.scratch.joinpath(*parts))

    def write_config(self, config):
        """Installs `config` (file text, or a dict written as JSON) as the
        configuration file, mode 0600."""
        text = config if isinstance(config, (str, bytes)) else json.dumps(config, indent=2)
        data = text.encode() if isinstance(text, str) else text
        source = self._root / "config-to-install"
        source.write_bytes(data)
        self._setup(["--config", str(source)])
        source.unlink()

    def remove_config(self):
        """Makes sure there is no configuration file."""
        self._setup(["--no-config"])

    def read_file(self, path):
        """The bytes of `path` as the view has it, or None when it does not exist."""
        result = self.run_command(["cat", "--", path])
        return result.stdout_bytes if result.returncode == 0 else None

    def file_mode(self, path):
        """The permission bits of `path` in the view (e.g. 0o600), or None."""
        result = self.run_command(["stat", "-c", "%a", "--", path])
        return int(result.stdout.strip(), 8) if result.returncode == 0 else None

    def run(self, *args, input=None, env=None, timeout=DEFAULT_TIMEOUT):
        """Runs tavel-connect with `args` to its end. `input` (bytes or str) is
        its standard input, else the null device; `env` adds variables."""
        return self.run_command([*tavel_command(), *args], input=input, env=env, timeout=timeout)

    def run_command(self, argv, input=None, env=None, timeout=DEFAULT_TIMEOUT):
        """Runs any program inside the view to its end."""
        process = self.start_command(argv, env=env,
                                     stdin=subprocess.PIPE if input is not None else None)
        if input is not None:
            try:
                process.stdin.write(input.encode() if isinstance(input, str) else input)
                process.stdin.close()
            except BrokenPipeError:
                pass
        return process.wait(timeout)

    def start(self, *args, env=None, stdin=None, tmpfs=None, binds=None):
        """Starts tavel-connect with `args`; see start_command."""
        return self.start_command([*tavel_command(), *args], env=env, stdin=stdin, tmpfs=tmpfs,
                                  binds=binds)

    def start_command(self, argv, env=None, stdin=None, tmpfs=None, binds=None):
        """Starts any program inside the view and returns its Process. Standard
        input is the null device unless stdin=subprocess.PIPE. `tmpfs` maps
        existing directories to sizes: each is covered by an empty tmpfs of
        that size before the program starts, in the program's view only.
        `binds` maps directories of the view to host directories bound over
        them, likewise."""
        if self._closed:
            raise RuntimeError("machine already closed")
        full_env = dict(os.environ)
        full_env.update(env or {})
        wrapped = [str(WRAPPER), str(self._state), *self._overlay_args(), "--",
                   *_with_binds(binds or {}), *_with_tmpfs(tmpfs or {}), *argv]
        popen = subprocess.Popen(wrapped, stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env,
                                 cwd=self.scratch)
        process = Process(list(argv), popen)
        self._processes.append(process)
        return process

    def start_in_terminal(self, *args, env=None):
        """Starts tavel-connect with `args` at a terminal: a pseudo-terminal
        is its controlling terminal and its standard input, output and error,
        as when a person runs it; see Terminal."""
        if self._closed:
            raise RuntimeError("machine already closed")
        full_env = dict(os.environ)
        full_env.update(env or {})
        wrapped = [str(WRAPPER), str(self._state), *self._overlay_args(), "--", *tavel_command(), *args]
        terminal = Terminal(wrapped, full_env, self.scratch)
        self._processes.append(terminal)
        return terminal

    def close(self):
        """Kills every program still running and removes the temporary folder."""
        if self._closed:
            return
        self._closed = True
        for process in self._processes:
            if process.running():
                process.kill()
            try:
                process.wait(timeout=DEFAULT_TIMEOUT)
            except AssertionError:
                pass
        shutil.rmtree(self._root, ignore_errors=True)

    def _overlay_args(self):
        args = []
        for directory in self._overlays:
            args += ["--overlay", directory]
        return args

    def _setup(self, options):
        wrapped = [str(WRAPPER), str(self._state), *options, *self._overlay_args(), "--", "true"]
        result = subprocess.run(wrapped, capture_output=True, timeout=DEFAULT_TIMEOUT)
        if result.returncode != 0:
            raise RuntimeError(f"cannot set up the temporary view: {result.stderr.decode()}")


class TavelTestCase(unittest.TestCase):
    """A test case with a fresh Machine in self.machine, closed after each test
    whatever its outcome. Set `overlays` on the class for directories beyond /etc."""

    overlays = ()

    def setUp(self):
        super().setUp()
        self.machine = Machine(overlays=self.overlays)
        self.addCleanup(self.machine.close)

    def assertExit(self, result, status):
        """Checks the exit status and shows the whole run when it differs."""
        self.assertEqual(result.returncode, status, msg=str(result))
