"""The operator's commands as a user meets them: the configuration dialogue,
the systemd service commands and the self-update. systemctl, journalctl and
curl are stand-ins first on the search path; /etc and /usr/local/bin are
throwaway views, so the machine never changes."""

import os
import signal
import stat
import unittest
from pathlib import Path

import harness
from cli_test import built_arch

UNIT_PATH = "/etc/systemd/system/tavel-connect.service"
UNIT = ("[Unit]\nDescription=tavel-connect File Listener\nAfter=network.target\n\n"
        "[Service]\nExecStart=/usr/local/bin/tavel-connect daemon\nRestart=always\nUser=root\n\n"
        "[Install]\nWantedBy=multi-user.target\n")
PROMPTS = ["Morrik WebAPI URL", "API Key", "Path to JSON directory (e.g. /home/pi/jsons)",
           "Path to PDF directory (optional, e.g. /home/pi/pdfs)",
           "Path to quarantine directory (optional, e.g. /home/pi/quarantine)"]

# A stand-in that records its arguments (one per line, then "--end--"),
# prints <name>.<first argument>.out when there is one, and exits with the
# status found in <name>.<first argument>.exit, 0 by default. systemctl's
# start and restart make "after-start" what show prints from then on. The
# curl stand-in fails as curl --fail does on a 404.
FAKE = """#!/bin/sh
d='{dir}'
name=${{0##*/}}
{{ printf '%s\\n' "$name" "$@"; echo --end--; }} >> "$d/calls"
[ "$name" = curl ] && {{ echo "curl: (22) The requested URL returned error: 404" >&2; exit 22; }}
case "$name $1" in
  "systemctl start"|"systemctl restart") [ -f "$d/after-start" ] && cp "$d/after-start" "$d/systemctl.show.out" ;;
esac
[ -f "$d/$name.$1.out" ] && cat "$d/$name.$1.out"
[ -f "$d/$name.$1.exit" ] && exit "$(cat "$d/$name.$1.exit")"
exit 0
"""


def config_file(key, url, pdf, json_dir, quarantine):
    values = [("api_key", key), ("api_url", url), ("pdf_dir", pdf), ("json_dir", json_dir),
              ("quarantine_dir", quarantine)]
    return "{\n" + ",\n".join(f'  "{k}": "{v}"' for k, v in values) + "\n}"


def built_with_signing_key():
    """Whether the build under test has a release signing key (from its CMake cache)."""
    cache = Path(harness.tavel_bin()).parent / "CMakeCache.txt"
    if not cache.exists():
        return False
    for line in cache.read_text().splitlines():
        if line.startswith("TAVEL_UPDATE_PUBLIC_KEY:"):
            return line.split("=", 1)[1] != ""
    return False


class OperatorTestCase(harness.TavelTestCase):
    def setUp(self):
        super().setUp()
        self.fakes = Path(self.machine.path("fakes"))
        self.fakes.mkdir()
        for name in ("systemctl", "journalctl", "curl"):
            script = self.fakes / name
            script.write_text(FAKE.format(dir=self.fakes))
            script.chmod(0o755)
        self.env = {"PATH": f"{self.fakes}:{os.environ.get('PATH', '/usr/bin:/bin')}"}
        # No service runs (config would otherwise say that it uses old settings).
        self.fail_next("systemctl", "is-active", 3)

    def run_tavel(self, *args, input=None):
        return self.machine.run(*args, input=input, env=self.env)

    def service_starts_and_runs(self):
        """systemctl show says the service is stopped until it is started, then
        that it runs; the journal, that the daemon watches its directories."""
        (self.fakes / "systemctl.show.out").write_text(
            "ActiveState=inactive\nSubState=dead\nNRestarts=0\nMainPID=0\n")
        (self.fakes / "after-start").write_text(
            "ActiveState=active\nSubState=running\nNRestarts=0\nMainPID=42\n")
        (self.fakes / "journalctl.-o.out").write_text(
            'time=2026-12-18T05:08:14.001Z level=INFO msg="File watcher started" dir=/srv\n')

    def steps(self):
        """calls() without the looks at the service's state and journal."""
        return [c for c in self.calls() if c[:2] != ["systemctl", "show"] and c[0] != "journalctl"]

    def fail_next(self, program, first_arg, status):
        (self.fakes / f"{program}.{first_arg}.exit").write_text(f"{status}\n")

    def calls(self):
        path = self.fakes / "calls"
        text = path.read_text() if path.exists() else ""
        calls, call = [], []
        for line in text.splitlines():
            if line == "--end--":
                calls.append(call)
                call = []
            else:
                call.append(line)
        return calls


