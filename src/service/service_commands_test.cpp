#include "service/service_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "service/fake_programs_testutil.h"
#include "service/unit_file.h"
#include "support/files.h"
#include "support/system_paths.h"

namespace tavel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Args = std::vector<std::string>;

// The expected unit is spelled out in full and compared byte for byte, so a change to the
// generated text has to be repeated here.
constexpr std::string_view kUnit =
    "[Unit]\n"
    "Description=tavel-connect File Listener\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "ExecStart=/usr/local/bin/tavel-connect daemon\n"
    "Restart=always\n"
    "User=root\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

constexpr std::string_view kDetached = "in=null out=null err=null";

// What systemctl show and journalctl say of a service before and after a
// start that went well.
constexpr std::string_view kStopped =
    "ActiveState=inactive\nSubState=dead\nNRestarts=0\nMainPID=0\n";
constexpr std::string_view kRunning =
    "ActiveState=active\nSubState=running\nNRestarts=0\nMainPID=42\n";
constexpr std::string_view kWatching =
    "time=2026-12-18T05:08:14.001Z level=INFO msg=\"File watcher started\" dir=/srv/json\n";

// The runs of an install that finds the service stopped and starts it.
const std::vector<Args> kInstallRuns = {
    {"systemctl", "show", "tavel-connect.service",
     "--property=ActiveState,SubState,NRestarts,MainPID,InvocationID"},
    {"systemctl", "daemon-reload"},
    {"systemctl", "enable", "tavel-connect.service"},
    {"systemctl", "start", "tavel-connect.service"},
};
constexpr std::string_view kAttached = "in=null out=ours err=ours";

// The service commands against fake systemctl and journalctl, with the unit
// directory in a temporary place. The installed executable's path keeps its
// real value: it only appears in texts.
class ServiceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavel-service-XXXXXX";
    root_ = mkdtemp(tmpl);
    saved_paths_ = systemPaths();
    systemPaths().unit_dir = root_;
    systemPaths().unit_file = UnitPath();
    saved_umask_ = umask(022);
    fakes_.Print("systemctl", "show", std::string(kStopped));
    fakes_.ShowAfterStart(std::string(kRunning));
    fakes_.Print("journalctl", "-o", std::string(kWatching));
  }
  void TearDown() override {
    umask(saved_umask_);
    systemPaths() = saved_paths_;
    // Not through a shell: a test that takes a program away leaves a PATH
    // in which no rm is found.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string UnitPath() const { return root_ + "/tavel-connect.service"; }
  std::string DropInPath() const {
    return root_ + "/tavel-connect.service.d/10-tavel-connect.conf";
  }
  // The runs up to the start, without those that look at its outcome.
  std::vector<Args> StepRuns() const {
    std::vector<Args> runs;
    for (const Args& run : fakes_.Calls()) {
      if (run[1] != "show" && run[0] != "journalctl") runs.push_back(run);
    }
    return runs;
  }
  bool UnitExists() const { return access(UnitPath().c_str(), F_OK) == 0; }
  std::string Install() {
    std::ostringstream out;
    RunInstall(out);
    return out.str();
  }
  std::string Uninstall() {
    std::ostringstream out;
    RunUninstall(out);
    return out.str();
  }

  // As a member it is built before SetUp and destroyed after TearDown, so the fakes are on PATH
  // for the whole test.
  FakePrograms fakes_;
  std::string root_;
  SystemPaths saved_paths_;
  mode_t saved_umask_ = 0;
};

TEST(UnitFile, IsTheElevenLines) {
  EXPECT_EQ(UnitFileContents("/usr/local/bin/tavel-connect"), kUnit);
}

