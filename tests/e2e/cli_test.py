"""The command line as a user meets it: help, parse errors, version, validate."""

import os
import unittest

import harness

LONG = ("A lightweight Raspberry Pi tool that automatically uploads PDF and JSON files to the "
        "Morrik API.")
COMMANDS = ["config", "daemon", "install", "logs", "restart", "start", "status", "stop",
            "uninstall", "update", "validate", "version", "send", "resend", "health", "help", "completion"]

# ELF e_machine values and the names releases use for them; the 32-bit arm
# file without a loader is the static one for ARMv6.
ELF_ARCH = {62: "amd64", 183: "arm64", 40: "arm", 3: "386"}
PT_INTERP = 3


def built_arch():
    """The processor the executable under test was built for, from its ELF header."""
    with open(harness.tavel_bin(), "rb") as f:
        elf = f.read()
    order = "little" if elf[5] == 1 else "big"

    def number(offset, size):
        return int.from_bytes(elf[offset:offset + size], order)

    arch = ELF_ARCH[number(18, 2)]
    if arch == "arm":
        table, entry, count = number(28, 4), number(42, 2), number(44, 2)
        if all(number(table + i * entry, 4) != PT_INTERP for i in range(count)):
            return "armv6"
    return arch


def listed_commands(help_text):
    """The names in the "Commands:" block of a help text, in order."""
    block = help_text.split("\nCommands:\n", 1)[1].split("\n\n", 1)[0]
    return [line.split()[0] for line in block.splitlines()]


class HelpTest(harness.TavelTestCase):
    def test_root_without_command_prints_help(self):
        result = self.machine.run()
        self.assertExit(result, 0)
        self.assertEqual(result.stderr, "")
        self.assertEqual(result.stdout_lines[0], LONG)
        self.assertIn("\nAliases:\n  morrik-tavel-connect, tlvc, mtlvc, tavelc\n", result.stdout)
        self.assertEqual(listed_commands(result.stdout), sorted(COMMANDS))
        self.assertEqual(self.machine.run("--help").stdout, result.stdout)
        self.assertEqual(self.machine.run("help").stdout, result.stdout)

    def test_every_command_has_help(self):
        for command in COMMANDS:
            with self.subTest(command=command):
                result = self.machine.run(command, "-h")
                self.assertExit(result, 0)
                self.assertIn(f"\nUsage:\n  tavel-connect {command}", result.stdout)
                self.assertEqual(self.machine.run("help", command).stdout, result.stdout)

    def test_update_help_shows_example_and_flag(self):
        result = self.machine.run("update", "--help")
        self.assertIn("\nExamples:\n  tavel-connect update\n  tavel-connect update --version v1.2.3\n",
                      result.stdout)
        self.assertRegex(result.stdout, r"--version string +Version to download \(e\.g\. v1\.2\.3\), "
                                        r"defaults to latest \(default \"latest\"\)\n")


class ParseErrorTest(harness.TavelTestCase):
    def test_parse_errors_exit_1_with_error_and_hint_and_run_nothing(self):
        json_dir = self.machine.path("json")
        self.machine.write_config({"api_key": "k", "api_url": "http://127.0.0.1:9",
                                   "json_dir": json_dir})
        for args in (["bogus"], ["--bogus", "validate"], ["validate", "--bogus"],
                     ["validate", "-x", "extra"], ["update", "--version"], ["help", "bogus"],
                     ["completion", "tcsh"]):
            with self.subTest(args=args):
                result = self.machine.run(*args)
                self.assertExit(result, 1)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr_lines), 2, msg=result.stderr)
                self.assertRegex(result.stderr_lines[0], r"^Error: \S")
                self.assertRegex(result.stderr_lines[1], r"^Run 'tavel-connect.* --help' for usage\.$")
        # validate creates json_dir when it runs
        self.assertFalse(os.path.exists(json_dir))

    def test_messages_name_the_culprit(self):
        self.assertEqual(self.machine.run("bogus").stderr_lines[0],
                         'Error: unknown command "bogus" for "tavel-connect"')
        self.assertEqual(self.machine.run("validate", "--bogus").stderr_lines[0],
                         "Error: unknown flag: --bogus")
        self.assertEqual(self.machine.run("update", "--version").stderr_lines[0],
                         "Error: flag needs an argument: --version")


