#include "commands/health_report.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "support/json/writer.h"
#include "support/printable.h"

namespace tavel {

namespace {

using ServiceState = HealthFacts::Service::State;

// Indexed by the number of a HealthStatus, so the order must match that enumeration.
constexpr std::string_view kStatusNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

// Only 1 takes the singular: "1 copy", but "0 copies".
std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// "2026-12-18 04:20:11" in local time.
std::string localTime(double at) {
  const std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Room enough: the format fills 19 characters for a four-digit year, plus the terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// "42s", "7m", "5h", "3d": rounded down, for a person.
std::string age(double seconds) {
  // A time stamp ahead of `now`, as after the clock was set back, counts as age 0.
  const auto s = static_cast<long long>(std::max(0.0, seconds));
  // Each unit is kept until two of the next are full, so that rounding down loses less: 119 gives
  // "119s" and 120 "2m", 7199 gives "119m" and 7200 "2h", 172799 gives "47h" and 172800 "2d".
  if (s < 120) return std::to_string(s) + "s";
  if (s < 2 * 3600) return std::to_string(s / 60) + "m";
  if (s < 2 * 86400) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 86400) + "d";
}

std::string when(double at, double now) { return localTime(at) + " (" + age(now - at) + " ago)"; }

// "8 ms", "2104 ms", "31.2 s": a delivery time, for a person.
std::string duration(double seconds) {
  char buf[32];
  if (seconds < 10) {
    std::snprintf(buf, sizeof buf, "%lld ms", static_cast<long long>(std::lround(seconds * 1000)));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f s", seconds);
  }
  return buf;
}

// "JSON last 8 ms, largest 2104 ms; PDF none yet".
std::string deliveryTimes(const DaemonFigures& f) {
  std::string out;
  for (FileKind kind : kFileKinds) {
    const DaemonFigures::Counts& c = f.of(kind);
    out += out.empty() ? "" : "; ";
    out += kind == FileKind::kPDF ? "PDF " : "JSON ";
    out += c.maxDeliverySeconds > 0 ? "last " + duration(c.lastDeliverySeconds) + ", largest " +
                                          duration(c.maxDeliverySeconds)
                                    : "none yet";
  }
  return out;
}

std::string number(double value) {
  std::string out;
  json::AppendNumber(out, value);
  return out;
}

// Adds up the counts of the file kinds field by field; a field added to Counts has to be added
// here as well, or the totals leave it out.
DaemonFigures::Counts total(const DaemonFigures& f) {
  DaemonFigures::Counts t;
  for (FileKind kind : kFileKinds) {
    const DaemonFigures::Counts& c = f.of(kind);
    t.delivered += c.delivered;
    t.rejected += c.rejected;
    t.exhausted += c.exhausted;
    t.skipped += c.skipped;
    t.resumed += c.resumed;
  }
  return t;
}

std::string counts(const DaemonFigures::Counts& c) {
  return std::to_string(c.delivered) + " delivered, " + std::to_string(c.rejected) + " rejected, " +
         std::to_string(c.exhausted) + " quarantined after retries, " + std::to_string(c.skipped) +
         " skipped, " + std::to_string(c.resumed) + " resumed";
}

bool stopped(const HealthFacts& facts) { return facts.service.state == ServiceState::kNotRunning; }

// The files owed now: those the running daemon has in hand, or, while it is
// stopped, those its state holds for the next start.
std::uint64_t owedNow(const HealthFacts& facts) {
  if (stopped(facts) && facts.owedInState) return *facts.owedInState;
  return facts.figures ? facts.figures->owed.total() : 0;
}

std::string performanceData(const HealthFacts& facts) {
  std::vector<std::string> items;
  // The warning threshold is a range in the plugins' sense: alert above 0.
  if (facts.quarantine.copies) {
    items.push_back("quarantine=" + std::to_string(*facts.quarantine.copies) + ";0;");
  }
  if (const auto& f = facts.figures) {
    items.push_back("owed=" + std::to_string(owedNow(facts)));
    items.push_back("missed=" + std::to_string(f->missed) + ";0;");
    const DaemonFigures::Counts t = total(*f);
    items.push_back("delivered=" + std::to_string(t.delivered) + "c");
    items.push_back("failed=" + std::to_string(t.rejected + t.exhausted) + "c");
    if (f->lastDeliveryAt > 0) {
      items.push_back(
          "age_last_delivery=" +
          std::to_string(static_cast<long long>(std::max(0.0, facts.now - f->lastDeliveryAt))) +
          "s");
    }
  }
  if (facts.connection.seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "connect_time=%.3fs", *facts.connection.seconds);
    items.push_back(buf);
  }
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

// One metric family: its HELP and TYPE lines, then its samples.
class Exposition {
 public:
  // Has to be called before the samples that belong to it, since it sets the name they are written
  // under.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = "tavel_connect_" + std::string(name);
    out_ += "# HELP " + name_ + " " + std::string(help) + "\n";
    out_ += "# TYPE " + name_ + " " + std::string(type) + "\n";
  }
  // After family("files_owed", ...), a call with label "stage" and value "waiting" writes
  // tavel_connect_files_owed{stage="waiting"} and the number. The label value is written as it is,
  // so it must not contain a quote, a backslash or a line break.
  void sample(double value, std::string_view label = {}, std::string_view labelValue = {}) {
    // Appended piece by piece: g++ 12 at -O3 takes "literal" + string for
    // an overlapping copy (-Wrestrict).
    out_ += name_;
    if (!label.empty()) {
      out_ += '{';
      out_ += label;
      out_ += "=\"";
      out_ += labelValue;
      out_ += "\"}";
    }
    out_ += ' ';
    out_ += number(value);
    out_ += '\n';
  }
  const std::string& text() const { return out_; }

