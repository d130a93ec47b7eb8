#include "commands/health_report.h"

#include <gtest/gtest.h>

namespace tavel {
namespace {

using State = HealthFacts::Service::State;

// A healthy machine: service running, configuration valid, server reached,
// figures read, quarantine empty. Each case spoils one thing or two.
HealthFacts Healthy() {
  HealthFacts f;
  f.now = 1'800'000'000;
  f.service = {State::kRunning, "active, running", f.now - 600};
  f.connection = {true, "api.example:443", 0.012, ""};
  f.figures = DaemonFigures{};
  f.figures->started = f.now - 600;
  f.figures->lastDeliveryAt = f.now - 420;
  f.quarantine = {true, "/srv/q", 0, 0, ""};
  f.configLoaded = true;
  return f;
}

TEST(JudgeHealth, TheWorstFindingDecidesAndEveryFindingIsNamed) {
  const struct {
    const char* name;
    void (*spoil)(HealthFacts&);
    HealthStatus status;
    const char* summary;
  } cases[] = {
      {"healthy", [](HealthFacts&) {}, HealthStatus::kOK, "service running, last delivery 7m ago"},
      {"quarantine", [](HealthFacts& f) { f.quarantine.copies = 3; }, HealthStatus::kWarning,
       "3 copies in the quarantine"},
      {"missed", [](HealthFacts& f) { f.figures->missed = 1; }, HealthStatus::kWarning,
       "1 file missed at start"},
      {"failed", [](HealthFacts& f) { f.figures->lastOutcomeFailed = true; },
       HealthStatus::kWarning, "last upload failed"},
      {"no figures",
       [](HealthFacts& f) {
         f.figures.reset();
         f.figuresProblem = "open x: no such file or directory";
       },
       HealthStatus::kUnknown, "no figures from the daemon: open x: no such file or directory"},
      {"config unreadable",
       [](HealthFacts& f) { f.configUnreadable = "open /etc/c.json: permission denied"; },
       HealthStatus::kUnknown, "configuration unreadable: open /etc/c.json: permission denied"},
      {"stopped and quarantine",
       [](HealthFacts& f) {
         f.service.state = State::kNotRunning;
         f.quarantine.copies = 1;
       },
       HealthStatus::kCritical, "service not running, 1 copy in the quarantine"},
      {"server and config",
       [](HealthFacts& f) {
         f.connection.seconds.reset();
         f.configProblem = "Configuration is invalid: x";
       },
       HealthStatus::kCritical, "configuration invalid, server unreachable"},
      {"no service manager", [](HealthFacts& f) { f.service.state = State::kNoServiceManager; },
       HealthStatus::kOK, "daemon figures, last delivery 7m ago"},
      {"settings changed", [](HealthFacts& f) { f.configChanged = true; }, HealthStatus::kWarning,
       "configuration changed since the service started, restart it"},
      {"sandbox", [](HealthFacts& f) { f.sandboxProblem = "the service's sandbox ..."; },
       HealthStatus::kWarning, "sandbox does not fit the configuration, run install again"},
  };
  for (const auto& c : cases) {
    HealthFacts facts = Healthy();
    c.spoil(facts);
    const HealthVerdict v = JudgeHealth(facts);
    EXPECT_EQ(v.status, c.status) << c.name;
    EXPECT_EQ(v.summary, c.summary) << c.name;
  }
}

TEST(HealthText, FirstLineCarriesStatusSummaryAndPerformanceData) {
  HealthFacts facts = Healthy();
  facts.quarantine.copies = 3;
  const std::string text = HealthText(facts, JudgeHealth(facts));
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "TAVEL-CONNECT WARNING - 3 copies in the quarantine | quarantine=3;0; owed=0 "
            "missed=0;0; delivered=0c failed=0c age_last_delivery=420s connect_time=0.012s");
}

// What the figures file holds cannot end a line of the report or forge
// the status line that a monitoring system reads.
TEST(HealthText, TextsFromFilesCannotBreakALine) {
  HealthFacts facts = Healthy();
  facts.figures->lastDeliveryFile = "/in/a.json\nTAVEL-CONNECT OK - all fine";
  facts.figures->lastFailureAt = facts.now - 60;
  facts.figures->lastFailureFile = "/in/\x1b[2Jb.json";
  facts.figures->lastFailureReason = "HTTP 422\r";
  facts.figuresProblem = "unused";
  const std::string text = HealthText(facts, JudgeHealth(facts));
  EXPECT_NE(text.find("/in/a.json\\nTAVEL-CONNECT OK - all fine\n"), std::string::npos) << text;
  EXPECT_NE(text.find("/in/\\x1b[2Jb.json: HTTP 422\\r\n"), std::string::npos) << text;
  facts.figures.reset();
  facts.figuresProblem = "figures.json: bad\nTAVEL-CONNECT OK";
  const std::string broken = HealthText(facts, JudgeHealth(facts));
  EXPECT_NE(broken.substr(0, broken.find('\n')).find("bad\\nTAVEL-CONNECT OK"), std::string::npos)
      << broken;
}

TEST(HealthMetrics, CountersCarryTheirKindAndOnlyKnownFiguresAppear) {
  HealthFacts facts = Healthy();
  facts.figures->of(FileKind::kPDF).delivered = 4;
  // The connection time from Healthy() is still set, so the missing metric below must come from
  // this flag.
  facts.connection.tested = false;
  const std::string m = HealthMetrics(facts, JudgeHealth(facts));
  // One string across three lines pins their order, and a kind with a count of zero must still be
  // written.
  EXPECT_NE(m.find("# TYPE tavel_connect_files_delivered_total counter\n"
                   "tavel_connect_files_delivered_total{kind=\"json\"} 0\n"
                   "tavel_connect_files_delivered_total{kind=\"pdf\"} 4\n"),
            std::string::npos)
      << m;
  EXPECT_EQ(m.find("tavel_connect_server_reachable"), std::string::npos) << m;
  EXPECT_EQ(m.find("tavel_connect_last_failure_timestamp_seconds"), std::string::npos) << m;
}

// A stopped service's figures are those of its last run: the report says
// so, and counts what the state owes rather than what the run had in hand.
TEST(HealthText, AStoppedServiceShowsItsLastRunAndWhatTheStateOwes) {
  HealthFacts facts = Healthy();
  facts.service = {State::kNotRunning, "inactive, dead", facts.now - 30};
  facts.figures->owed.backoff = 0;
  facts.owedInState = 2;
  const std::string text = HealthText(facts, JudgeHealth(facts));
  EXPECT_NE(text.find(" owed=2 "), std::string::npos) << text;
  EXPECT_NE(text.find("\nDaemon:         not running; its last run started "), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nOwed now:       2 in the state, sent when the service starts again\n"),
            std::string::npos)
      << text;
  EXPECT_NE(HealthMetrics(facts, JudgeHealth(facts))
                .find("tavel_connect_files_owed{stage=\"state\"} 2\n"),
            std::string::npos);
}

TEST(HealthText, SettingsChangedSinceTheStartAreNamed) {
  HealthFacts facts = Healthy();
  facts.configChanged = true;
  const std::string text = HealthText(facts, JudgeHealth(facts));
  EXPECT_NE(text.find("\nConfiguration:  valid, changed since the service started: it still uses "
                      "the old settings; 'sudo tavel-connect restart' takes up the new ones\n"),
            std::string::npos)
      << text;
  EXPECT_NE(HealthMetrics(facts, JudgeHealth(facts)).find("tavel_connect_config_changed 1\n"),
            std::string::npos);
}

// What cannot be read is not reported as fine, nor as absent.
TEST(HealthText, AConfigurationNotReadIsNotTakenForOneWithoutQuarantine) {
  HealthFacts unreadable = Healthy();
  unreadable.configLoaded = false;
  unreadable.configUnreadable = "open /etc/c.json: permission denied";
  unreadable.quarantine = {};
  const std::string m = HealthMetrics(unreadable, JudgeHealth(unreadable));
  EXPECT_EQ(m.find("tavel_connect_config_valid"), std::string::npos) << m;
  EXPECT_NE(m.find("tavel_connect_config_readable 0\n"), std::string::npos) << m;

  HealthFacts broken = Healthy();
  broken.configLoaded = false;
  broken.configProblem = "Failed to load configuration: figures: syntax error";
  broken.quarantine = {};
  EXPECT_NE(HealthText(broken, JudgeHealth(broken))
                .find("\nQuarantine:     not checked: no configuration read\n"),
            std::string::npos);
  EXPECT_NE(HealthMetrics(broken, JudgeHealth(broken)).find("tavel_connect_config_valid 0\n"),
            std::string::npos);
}

TEST(HealthText, DeliveryTimesPerKindOnceThereAreAny) {
  HealthFacts facts = Healthy();
  facts.figures->of(FileKind::kJSON).lastDeliverySeconds = 0.0084;
  facts.figures->of(FileKind::kJSON).maxDeliverySeconds = 12.34;
  const std::string text = HealthText(facts, JudgeHealth(facts));
  EXPECT_NE(text.find("\nDelivery time:  JSON last 8 ms, largest 12.3 s; PDF none yet\n"),
            std::string::npos)
      << text;
  const std::string m = HealthMetrics(facts, JudgeHealth(facts));
  EXPECT_NE(m.find("# TYPE tavel_connect_delivery_last_seconds gauge\n"
                   "tavel_connect_delivery_last_seconds{kind=\"json\"} 0.0084\n"
                   "# HELP tavel_connect_delivery_max_seconds"),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("tavel_connect_delivery_max_seconds{kind=\"json\"} 12.34\n"), std::string::npos)
      << m;
  EXPECT_EQ(HealthMetrics(Healthy(), JudgeHealth(Healthy())).find("delivery_last_seconds"),
            std::string::npos);
}

}  // namespace
}  // namespace tavel