class ConfigTest(OperatorTestCase):
    def test_answers_piped_in_one_write_are_taken_one_per_prompt(self):
        json_dir, quarantine = self.machine.path("json"), self.machine.path("quarantine")
        result = self.run_tavel(
            "config", input=f"  https://192.0.2.10:8443/api/  \nk&1\n{json_dir}\n\n{quarantine}\n")
        self.assertExit(result, 0)
        self.assertEqual(result.stdout, "=== tavel-connect configuration ===\n" +
                         "".join(p + ": " for p in PROMPTS) +
                         "Configuration saved successfully at /etc/morrik-tavel-connect.json\n")
        self.assertEqual(self.machine.read_file(harness.CONFIG_PATH).decode(),
                         config_file("k\\u00261", "https://192.0.2.10:8443", "", json_dir,
                                     quarantine))
        self.assertEqual(self.machine.file_mode(harness.CONFIG_PATH), 0o600)
        self.assertTrue(os.path.isdir(json_dir) and os.path.isdir(quarantine))

    def test_closed_input_writes_the_current_values_back_without_showing_the_key(self):
        dirs = [self.machine.path(d) for d in ("pdf", "json", "quarantine")]
        original = config_file("s3cr3t", "https://192.0.2.10", *dirs)
        self.machine.write_config(original)
        result = self.run_tavel("config")
        self.assertExit(result, 0)
        self.assertEqual(result.stdout_lines[1:4], [
            "Current values shown in [brackets]. Press Enter to keep, or type a new value.",
            "Optional fields: enter - to clear the current value.", ""])
        self.assertEqual(result.stdout_lines[4], "Morrik WebAPI URL [https://192.0.2.10]: ")
        self.assertEqual(result.stdout_lines[5], "API Key [********]: ")
        self.assertEqual(result.stdout_lines[-1],
                         "Configuration saved successfully at /etc/morrik-tavel-connect.json")
        self.assertNotIn("s3cr3t", result.stdout)
        self.assertEqual(self.machine.read_file(harness.CONFIG_PATH).decode(), original)

    def test_invalid_answers_write_nothing(self):
        result = self.run_tavel("config", input="\n\n\n\n\n")
        self.assertExit(result, 0)
        self.assertTrue(result.stdout.endswith(
            ": Configuration is invalid: api_url is invalid: scheme must be http or https\n"),
            result.stdout)
        self.assertIsNone(self.machine.read_file(harness.CONFIG_PATH))


    def test_a_key_with_a_control_character_or_a_port_out_of_range_writes_nothing(self):
        json_dir = self.machine.path("json")
        result = self.run_tavel("config",
                                input=f"http://192.0.2.10:70000\nab\x1bcd\n{json_dir}\n\n\n")
        self.assertExit(result, 0)
        self.assertTrue(result.stdout.endswith(
            ": Configuration is invalid: invalid configuration: api_key must not contain control "
            "characters: the byte 0x1b at position 3; api_url is invalid: port 70000 is not "
            "between 1 and 65535\n"), result.stdout)
        self.assertIsNone(self.machine.read_file(harness.CONFIG_PATH))


class ConfigAtATerminalTest(OperatorTestCase):
    """The dialogue as a person types it: the key is never on the screen, and
    the terminal echoes again however the key's prompt ends."""

    def at_the_key_prompt(self):
        terminal = self.machine.start_in_terminal("config", env=self.env)
        terminal.wait_for_output(r"Morrik WebAPI URL: $")
        self.assertTrue(terminal.echoes())
        terminal.type("https://192.0.2.10\n")
        terminal.wait_for_output(r"API Key: $")
        self.assertFalse(terminal.echoes())
        return terminal

    def test_the_typed_key_is_not_shown_and_echo_is_back_after_enter(self):
        json_dir = self.machine.path("json")
        terminal = self.at_the_key_prompt()
        terminal.type("typed-s3cr3t\n")
        terminal.wait_for_output(r"JSON directory \(e\.g\. /home/pi/jsons\): $")
        self.assertTrue(terminal.echoes())
        terminal.type(f"{json_dir}\n\n\n")
        result = terminal.wait()
        self.assertExit(result, 0)
        self.assertNotIn("typed-s3cr3t", result.stdout)
        self.assertIn("API Key: \r\nPath to JSON directory", result.stdout)
        self.assertIn(json_dir, result.stdout)  # echoed as typed
        self.assertIn('"api_key": "typed-s3cr3t"',
                      self.machine.read_file(harness.CONFIG_PATH).decode())

    def test_echo_is_back_after_end_of_input_ctrl_c_and_sigterm(self):
        cases = [("end of input", lambda t: t.type("\x04"), 0),
                 ("Ctrl-C", lambda t: t.type("half-typed\x03"), -signal.SIGINT),
                 ("SIGTERM", lambda t: (t.type("half-typed"), t.send_signal(signal.SIGTERM)),
                  -signal.SIGTERM)]
        for name, stop, status in cases:
            with self.subTest(name):
                terminal = self.at_the_key_prompt()
                stop(terminal)
                if status == 0:
                    terminal.wait_for_output(r"JSON directory .*: $")
                    self.assertTrue(terminal.echoes())
                    terminal.type("\x04\x04\x04")
                result = terminal.wait()
                self.assertEqual(result.returncode, status, msg=str(result))
                self.assertTrue(terminal.echoes())
                self.assertNotIn("half-typed", result.stdout)
        self.assertIsNone(self.machine.read_file(harness.CONFIG_PATH))