TEST_F(ServiceCommandsTest, InstallWritesUnitEnablesAndStarts) {
  EXPECT_EQ(Install(),
            "Setting up systemd service...\nService installed and started successfully.\n");
  EXPECT_EQ(ReadFile(UnitPath()).value(), kUnit);
  struct stat st {};
  ASSERT_EQ(stat(UnitPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::vector<Args> calls = fakes_.Calls();
  ASSERT_GE(calls.size(), 7u);
  EXPECT_EQ(std::vector<Args>(calls.begin(), calls.begin() + 4), kInstallRuns);
  // Then it looks at the outcome: the state, and the daemon's word.
  EXPECT_EQ(calls[4], kInstallRuns[0]);
  EXPECT_EQ(calls[5], kInstallRuns[0]);
  EXPECT_EQ(calls[6][0], "journalctl");
  EXPECT_THAT(calls[6], ::testing::Contains("--grep=level=ERROR|msg=\"File watcher started\""));
  // The steps keep what systemctl says for their failure lines.
  for (std::size_t step : {1, 2, 3}) {
    const std::string streams = fakes_.Streams()[step];
    const std::size_t out = streams.find(" out="), err = streams.find(" err=");
    EXPECT_EQ(streams.substr(out + 5, err - out - 5), streams.substr(err + 5)) << streams;
    EXPECT_THAT(streams, ::testing::StartsWith("in=null out=pipe:"));
  }
}

TEST_F(ServiceCommandsTest, InstallWritesTheDropInBesideTheUnitAndUninstallRemovesIt) {
  Install();
  const std::string dropIn = ReadFile(DropInPath()).value();
  EXPECT_EQ(dropIn, ServiceDropInContents());
  for (const char* line :
       {"\n[Unit]\n", "\nStartLimitIntervalSec=0\n", "\n[Service]\n", "\nRestartSec=3s\n",
        "\nLogRateLimitIntervalSec=1s\n", "\nLogRateLimitBurst=1000000\n"}) {
    EXPECT_THAT(dropIn, ::testing::HasSubstr(line));
  }
  struct stat st {};
  ASSERT_EQ(stat(DropInPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  Uninstall();
  EXPECT_NE(access((root_ + "/tavel-connect.service.d").c_str(), F_OK), 0);

  // An operator's own drop-in stays, and so does its directory.
  Install();
  std::ofstream(root_ + "/tavel-connect.service.d/override.conf") << "[Service]\nNice=5\n";
  Uninstall();
  EXPECT_NE(access(DropInPath().c_str(), F_OK), 0);
  EXPECT_EQ(ReadFile(root_ + "/tavel-connect.service.d/override.conf").value(),
            "[Service]\nNice=5\n");
}

TEST_F(ServiceCommandsTest, InstallSaysSoWhenTheServiceDoesNotRun) {
  fakes_.ShowAfterStart("ActiveState=activating\nSubState=auto-restart\nNRestarts=1\nMainPID=0\n");
  const std::string error =
      "time=2026-12-18T05:08:14.001Z level=ERROR msg=\"Failed to load config. Please run "
      "'tavel-connect config'.\" error=\"open /etc/morrik-tavel-connect.json: no such file or "
      "directory\"";
  fakes_.Print("journalctl", "-o", std::string(kWatching) + error + "\n");
  EXPECT_EQ(Install(),
            "Setting up systemd service...\n"
            "Service installed, but it is not running (activating, auto-restart).\n"
            "The daemon's last error: " +
                error +
                "\n"
                "systemd starts it again every 3 s: it runs as soon as the cause is mended.\n");
  std::ostringstream out;
  EXPECT_EQ(RunInstallWithResendTimer("5m", out), 1);
  EXPECT_THAT(out.str(), ::testing::EndsWith("runs every 5m.\n"));
}

TEST_F(ServiceCommandsTest, InstallRestartsARunningServiceOnlyWhenItsUnitChanged) {
  fakes_.Print("systemctl", "show",
               "ActiveState=active\nSubState=running\nNRestarts=0\nMainPID=41\n");
  std::ostringstream out;
  RunInstall(out, /*sendMissed=*/true);
  EXPECT_THAT(
      out.str(),
      ::testing::EndsWith("Service installed and restarted successfully: it runs the new unit.\n"));
  EXPECT_THAT(StepRuns(),
              ::testing::Contains(Args{"systemctl", "restart", "tavel-connect.service"}));

  fakes_.Reset();
  fakes_.Print("systemctl", "show", std::string(kRunning));
  RunInstall(out, /*sendMissed=*/true);
  EXPECT_THAT(StepRuns(), ElementsAre(Args{"systemctl", "daemon-reload"},
                                      Args{"systemctl", "enable", "tavel-connect.service"},
                                      Args{"systemctl", "start", "tavel-connect.service"}));
  EXPECT_THAT(out.str(), ::testing::EndsWith("Service installed and started successfully.\n"));
}

TEST_F(ServiceCommandsTest, AFailingStepShowsWhatSystemctlSaid) {
  fakes_.Print("systemctl", "enable",
               "Failed to enable unit: Unit file /etc/systemd/system/tavel-connect.service is "
               "masked.\n");
  fakes_.ExitWith("systemctl", "enable", 1);
  EXPECT_EQ(Install(),
            "Setting up systemd service...\nFailed to enable service: exit status 1: Failed to "
            "enable unit: Unit file /etc/systemd/system/tavel-connect.service is masked.\n");
}

// The stale file has over 400 bytes and the real unit fewer than 200, so writing without
// truncation would leave a visible tail of # characters.
TEST_F(ServiceCommandsTest, InstallRewritesAnExistingUnit) {
  std::ofstream(UnitPath()) << "stale unit that is longer than the real one, by quite a bit\n"
                            << std::string(400, '#');
  Install();
  EXPECT_EQ(ReadFile(UnitPath()).value(), kUnit);
}

TEST_F(ServiceCommandsTest, InstallStopsAtTheFirstFailingStep) {
  struct Case {
    std::string failing;
    int status;
    std::string last_line;
    std::size_t runs;
  } cases[] = {
      {"daemon-reload", 1, "Failed to reload systemd: exit status 1\n", 2},
      {"enable", 4, "Failed to enable service: exit status 4\n", 3},
      {"start", 5, "Failed to start service: exit status 5\n", 4},
  };
  for (const auto& c : cases) {
    FakePrograms fakes;
    fakes.ExitWith("systemctl", c.failing, c.status);
    EXPECT_EQ(Install(), "Setting up systemd service...\n" + c.last_line) << c.failing;
    EXPECT_EQ(fakes.Calls().size(), c.runs) << c.failing;
    EXPECT_EQ(fakes.Calls().back()[1], c.failing);
    EXPECT_TRUE(UnitExists());
  }
}

// A regular file stands where a directory is needed, so opening the unit fails with "not a
// directory" even for root, whom permissions would not stop.
TEST_F(ServiceCommandsTest, InstallWithoutUnitDirectoryRunsNothing) {
  std::ofstream(root_ + "/plain") << "x";
  systemPaths().unit_file = root_ + "/plain/tavel-connect.service";
  EXPECT_EQ(Install(),
            "Setting up systemd service...\nFailed to write service file (sudo required): open " +
                root_ + "/plain/tavel-connect.service: not a directory\n");
  EXPECT_THAT(fakes_.Calls(), IsEmpty());
}

TEST_F(ServiceCommandsTest, InstallWithoutSystemctlKeepsTheUnit) {
  // This also cuts PATH down to the fakes' directory, so a real systemctl on the machine cannot
  // step in.
  fakes_.Uninstall("systemctl");
  EXPECT_EQ(Install(),
            "Setting up systemd service...\nFailed to reload systemd: exec systemctl: executable "
            "file not found in search path\n");
  EXPECT_EQ(ReadFile(UnitPath()).value(), kUnit);
}

constexpr std::string_view kUninstalled =
    "Running uninstall...\n"
    "The configuration /etc/morrik-tavel-connect.json, the configured directories and the "
    "daemon's records in /var/lib/tavel-connect stay.\n"
    "Service removed from systemd. To delete the binary, run 'sudo rm "
    "/usr/local/bin/tavel-connect'.\n";

TEST_F(ServiceCommandsTest, UninstallStopsDisablesAndRemoves) {
  Install();
  FakePrograms fakes;
  EXPECT_EQ(Uninstall(), kUninstalled);
  EXPECT_FALSE(UnitExists());
  EXPECT_THAT(fakes.Calls(), ElementsAre(Args{"systemctl", "stop", "tavel-connect.service"},
                                         Args{"systemctl", "disable", "tavel-connect.service"},
                                         Args{"systemctl", "reset-failed", "tavel-connect.service",
                                              "tavel-connect-resend.service"},
                                         Args{"systemctl", "daemon-reload"}));
  EXPECT_THAT(fakes.Streams(), ElementsAre(kDetached, kDetached, kDetached, kDetached));
}

TEST_F(ServiceCommandsTest, UninstallToleratesEverything) {
  for (const char* step : {"stop", "disable", "reset-failed", "daemon-reload"})
    fakes_.ExitWith("systemctl", step, 1);
  EXPECT_EQ(Uninstall(), kUninstalled);
  EXPECT_EQ(fakes_.Calls().size(), 4u);
  fakes_.Uninstall("systemctl");
  EXPECT_EQ(Uninstall(), kUninstalled);
}

TEST_F(ServiceCommandsTest, UninstallWarnsWhenTheUnitCannotBeRemoved) {
  ASSERT_EQ(mkdir(UnitPath().c_str(), 0755), 0);
  std::ofstream(UnitPath() + "/x") << "x";
  EXPECT_EQ(Uninstall(), "Running uninstall...\nWarning: failed to remove service file: remove " +
                             UnitPath() + ": is a directory\n" +
                             std::string(kUninstalled.substr(kUninstalled.find('\n') + 1)));
  EXPECT_EQ(fakes_.Calls().size(), 4u);
}

// Each command goes through three rounds: success, exit status 3, and program not found. The
// status command expects 0 throughout, the others turn both kinds of failure into 1.
TEST_F(ServiceCommandsTest, ThinCommandsRunAttachedAndReportTheirStatus) {
  struct Case {
    std::string name;
    std::function<int()> run;
    Args args;
    int status_on_failure;
  } cases[] = {
      {"start", RunStart, {"systemctl", "start", "tavel-connect.service"}, 1},
      {"stop", RunStop, {"systemctl", "stop", "tavel-connect.service"}, 1},
      {"restart", RunRestart, {"systemctl", "restart", "tavel-connect.service"}, 1},
      {"status", RunStatus, {"systemctl", "status", "tavel-connect.service"}, 0},
      {"logs", RunLogs, {"journalctl", "-u", "tavel-connect.service", "-f", "-n", "50"}, 1},
  };
  for (const auto& c : cases) {
    FakePrograms fakes;
    EXPECT_EQ(c.run(), 0) << c.name;
    // The fakes match on the first argument, which for logs is -u rather than a subcommand.
    fakes.ExitWith(c.args[0], c.args[1], 3);
    EXPECT_EQ(c.run(), c.status_on_failure) << c.name;
    // Two identical entries, one for the successful run and one for the failing one; the round
    // without the program comes after this check.
    EXPECT_THAT(fakes.Calls(), ElementsAre(c.args, c.args)) << c.name;
    EXPECT_THAT(fakes.Streams(), ElementsAre(kAttached, kAttached)) << c.name;
    fakes.Uninstall(c.args[0]);
    EXPECT_EQ(c.run(), c.status_on_failure) << c.name << " not found";
  }
}

// The pair 999999s and 1000000s marks the upper limit at six digits. The refused texts cover a
// missing number or unit, zero, a leading zero, a sign, a fraction, spaces and a wrong or longer
// unit.
TEST(ResendInterval, WholeNumbersOfSecondsMinutesHoursOrDays) {
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {"30s", true},   {"5m", true},   {"1h", true},        {"2d", true},    {"999999s", true},
      {"", false},     {"5", false},   {"m", false},        {"0m", false},   {"05m", false},
      {"5M", false},   {"5x", false},  {"-5m", false},      {"1.5h", false}, {"5 m", false},
      {"5min", false}, {" 5m", false}, {"1000000s", false},
  };
  for (const auto& c : cases) {
    const Result<std::string> parsed = ParseResendInterval(c.text);
    EXPECT_EQ(parsed.ok(), c.accepted) << c.text;
    if (parsed.ok()) {
      // An accepted interval comes back unchanged, not converted to another unit.
      EXPECT_EQ(*parsed, c.text);
    }
  }
  EXPECT_EQ(ParseResendInterval("5x").error().text(),
            "invalid interval \"5x\": give a whole number followed by s, m, h or d (e.g. 30s, "
            "5m, 1h)");
}

// --send-missed changes the daemon's command line and nothing else, with
// the timer or without.
TEST_F(ServiceCommandsTest, InstallWithSendMissedRunsTheDaemonWithIt) {
  std::string unit(kUnit);
  // The 8 characters replaced are the space, the word daemon and the newline. Searching with the
  // newline ties the match to the end of the command line.
  unit.replace(unit.find(" daemon\n"), 8, " daemon --send-missed\n");
  std::ostringstream out;
  RunInstall(out, /*sendMissed=*/true);
  EXPECT_EQ(ReadFile(UnitPath()).value(), unit);
  // Installs over the unit just written, so the flag must survive a repeated install that adds the
  // timer.
  EXPECT_EQ(RunInstallWithResendTimer("5m", out, /*sendMissed=*/true), 0);
  EXPECT_EQ(ReadFile(UnitPath()).value(), unit);
}

// --send-on-close too, alone or with --send-missed, in one order on the
// daemon's command line whatever the order of install's flags.
TEST_F(ServiceCommandsTest, InstallWithSendOnCloseRunsTheDaemonWithIt) {
  const struct {
    bool sendMissed;
    const char* execStart;
  } cases[] = {
      {false, " daemon --send-on-close\n"},
      {true, " daemon --send-missed --send-on-close\n"},
  };
  for (const auto& c : cases) {
    std::string unit(kUnit);
    unit.replace(unit.find(" daemon\n"), 8, c.execStart);
    std::ostringstream out;
    RunInstall(out, c.sendMissed, /*sendOnClose=*/true);
    EXPECT_EQ(ReadFile(UnitPath()).value(), unit);
    EXPECT_EQ(RunInstallWithResendTimer("5m", out, c.sendMissed, /*sendOnClose=*/true), 0);
    EXPECT_EQ(ReadFile(UnitPath()).value(), unit);
  }
}

TEST_F(ServiceCommandsTest, InstallWithTheTimerAddsItsUnitsAndSteps) {
  std::ostringstream out;
  EXPECT_EQ(RunInstallWithResendTimer("5m", out), 0);
  EXPECT_EQ(out.str(),
            "Setting up systemd service...\nService installed and started successfully.\n"
            "Resend timer installed: '/usr/local/bin/tavel-connect resend' runs every 5m.\n");
  EXPECT_EQ(ReadFile(UnitPath()).value(), kUnit);
  EXPECT_EQ(ReadFile(root_ + "/tavel-connect-resend.service").value(),
            ResendServiceContents("/usr/local/bin/tavel-connect"));
  EXPECT_EQ(ReadFile(root_ + "/tavel-connect-resend.timer").value(), ResendTimerContents("5m"));
  EXPECT_THAT(StepRuns(), ElementsAre(Args{"systemctl", "daemon-reload"},
                                      Args{"systemctl", "enable", "tavel-connect.service"},
                                      Args{"systemctl", "start", "tavel-connect.service"},
                                      Args{"systemctl", "enable", "tavel-connect-resend.timer"},
                                      Args{"systemctl", "restart", "tavel-connect-resend.timer"}));
  EXPECT_THAT(ResendTimerContents("5m"), ::testing::HasSubstr("\nAccuracySec=1s\n"));
}

// The refused interval must leave neither a unit file nor a systemctl run behind.
TEST_F(ServiceCommandsTest, InstallRefusesABadIntervalBeforeWritingAnything) {
  std::ostringstream out;
  EXPECT_EQ(RunInstallWithResendTimer("5 minutes", out), 1);
  EXPECT_THAT(out.str(), ::testing::StartsWith("Invalid --resend-every: invalid interval"));
  EXPECT_FALSE(UnitExists());
  EXPECT_THAT(fakes_.Calls(), IsEmpty());
}

// The fakes match on the first argument alone, so the key enable stops the service's step before
// the timer's enable is reached. The key restart belongs to the timer, as the service uses start.
TEST_F(ServiceCommandsTest, InstallWithTheTimerExits1AtAFailingStep) {
  struct Case {
    std::string failing;
    std::string last_line;
  } cases[] = {
      {"daemon-reload", "Failed to reload systemd: exit status 1\n"},
      {"enable", "Failed to enable service: exit status 1\n"},
      {"start", "Failed to start service: exit status 1\n"},
      {"restart", "Failed to start resend timer: exit status 1\n"},
  };
  for (const auto& c : cases) {
    FakePrograms fakes;
    fakes.ExitWith("systemctl", c.failing, 1);
    std::ostringstream out;
    EXPECT_EQ(RunInstallWithResendTimer("5m", out), 1) << c.failing;
    // Just the end is compared, because in the restart case the service's success line has already
    // been printed.
    EXPECT_THAT(out.str(), ::testing::EndsWith(c.last_line)) << c.failing;
  }
  // The last case fails before any systemctl step: the unit's parent is a regular file, so the
  // unit cannot be written.
  std::ofstream(root_ + "/plain") << "x";
  systemPaths().unit_file = root_ + "/plain/tavel-connect.service";
  std::ostringstream out;
  EXPECT_EQ(RunInstallWithResendTimer("5m", out), 1);
  EXPECT_THAT(out.str(), ::testing::HasSubstr("Failed to write service file (sudo required)"));
}

TEST_F(ServiceCommandsTest, UninstallRemovesTheTimerWhenPresent) {
  std::ostringstream ignored;
  RunInstallWithResendTimer("1h", ignored);
  FakePrograms fakes;
  EXPECT_EQ(Uninstall(), kUninstalled);
  EXPECT_THAT(fakes.Calls(), ElementsAre(Args{"systemctl", "stop", "tavel-connect-resend.timer",
                                              "tavel-connect-resend.service"},
                                         Args{"systemctl", "disable", "tavel-connect-resend.timer"},
                                         Args{"systemctl", "stop", "tavel-connect.service"},
                                         Args{"systemctl", "disable", "tavel-connect.service"},
                                         Args{"systemctl", "reset-failed", "tavel-connect.service",
                                              "tavel-connect-resend.service"},
                                         Args{"systemctl", "daemon-reload"}));
  for (const char* name : {"tavel-connect-resend.timer", "tavel-connect-resend.service"}) {
    EXPECT_NE(access((root_ + "/" + name).c_str(), F_OK), 0) << name;
  }
}

}  // namespace
}  // namespace tavel