 private:
  // The full name with its prefix, kept from family for the samples that follow.
  std::string name_;
  std::string out_;
};

}  // namespace

HealthVerdict JudgeHealth(const HealthFacts& facts) {
  std::vector<std::string> critical, unknown, warning;
  if (facts.service.state == ServiceState::kNotRunning) critical.push_back("service not running");
  if (!facts.configProblem.empty()) critical.push_back("configuration invalid");
  if (facts.connection.tested && !facts.connection.seconds) {
    critical.push_back("server unreachable");
  }
  if (!facts.configUnreadable.empty()) {
    unknown.push_back("configuration unreadable: " + facts.configUnreadable);
  }
  if (!facts.figures) unknown.push_back("no figures from the daemon: " + facts.figuresProblem);
  if (facts.quarantine.configured && !facts.quarantine.copies) {
    unknown.push_back("quarantine unreadable: " + facts.quarantine.problem);
  }
  if (facts.quarantine.copies && *facts.quarantine.copies > 0) {
    warning.push_back(plural(*facts.quarantine.copies, "copy", "copies") + " in the quarantine");
  }
  if (facts.figures && facts.figures->missed > 0) {
    warning.push_back(plural(facts.figures->missed, "file", "files") + " missed at start");
  }
  if (facts.figures && facts.figures->lastOutcomeFailed) {
    warning.push_back("last upload failed");
  }
  if (facts.configChanged) {
    warning.push_back("configuration changed since the service started, restart it");
  }
  if (!facts.sandboxProblem.empty()) {
    warning.push_back("sandbox does not fit the configuration, run install again");
  }
  HealthVerdict verdict;
  if (!critical.empty()) {
    verdict.status = HealthStatus::kCritical;
  } else if (!unknown.empty()) {
    verdict.status = HealthStatus::kUnknown;
  } else if (!warning.empty()) {
    verdict.status = HealthStatus::kWarning;
  }
  for (const auto* reasons : {&critical, &unknown, &warning}) {
    for (const std::string& r : *reasons) {
      verdict.summary += (verdict.summary.empty() ? "" : ", ") + r;
    }
  }
  if (verdict.summary.empty()) {
    verdict.summary = "service running";
    if (facts.service.state == ServiceState::kNoServiceManager) verdict.summary = "daemon figures";
    if (facts.figures && facts.figures->lastDeliveryAt > 0) {
      verdict.summary +=
          ", last delivery " + age(facts.now - facts.figures->lastDeliveryAt) + " ago";
    }
  }
  return verdict;
}

