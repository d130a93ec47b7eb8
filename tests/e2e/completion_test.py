"""The completion scripts, run in the shells they are written for."""

import subprocess
import unittest

import harness

ROOT_COMMANDS = sorted(["completion", "config", "daemon", "help", "install", "logs", "restart",
                        "start", "status", "stop", "uninstall", "update", "validate", "version",
                        "send", "resend", "health"])

# The words typed (the last one is being completed) and what is offered.
CASES = [
    ("tavel-connect ", ROOT_COMMANDS),
    ("tavel-connect st", ["start", "status", "stop"]),
    ("tavel-connect --", ["--help"]),
    ("tavel-connect update --", ["--help", "--version"]),
    ("tavel-connect update --version ", ["latest"]),
    ("tavel-connect update --version v1 ", []),
    ("tavel-connect update --version v1 --", ["--help", "--version"]),
    ("tavel-connect validate --", ["--help"]),
    ("tavel-connect validate extra ", []),
    ("tavel-connect help ", ROOT_COMMANDS),
    ("tavel-connect help up", ["update"]),
    ("tavel-connect completion ", ["bash", "fish", "zsh"]),
    ("tavel-connect completion zsh --", ["--help"]),
    ("tavel-connect se", ["send"]),
    ("tavel-connect send --", ["--dry-run", "--help"]),
    ("tavel-connect send harness_t", ["harness_test.py"]),
    ("tavel-connect send --dry-run a.json harness_t", ["harness_test.py"]),
    ("tavel-connect install --", ["--help", "--resend-every", "--send-missed", "--send-on-close"]),
    ("tavel-connect daemon --", ["--help", "--send-missed", "--send-on-close"]),
    ("tavel-connect install --resend-every ", []),
    ("tavel-connect he", ["health", "help"]),
    ("tavel-connect health --", ["--help", "--no-connect", "--output", "--prometheus"]),
]

BASH = r"""
source "$1"; shift
COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
_tavel_connect
printf '%s\n' "${COMPREPLY[@]}"
"""

# The completion system's own functions replaced by ones that print what
# they are offered.
ZSH = r"""
compdef() { :; }
_describe() { local name=${@[-1]}; print -l -- ${${(@P)name}%%:*}; }
_files() { print -l -- ${words[CURRENT]}*(N); }
compadd() { [[ $1 == -a ]] && print -l -- ${(@P)2}; }
source "$1"; shift
words=("$@"); CURRENT=$#
_tavel_connect
"""

FISH = r"""
source $argv[1]
complete -C $argv[2]
"""


class CompletionTest(harness.TavelTestCase):
    def script(self, shell):
        result = self.machine.run("completion", shell)
        self.assertExit(result, 0)
        path = self.machine.path(f"completion.{shell}")
        with open(path, "w") as f:
            f.write(result.stdout)
        return path

    def offered(self, shell, script, line):
        words = line.split(" ")
        if shell == "bash":
            argv = ["bash", "--norc", "-c", BASH, "_", script, *words]
        elif shell == "zsh":
            argv = ["zsh", "-f", "-c", ZSH, "_", script, *words]
        else:
            argv = ["fish", "--no-config", "-c", FISH, script, line]
        out = subprocess.run(argv, capture_output=True, text=True, check=True, timeout=60).stdout
        names = [entry.split("\t")[0] for entry in out.splitlines() if entry]
        return sorted(n for n in names if n.startswith(words[-1]))

    def test_each_shell_offers_commands_flags_and_values(self):
        for shell in ("bash", "zsh", "fish"):
            script = self.script(shell)
            for line, expected in CASES:
                with self.subTest(shell=shell, line=line):
                    self.assertEqual(self.offered(shell, script, line), expected)

    def test_scripts_parse(self):
        for shell, check in (("bash", ["bash", "-n"]), ("zsh", ["zsh", "-n"]),
                             ("fish", ["fish", "--no-execute"])):
            with self.subTest(shell=shell):
                result = subprocess.run(check + [self.script(shell)], capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, msg=result.stderr)

    def test_completion_alone_prints_its_usage(self):
        result = self.machine.run("completion")
        self.assertExit(result, 0)
        self.assertIn("\nUsage:\n  tavel-connect completion <command>", result.stdout)
        self.assertEqual(self.machine.run("completion", "--help").stdout, result.stdout)


if __name__ == "__main__":
    unittest.main()
