#include "commands/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <utility>

namespace tavel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Has to equal the size of Subcommands(): the fixture indexes that span up to this count without a
// check. Adding a subcommand means raising this number and extending the sorted list in the root
// help test.
constexpr std::size_t kCount = 15;

// What the recording actions saw.
struct Recorded {
  std::string command;  // empty while nothing ran
  std::vector<std::string> args;
  std::string update_version;
  bool dry_run = false;
  std::string resend_every = {};
  bool send_missed = false;
  bool send_on_close = false;
};
Recorded recorded;
int status_to_return = 0;

template <std::size_t I>
int Record(const Invocation& inv) {
  recorded = {std::string(Subcommands()[I].use),
              inv.args,
              inv.update_version,
              inv.dry_run,
              inv.resend_every,
              inv.send_missed,
              inv.send_on_close};
  return status_to_return;
}

// Expands the indices 0 to 14 into Record<0>, Record<1> and so on, so element i is the recorder
// for row i of the table. The order must stay the same as in Subcommands(), or names would be
// recorded for the wrong command.
template <std::size_t... I>
constexpr std::array<Action, kCount> Recorders(std::index_sequence<I...>) {
  return {Record<I>...};
}

// The program's command tree with every action replaced by a recorder.
class CommandLineTest : public ::testing::Test {
 protected:
  CommandLineTest() {
    const auto recorders = Recorders(std::make_index_sequence<kCount>());
    for (std::size_t i = 0; i < kCount; ++i) {
      // Copies the row, but its texts and flags are views that still refer to the program's own
      // data; only the action is replaced.
      table_[i] = Subcommands()[i];
      table_[i].action = recorders[i];
    }
    recorded = {};
    status_to_return = 0;
  }

  // Clears the output of the previous call but not `recorded`, so after several runs in one test
  // it still holds the last action that ran. The loops below rely on that to show that no case ran
  // anything.
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return Execute(table_, std::move(args), out_, err_);
  }
  std::string Out() const { return out_.str(); }
  std::string Err() const { return err_.str(); }
  // For calls that must succeed quietly: checks for status 0 and an empty error stream, then
  // returns standard output. It uses EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  std::string Help(std::vector<std::string> args) {
    EXPECT_EQ(Run(args), 0) << Err();
    EXPECT_THAT(Err(), IsEmpty());
    return Out();
  }

 private:
  std::array<CommandSpec, kCount> table_;
  std::ostringstream out_, err_;
};

// Looks at the real table, before any action is replaced, so a row without an action shows up here
// and not in the fixture's tests.
TEST(Subcommands, AllFifteenWithTheirActions) {
  ASSERT_EQ(Subcommands().size(), kCount);
  for (const CommandSpec& command : Subcommands())
    EXPECT_NE(command.action, nullptr) << command.use;
}

// The usage hint names the deepest command reached before the error: `update --bogus=1` points to
// `update --help`, while `help bogus` points to the program's own help. Flags belong to one
// command, so `--version` is unknown to `validate` and even to `version`. A leading `--` also
// stops the next word from being taken as a command.
TEST_F(CommandLineTest, ParseErrorsRunNothingAndExitOne) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"bogus"},
       "Error: unknown command \"bogus\" for \"tavel-connect\"\n"
       "Run 'tavel-connect --help' for usage.\n"},
      {{"--bogus", "validate"},
       "Error: unknown flag: --bogus\nRun 'tavel-connect --help' for usage.\n"},
      {{"update", "--bogus=1"},
       "Error: unknown flag: --bogus\n"
       "Run 'tavel-connect update --help' for usage.\n"},
      {{"validate", "x", "-q"},
       "Error: unknown flag: -q\n"
       "Run 'tavel-connect validate --help' for usage.\n"},
      {{"update", "--version"},
       "Error: flag needs an argument: --version\n"
       "Run 'tavel-connect update --help' for usage.\n"},
      {{"validate", "--version", "v1"},
       "Error: unknown flag: --version\n"
       "Run 'tavel-connect validate --help' for usage.\n"},
      {{"version", "--version="},
       "Error: unknown flag: --version\n"
       "Run 'tavel-connect version --help' for usage.\n"},
      {{"completion", "tcsh"},
       "Error: unknown command \"tcsh\" for \"tavel-connect completion\"\n"
       "Run 'tavel-connect completion --help' for usage.\n"},
      {{"help", "bogus"},
       "Error: unknown command \"bogus\" for \"tavel-connect\"\n"
       "Run 'tavel-connect --help' for usage.\n"},
      {{"--", "validate"},
       "Error: unknown command \"validate\" for \"tavel-connect\"\n"
       "Run 'tavel-connect --help' for usage.\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), 1) << c.args.front();
    EXPECT_EQ(Err(), c.err);
    EXPECT_THAT(Out(), IsEmpty());
    EXPECT_THAT(recorded.command, IsEmpty());
  }
}