std::string HealthText(const HealthFacts& facts, const HealthVerdict& verdict) {
  // Texts from the figures file, the configuration, systemctl and the
  // system are escaped: none may end a line, forge the status line that a
  // monitoring system reads, or move a terminal's cursor.
  std::string out = "TAVEL-CONNECT " + std::string(kStatusNames[static_cast<int>(verdict.status)]) +
                    " - " + PrintableLine(verdict.summary);
  if (const std::string perf = performanceData(facts); !perf.empty()) out += " | " + perf;
  out += "\n";
  auto line = [&out](std::string_view label, const std::string& text) {
    out += std::string(label) + std::string(16 - label.size(), ' ') + PrintableLine(text) + "\n";
  };

  const HealthFacts::Service& service = facts.service;
  std::string s = service.state == ServiceState::kRunning      ? "running"
                  : service.state == ServiceState::kNotRunning ? "not running"
                                                               : "unknown: ";
  if (service.state == ServiceState::kNoServiceManager) {
    s += service.detail + " (going on without it)";
  } else {
    s += " (" + service.detail + ")";
    if (service.since > 0) s += " since " + when(service.since, facts.now);
  }
  line("Service:", s);
  if (!facts.configUnreadable.empty()) {
    line("Configuration:", "cannot read it: " + facts.configUnreadable +
                               " (server and quarantine not checked; run as root for them)");
  } else if (!facts.configProblem.empty()) {
    line("Configuration:", facts.configProblem);
  } else if (facts.configChanged) {
    line("Configuration:",
         "valid, changed since the service started: it still uses the old settings; 'sudo "
         "tavel-connect restart' takes up the new ones");
  } else {
    line("Configuration:", "valid");
  }
  if (!facts.sandboxProblem.empty()) line("Sandbox:", facts.sandboxProblem);

  const HealthFacts::Connection& c = facts.connection;
  if (!c.tested) {
    line("Server:", c.target.empty() ? "not tested" : c.target + " not tested");
  } else if (c.seconds) {
    line("Server:", c.target + " reached in " +
                        std::to_string(static_cast<long long>(std::lround(*c.seconds * 1000))) +
                        " ms");
  } else {
    line("Server:", c.target + " unreachable: " + c.error);
  }

  if (const auto& f = facts.figures) {
    if (stopped(facts)) {
      line("Daemon:", "not running; its last run started " + localTime(f->started) +
                          ", figures of " + localTime(f->updated));
    } else {
      line("Daemon:",
           "started " + when(f->started, facts.now) + ", figures of " + localTime(f->updated));
    }
    line("Last delivery:", f->lastDeliveryAt > 0
                               ? when(f->lastDeliveryAt, facts.now) + " " + f->lastDeliveryFile
                               : "none yet");
    if (f->lastFailureAt > 0) {
      line("Last failure:", when(f->lastFailureAt, facts.now) + " " + f->lastFailureFile + ": " +
                                f->lastFailureReason);
    }
    line("Since start:", counts(total(*f)));
    for (FileKind kind : kFileKinds) {
      line(kind == FileKind::kPDF ? "  PDF:" : "  JSON:", counts(f->of(kind)));
    }
    line("Delivery time:", deliveryTimes(*f));
    if (!stopped(facts)) {
      line("Owed now:", std::to_string(f->owed.total()) + " (quiet period " +
                            std::to_string(f->owed.quietPeriod) + ", waiting " +
                            std::to_string(f->owed.waiting) + ", back-off " +
                            std::to_string(f->owed.backoff) + ", in a request " +
                            std::to_string(f->owed.request) + ")");
    } else if (facts.owedInState) {
      line("Owed now:", std::to_string(*facts.owedInState) +
                            " in the state, sent when the service starts again");
    } else {
      line("Owed now:", "unknown: " + facts.owedProblem);
    }
  } else {
    line("Daemon:", "no figures: " + facts.figuresProblem);
  }

  const HealthFacts::Quarantine& q = facts.quarantine;
  if (!facts.configUnreadable.empty()) {
    line("Quarantine:", "not checked");
  } else if (!facts.configLoaded) {
    line("Quarantine:", "not checked: no configuration read");
  } else if (!q.configured) {
    line("Quarantine:", "not configured");
  } else if (!q.copies) {
    line("Quarantine:", "cannot read " + q.dir + ": " + q.problem);
  } else if (*q.copies == 0) {
    line("Quarantine:", "empty (" + q.dir + ")");
  } else {
    line("Quarantine:", plural(*q.copies, "copy", "copies") + " in " + q.dir + ", the oldest " +
                            age(facts.now - q.oldestAt) +
                            " old; 'sudo tavel-connect resend' sends them again and removes "
                            "those the server accepts");
  }

  if (facts.figures && facts.figures->missed > 0) {
    line("Missed files:", plural(facts.figures->missed, "file", "files") +
                              " arrived while the daemon was stopped; the journal names them "
                              "(journalctl -u tavel-connect), 'sudo tavel-connect send FILE...' "
                              "sends them");
  } else if (facts.figures) {
    line("Missed files:", "none");
  }
  return out;
}

