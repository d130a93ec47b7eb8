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

TEST(HealthMetrics, CountersCarryTheirKindAndOnlyKnownFiguresAppear) {
  HealthFacts facts = Healthy();
  facts.figures->of(FileKind::kPDF).delivered = 4;
  facts.connection.tested = false;
  const std::string m = HealthMetrics(facts, JudgeHealth(facts));
  EXPECT_NE(m.find("# TYPE tavel_connect_files_delivered_total counter\n"
                   "tavel_connect_files_delivered_total{kind=\"json\"} 0\n"
                   "tavel_connect_files_delivered_total{kind=\"pdf\"} 4\n"),
            std::string::npos)
      << m;
  EXPECT_EQ(m.find("tavel_connect_server_reachable"), std::string::npos) << m;
  EXPECT_EQ(m.find("tavel_connect_last_failure_timestamp_seconds"), std::string::npos) << m;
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