// Flags and words may be mixed: `update x --version v2 y` leaves the words x and y. After `--` a
// word such as `--bogus` is plain text, and the `--` itself is dropped.
TEST_F(CommandLineTest, ExtraWordsAreHandedOverAndIgnored) {
  const struct {
    std::vector<std::string> args;
    std::string command;
    std::vector<std::string> words;
  } cases[] = {
      {{"validate"}, "validate", {}},
      {{"validate", "a", "b"}, "validate", {"a", "b"}},
      {{"version", "config"}, "version", {"config"}},
      {{"daemon", "a", "--", "--bogus", "b"}, "daemon", {"a", "--bogus", "b"}},
      {{"update", "x", "--version", "v2", "y"}, "update", {"x", "y"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), 0) << Err();
    EXPECT_EQ(recorded.command, c.command);
    EXPECT_EQ(recorded.args, c.words);
  }
}

// An absent flag gives "latest", but one given with an empty value gives an empty string, not the
// default. When repeated, the last one wins: a, then b, gives b.
TEST_F(CommandLineTest, UpdateReceivesTheVersionFlag) {
  const struct {
    std::vector<std::string> args;
    std::string version;
  } cases[] = {
      {{"update"}, "latest"},
      {{"update", "--version", "v1.2.3"}, "v1.2.3"},
      {{"update", "--version=v1.2.3"}, "v1.2.3"},
      {{"update", "--version="}, ""},
      {{"update", "--version", ""}, ""},
      {{"update", "--version", "a", "--version=b"}, "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), 0) << Err();
    EXPECT_EQ(recorded.command, "update");
    EXPECT_EQ(recorded.update_version, c.version) << c.args.back();
  }
}

TEST_F(CommandLineTest, SendAndInstallReceiveTheirFlags) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> words;
    bool dry_run;
    std::string resend_every;
  } cases[] = {
      {{"send", "a.json", "b.pdf"}, {"a.json", "b.pdf"}, false, ""},
      {{"send", "--dry-run", "a.json"}, {"a.json"}, true, ""},
      {{"send", "a.json", "--dry-run", "--", "--odd.json"}, {"a.json", "--odd.json"}, true, ""},
      {{"install"}, {}, false, ""},
      {{"install", "--resend-every", "5m"}, {}, false, "5m"},
      {{"install", "--resend-every=1h"}, {}, false, "1h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), 0) << Err();
    EXPECT_EQ(recorded.args, c.words) << c.args.back();
    EXPECT_EQ(recorded.dry_run, c.dry_run) << c.args.back();
    EXPECT_EQ(recorded.resend_every, c.resend_every) << c.args.back();
  }
  // Unlike `--version=` for update, an empty value is refused here as if the argument were absent.
  EXPECT_EQ(Run({"install", "--resend-every="}), 1);
  EXPECT_EQ(Err(),
            "Error: flag needs an argument: --resend-every\n"
            "Run 'tavel-connect install --help' for usage.\n");
  EXPECT_EQ(Run({"install", "--dry-run"}), 1);
  EXPECT_EQ(Err(),
            "Error: unknown flag: --dry-run\nRun 'tavel-connect install --help' for usage.\n");
}