std::string HealthMetrics(const HealthFacts& facts, const HealthVerdict& verdict) {
  Exposition m;
  m.family("health_status", "gauge",
           "Result of the health check: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.");
  m.sample(static_cast<int>(verdict.status));
  if (facts.service.state != ServiceState::kNoServiceManager) {
    m.family("service_running", "gauge", "Whether the service is running (1) or not (0).");
    m.sample(facts.service.state == ServiceState::kRunning ? 1 : 0);
  }
  m.family("config_readable", "gauge",
           "Whether the configuration file could be read (1) or not (0: no permission).");
  m.sample(facts.configUnreadable.empty() ? 1 : 0);
  // Unknown when the file cannot be read: no sample rather than a guess.
  if (facts.configUnreadable.empty()) {
    m.family("config_valid", "gauge", "Whether the configuration is valid (1) or not (0).");
    m.sample(facts.configProblem.empty() ? 1 : 0);
  }
  m.family("config_changed", "gauge",
           "Whether the running service uses other settings than the configuration file's.");
  m.sample(facts.configChanged ? 1 : 0);
  if (facts.connection.tested) {
    m.family("server_reachable", "gauge",
             "Whether a connection to the API's host and port succeeded (1) or not (0).");
    m.sample(facts.connection.seconds ? 1 : 0);
    if (facts.connection.seconds) {
      m.family("server_connect_seconds", "gauge",
               "Time taken to connect to the API (TLS handshake included).");
      m.sample(*facts.connection.seconds);
    }
  }
  if (const auto& f = facts.figures) {
    m.family("start_timestamp_seconds", "gauge", "When the daemon started.");
    m.sample(f->started);
    m.family("figures_updated_timestamp_seconds", "gauge",
             "When the daemon last wrote its figures.");
    m.sample(f->updated);
    const struct {
      const char* name;
      const char* help;
      std::uint64_t DaemonFigures::Counts::*count;
    } counters[] = {
        {"files_delivered_total", "Files the server accepted since the daemon started.",
         &DaemonFigures::Counts::delivered},
        {"files_rejected_total", "Files the server rejected since the daemon started.",
         &DaemonFigures::Counts::rejected},
        {"files_exhausted_total",
         "Files quarantined after the last attempt failed, since the daemon started.",
         &DaemonFigures::Counts::exhausted},
        {"files_skipped_total", "Empty files skipped since the daemon started.",
         &DaemonFigures::Counts::skipped},
        {"files_resumed_total", "Files taken up again after a restart.",
         &DaemonFigures::Counts::resumed},
    };
    for (const auto& c : counters) {
      m.family(c.name, "counter", c.help);
      for (FileKind kind : kFileKinds) {
        m.sample(static_cast<double>(f->of(kind).*c.count), "kind", FileKindName(kind));
      }
    }
    if (f->lastDeliveryAt > 0) {
      m.family("last_delivery_timestamp_seconds", "gauge", "When the last file was delivered.");
      m.sample(f->lastDeliveryAt);
    }
    const struct {
      const char* name;
      const char* help;
      double DaemonFigures::Counts::*seconds;
    } times[] = {
        {"delivery_last_seconds",
         "Time from the last event of the file delivered last (the end of its writes, its close, "
         "its move in) to its delivery.",
         &DaemonFigures::Counts::lastDeliverySeconds},
        {"delivery_max_seconds", "The largest such delivery time since the daemon started.",
         &DaemonFigures::Counts::maxDeliverySeconds},
    };
    for (const auto& t : times) {
      bool named = false;
      for (FileKind kind : kFileKinds) {
        if (f->of(kind).maxDeliverySeconds <= 0) continue;
        if (!std::exchange(named, true)) m.family(t.name, "gauge", t.help);
        m.sample(f->of(kind).*t.seconds, "kind", FileKindName(kind));
      }
    }
    if (f->lastFailureAt > 0) {
      m.family("last_failure_timestamp_seconds", "gauge",
               "When the last file was rejected or quarantined after its last attempt.");
      m.sample(f->lastFailureAt);
    }
    m.family("files_owed", "gauge", "Files the daemon has yet to deliver, by where they are.");
    if (stopped(facts) && facts.owedInState) {
      // Nothing is in hand; the next start sends what the state holds.
      m.sample(static_cast<double>(*facts.owedInState), "stage", "state");
    } else {
      m.sample(static_cast<double>(f->owed.quietPeriod), "stage", "quiet_period");
      m.sample(static_cast<double>(f->owed.waiting), "stage", "waiting");
      m.sample(static_cast<double>(f->owed.backoff), "stage", "backoff");
      m.sample(static_cast<double>(f->owed.request), "stage", "request");
    }
    m.family("files_missed", "gauge",
             "Files named at start as having arrived while the daemon was stopped.");
    m.sample(static_cast<double>(f->missed));
  }
  if (const auto& copies = facts.quarantine.copies) {
    m.family("quarantine_files", "gauge", "Copies in the quarantine directory.");
    m.sample(static_cast<double>(*copies));
    if (*copies > 0) {
      m.family("quarantine_oldest_age_seconds", "gauge", "Age of the oldest quarantine copy.");
      m.sample(std::max(0.0, std::floor(facts.now - facts.quarantine.oldestAt)));
    }
  }
  return m.text();
}

}  // namespace tavel