class VersionTest(harness.TavelTestCase):
    def test_prints_version_and_architecture(self):
        result = self.machine.run("version")
        self.assertExit(result, 0)
        self.assertEqual(result.stderr, "")
        self.assertEqual(len(result.stdout_lines), 2, msg=result.stdout)
        self.assertRegex(result.stdout_lines[0], r"^tavel-connect Version: \S+$")
        self.assertEqual(result.stdout_lines[1], f"Architecture: linux/{built_arch()}")


class ValidateTest(harness.TavelTestCase):
    def valid_config(self):
        return {"api_key": "secret", "api_url": "https://192.0.2.10:8443/api/",
                "pdf_dir": self.machine.path("alarm", "pdf"),
                "json_dir": self.machine.path("alarm", "json"),
                "quarantine_dir": self.machine.path("quarantine")}

    def assertValidate(self, status, line, *args):
        result = self.machine.run("validate", *args)
        self.assertExit(result, status)
        self.assertEqual(result.stdout_lines, [line])
        self.assertEqual(result.stderr, "")

    def test_without_configuration_file(self):
        self.assertValidate(1, "Failed to load configuration: open /etc/morrik-tavel-connect.json: "
                               "no such file or directory")

    def test_api_url_missing_or_empty_fails_in_loading(self):
        for config in ({"api_key": "k", "json_dir": self.machine.path("j")},
                       {"api_key": "k", "api_url": "", "json_dir": self.machine.path("j")}):
            with self.subTest(config=config):
                self.machine.write_config(config)
                self.assertValidate(1, "Failed to load configuration: api_url is invalid: "
                                       "scheme must be http or https")

    def test_only_a_valid_api_url(self):
        self.machine.write_config({"api_url": "https://192.0.2.10"})
        self.assertValidate(1, "Configuration is invalid: invalid configuration: "
                               "api_key must not be empty; json_dir must not be empty")

    def test_valid_configuration_creates_the_directories(self):
        config = self.valid_config()
        self.machine.write_config(config)
        self.assertValidate(0, "Configuration is valid.")
        for key in ("pdf_dir", "json_dir", "quarantine_dir"):
            self.assertEqual(os.listdir(config[key]), [], msg=key)

    def test_unknown_keys_are_named_on_standard_error_with_the_key_meant(self):
        config = {**self.valid_config(), "pdfdir": "/srv/pdf", "Json-Dir": "x", "comment": "y"}
        self.machine.write_config(config)
        result = self.machine.run("validate")
        self.assertExit(result, 0)
        self.assertEqual(result.stdout_lines, ["Configuration is valid."])
        self.assertEqual(result.stderr_lines, [
            'Warning: unknown key "pdfdir" ignored; did you mean "pdf_dir"?',
            'Warning: unknown key "Json-Dir" ignored; did you mean "json_dir"?',
            'Warning: unknown key "comment" ignored'])
        self.machine.write_config({"api_url": "https://192.0.2.10", "quarantine": "/q"})
        result = self.machine.run("validate")
        self.assertExit(result, 1)
        self.assertEqual(result.stdout_lines, [
            "Configuration is invalid: invalid configuration: api_key must not be empty; "
            "json_dir must not be empty"])
        self.assertEqual(result.stderr_lines, [
            'Warning: unknown key "quarantine" ignored; did you mean "quarantine_dir"?'])

    def test_settings_no_request_can_carry_are_refused_with_the_reason(self):
        invalid = "Configuration is invalid: invalid configuration: "
        cases = [
            ({"api_key": "k3y\r\nX-Injected: 1"},
             invalid + "api_key must not contain control characters: a carriage return at "
                       "position 4"),
            ({"api_key": "k3y\u0000"},
             invalid + "api_key must not contain control characters: a NUL byte at position 4"),
            ({"api_url": "https://192.0.2.10:99999"},
             invalid + "api_url is invalid: port 99999 is not between 1 and 65535"),
            ({"api_url": "http://192.0.2.10:0/api"},
             invalid + "api_url is invalid: port 0 is not between 1 and 65535"),
            ({"api_url": "127.0.0.1:8099"},
             "Failed to load configuration: api_url is invalid: scheme is missing: add http:// "
             "or https:// in front"),
        ]
        for change, line in cases:
            with self.subTest(change=change):
                self.machine.write_config({**self.valid_config(), **change})
                self.assertValidate(1, line)

    def test_further_words_are_ignored(self):
        self.machine.write_config(self.valid_config())
        self.assertValidate(0, "Configuration is valid.", "now", "please", "--", "--bogus")
        self.machine.remove_config()
        self.assertValidate(1, "Failed to load configuration: open /etc/morrik-tavel-connect.json: "
                               "no such file or directory", "extra")


if __name__ == "__main__":
    unittest.main()