TEST_F(CommandLineTest, DaemonAndInstallTakeSendOnCloseWithTheOtherFlagsInAnyOrder) {
  const struct {
    std::vector<std::string> args;
    bool send_missed;
    bool send_on_close;
    std::string resend_every;
  } cases[] = {
      {{"daemon"}, false, false, ""},
      {{"daemon", "--send-on-close"}, false, true, ""},
      {{"daemon", "--send-on-close", "--send-missed"}, true, true, ""},
      {{"install", "--send-on-close"}, false, true, ""},
      {{"install", "--send-missed", "--send-on-close", "--resend-every", "5m"}, true, true, "5m"},
      {{"install", "--resend-every=1h", "--send-on-close", "--send-missed"}, true, true, "1h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), 0) << Err();
    EXPECT_EQ(recorded.command, c.args.front());
    EXPECT_EQ(recorded.send_missed, c.send_missed) << c.args.back();
    EXPECT_EQ(recorded.send_on_close, c.send_on_close) << c.args.back();
    EXPECT_EQ(recorded.resend_every, c.resend_every) << c.args.back();
  }
  EXPECT_EQ(Run({"send", "--send-on-close", "a.json"}), 1);
  EXPECT_THAT(Help({"daemon", "--help"}),
              HasSubstr("  --send-on-close  Send a whole file as soon as its writer closes it or "
                        "it is moved in, without the 2 s quiet period\n"));
}

TEST_F(CommandLineTest, SendHelpShowsItsFilesAndFlag) {
  const std::string help = Help({"send", "--help"});
  EXPECT_THAT(help, HasSubstr("\nUsage:\n  tavel-connect send [FILE...] [flags]\n"));
  EXPECT_THAT(help,
              HasSubstr("  --dry-run  Show the requests that would be made, without a server\n"));
}

TEST_F(CommandLineTest, ActionStatusIsTheExitStatus) {
  status_to_return = 1;
  EXPECT_EQ(Run({"stop"}), 1);
  EXPECT_EQ(recorded.command, "stop");
}

TEST_F(CommandLineTest, RootWithoutCommandPrintsItsHelp) {
  const std::string help = Help({});
  EXPECT_THAT(help, StartsWith("A lightweight Raspberry Pi tool that automatically uploads PDF and "
                               "JSON files to the Morrik API.\n"));
  EXPECT_THAT(help, HasSubstr("\nAliases:\n  morrik-tavel-connect, tlvc, mtlvc, tavelc\n"));
  EXPECT_EQ(Help({"--help"}), help);
  EXPECT_EQ(Help({"-h"}), help);
  EXPECT_EQ(Help({"help"}), help);
  EXPECT_THAT(recorded.command, IsEmpty());
}

TEST_F(CommandLineTest, RootHelpListsCommandsSortedByNameWithShortText) {
  const std::string help = Help({});
  const auto from = help.find("Commands:\n");
  // Must stop the test here, since substr would throw on npos.
  ASSERT_NE(from, std::string::npos);
  std::istringstream block(help.substr(from));
  std::vector<std::string> lines;
  // The command block ends at the first blank line, which keeps later sections of the help out of
  // the comparison.
  for (std::string line; std::getline(block, line) && !line.empty();) lines.push_back(line);
  // Seventeen commands: the fifteen of the table plus `completion` and `help`, which the table
  // doesn't hold. ElementsAre also fixes their order.
  EXPECT_THAT(lines,
              ElementsAre("Commands:",  //
                          "  completion  Print a shell completion script (bash, fish, zsh)",
                          "  config      Create or update the local configuration",
                          "  daemon      Run the file watcher in foreground mode",
                          "  health      Check the service, configuration, server, deliveries "
                          "and quarantine",
                          "  help        Show help for any command",
                          "  install     Install and start the systemd service",
                          "  logs        Show recent service logs and follow output",
                          "  resend      Send the files in the quarantine directory again",
                          "  restart     Restart the tavel-connect service",
                          "  send        Send files to the API now, as the daemon would",
                          "  start       Start the tavel-connect service",
                          "  status      Show the status of the tavel-connect service",
                          "  stop        Stop the tavel-connect service",
                          "  uninstall   Remove the service from systemd",
                          "  update      Download the latest binary and restart the service",
                          "  validate    Validate configuration and directory accessibility",
                          "  version     Show the installed version"));
}

// Three ways to ask for help must give identical text, also one level down: `help completion bash`
// matches `completion bash -h`. The usage check compares just the first word of the command.
TEST_F(CommandLineTest, EveryCommandHasHelpFlagsAndHelpTopic) {
  std::vector<std::vector<std::string>> commands = {
      {"help"}, {"completion"}, {"completion", "bash"}};
  for (const CommandSpec& command : Subcommands()) commands.push_back({std::string(command.use)});
  for (const auto& cmd : commands) {
    auto with = [&](std::string flag) {
      // Works on a copy, as `cmd` is used again for the other spellings.
      auto args = cmd;
      args.push_back(flag);
      return args;
    };
    auto topic = cmd;
    topic.insert(topic.begin(), "help");
    const std::string help = Help(topic);
    EXPECT_THAT(help, HasSubstr("\nUsage:\n  tavel-connect " + cmd.front()));
    EXPECT_EQ(Help(with("-h")), help);
    EXPECT_EQ(Help(with("--help")), help);
  }
  EXPECT_THAT(recorded.command, IsEmpty());
}

TEST_F(CommandLineTest, UpdateHelpShowsExampleAndFlag) {
  const std::string help = Help({"update", "--help"});
  EXPECT_THAT(help, StartsWith("Download the latest binary and restart the service\n"));
  EXPECT_THAT(help, HasSubstr("\nExamples:\n"
                              "  tavel-connect update\n"
                              "  tavel-connect update --version v1.2.3\n"));
  EXPECT_THAT(help, HasSubstr("  --version string  Version to download (e.g. v1.2.3), defaults to "
                              "latest (default \"latest\")\n"));
}

TEST_F(CommandLineTest, CompletionAloneShowsItsUsage) {
  const std::string help = Help({"completion"});
  EXPECT_EQ(help, Help({"completion", "--help"}));
  // Names are padded to the longest, `bash`, plus two spaces, so `zsh` is followed by three.
  EXPECT_THAT(help, HasSubstr("  bash  "));
  EXPECT_THAT(help, HasSubstr("  fish  "));
  EXPECT_THAT(help, HasSubstr("  zsh   "));
}

TEST_F(CommandLineTest, CompletionPrintsAScriptPerShell) {
  EXPECT_THAT(Help({"completion", "bash"}),
              HasSubstr("complete -F _tavel_connect tavel-connect\n"));
  EXPECT_THAT(Help({"completion", "zsh"}), StartsWith("#compdef tavel-connect\n"));
  EXPECT_THAT(Help({"completion", "fish"}), HasSubstr("complete -c tavel-connect "));
}

// Calls the function directly, without the parser, so the Invocation is filled by position: both
// streams, no words, then the version.
TEST(NotAvailable, SaysSoOnStandardErrorAndFails) {
  std::ostringstream out, err;
  EXPECT_EQ(NotAvailable(Invocation{out, err, {}, "latest"}, "daemon"), 1);
  EXPECT_EQ(err.str(), "Error: the daemon command is not available in this build\n");
  EXPECT_THAT(out.str(), IsEmpty());
}

}  // namespace
}  // namespace tavel