class ServiceTest(OperatorTestCase):
    def test_install_writes_the_unit_and_starts_the_service(self):
        self.service_starts_and_runs()
        result = self.run_tavel("install")
        self.assertExit(result, 0)
        self.assertEqual(result.stdout_lines, ["Setting up systemd service...",
                                               "Service installed and started successfully."])
        self.assertEqual(self.machine.read_file(UNIT_PATH).decode(), UNIT)
        self.assertEqual(self.machine.file_mode(UNIT_PATH), 0o644)
        self.assertEqual(self.steps(), [["systemctl", "daemon-reload"],
                                        ["systemctl", "enable", "tavel-connect.service"],
                                        ["systemctl", "start", "tavel-connect.service"]])

    def test_install_stops_at_a_failing_step_with_status_0(self):
        self.fail_next("systemctl", "enable", 1)
        result = self.run_tavel("install")
        self.assertExit(result, 0)
        self.assertEqual(result.stdout_lines[-1], "Failed to enable service: exit status 1")
        self.assertEqual(len(self.steps()), 2)

    def test_uninstall_of_a_service_never_installed(self):
        for step in ("stop", "disable"):
            self.fail_next("systemctl", step, 5)
        result = self.run_tavel("uninstall")
        self.assertExit(result, 0)
        self.assertEqual(result.stdout_lines, [
            "Running uninstall...",
            "The configuration /etc/morrik-tavel-connect.json, the configured directories and "
            "the daemon's records in /var/lib/tavel-connect stay.",
            "Service removed from systemd. To delete the binary, run "
            "'sudo rm /usr/local/bin/tavel-connect'."])

    def test_thin_commands_exit_as_their_program_does(self):
        cases = [("start", ["systemctl", "start", "tavel-connect.service"], 1),
                 ("stop", ["systemctl", "stop", "tavel-connect.service"], 1),
                 ("restart", ["systemctl", "restart", "tavel-connect.service"], 1),
                 ("status", ["systemctl", "status", "tavel-connect.service"], 0),
                 ("logs", ["journalctl", "-u", "tavel-connect.service", "-f", "-n", "50"], 1)]
        for command, argv, status_on_failure in cases:
            with self.subTest(command=command):
                self.assertExit(self.run_tavel(command), 0)
                self.fail_next(argv[0], argv[1], 3)
                result = self.run_tavel(command)
                self.assertExit(result, status_on_failure)
                self.assertEqual(result.stdout, "")
                self.assertEqual(self.calls()[-2:], [argv, argv])


class UpdateTest(OperatorTestCase):
    overlays = ("/usr/local/bin",)

    def test_failed_download_leaves_nothing_behind(self):
        result = self.run_tavel("update", "--version", "v9.9.9")
        self.assertExit(result, 0)
        self.assertEqual(result.stdout_lines[-1], "Download failed: exit status 22")
        self.assertIn("curl: (22)", result.stderr)
        self.assertEqual(self.calls()[0][:6], ["curl", "--fail", "--show-error", "-L", "-o",
                                               "/usr/local/bin/tavel-connect.tmp"])
        self.assertTrue(self.calls()[0][6].endswith(
            f"/api/packages/velmar/generic/morrik-tavel-connect/v9.9.9/tavel-connect-{built_arch()}"))
        self.assertIsNone(self.machine.read_file("/usr/local/bin/tavel-connect.tmp"))

    @unittest.skipIf(built_with_signing_key(), "this build has a release signing key")
    def test_a_build_without_signing_key_installs_nothing(self):
        # The stand-in curl "downloads" by writing the file itself.
        (self.fakes / "curl").write_text(
            "#!/bin/sh\nprintf '%s\\n' curl \"$@\" --end-- >> '" + str(self.fakes) + "/calls'\n"
            "echo unverified > \"$5\"\n")
        result = self.run_tavel("update")
        self.assertExit(result, 0)
        self.assertEqual(result.stdout_lines, [
            f"Downloading version latest for architecture {built_arch()}...",
            "Signature check failed: no release signing key was built into this program"])
        self.assertIsNone(self.machine.read_file("/usr/local/bin/tavel-connect.tmp"))
        self.assertEqual([c[0] for c in self.calls()], ["curl"])


if __name__ == "__main__":
    unittest.main()
