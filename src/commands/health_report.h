#pragma once

#include <optional>
#include <string>

#include "daemon/figures.h"

namespace tavel {

// What `health` found out, each part with what kept it from finding out.
// Gathered by the command, judged and written by the functions below.
struct HealthFacts {
  double now = 0;  // seconds since the epoch

  struct Service {
    enum class State { kRunning, kNotRunning, kNoServiceManager };
    State state = State::kNoServiceManager;
    std::string detail;  // "active (running)", "inactive (dead)", why systemctl failed
    double since = 0;    // when it entered its state; 0: unknown
  } service;

  // Empty: valid; else the line validate would print.
  std::string configProblem;
  // Why the configuration could not be read (no permission); the server and
  // the quarantine are then unknown too.
  std::string configUnreadable;
  // The file was read and decoded (valid or not): the quarantine and the
  // server are known only then.
  bool configLoaded = false;
  // The running service was started with other settings than the file's.
  bool configChanged = false;
  // Empty, or why the installed service's sandbox does not fit the
  // configuration (StaleSandboxText): install must run again.
  std::string sandboxProblem;

  // While the service does not run: the files its state owes, which its
  // next start sends (unset: not known, see owedProblem).
  std::optional<std::uint64_t> owedInState;
  std::string owedProblem;

  struct Connection {
    bool tested = false;
    std::string target;             // "host:port", with " via <proxy>" when one applies
    std::optional<double> seconds;  // how long the connection took; unset: failed
    std::string error;
  } connection;

  std::optional<DaemonFigures> figures;
  std::string figuresProblem;  // why there are none

  struct Quarantine {
    bool configured = false;
    std::string dir;
    std::optional<std::size_t> copies;  // unset: could not be read
    double oldestAt = 0;                // modification time of the oldest copy
    std::string problem;
  } quarantine;
};

// The monitoring-plugins status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.
enum class HealthStatus { kOK = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

struct HealthVerdict {
  HealthStatus status = HealthStatus::kOK;
  std::string summary;  // why, for the first line ("service not running, ...")
};

// CRITICAL for a service that is not running, an invalid configuration or a
// server that cannot be reached; else UNKNOWN when the daemon's figures or
// the quarantine cannot be read; else WARNING for copies in the quarantine,
// missed files, a last outcome that failed, settings changed since the
// service started or a sandbox that does not fit them; else OK.
HealthVerdict JudgeHealth(const HealthFacts& facts);

// The report for a person, whose first line follows the monitoring-plugins
// convention: "TAVEL-CONNECT OK - <summary> | <performance data>".
std::string HealthText(const HealthFacts& facts, const HealthVerdict& verdict);

// The same figures in the Prometheus text exposition format.
std::string HealthMetrics(const HealthFacts& facts, const HealthVerdict& verdict);

}  // namespace tavel
