#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <map>
#include <ostream>

#include "commands/actions.h"
#include "commands/health_report.h"
#include "config/config_file.h"
#include "config/validate.h"
#include "daemon/figures.h"
#include "daemon/state_store.h"
#include "service/sandbox.h"
#include "service/unit_file.h"
#include "support/durable_file.h"
#include "support/files.h"
#include "support/guarded_files.h"
#include "support/logger.h"
#include "support/process.h"
#include "support/system_paths.h"
#include "upload/connection_check.h"
#include "upload/foreground_send.h"
#include "upload/proxy.h"

namespace tavel {

namespace {

// Fractional seconds, so that ages come from plain subtraction.
double secondsNow() {
  return std::chrono::duration<double>(WallClockNow().time_since_epoch()).count();
}

// The service's state as systemctl shows it, run as the other service
// commands run it. Without a service manager, the report says so and goes on.
HealthFacts::Service serviceState() {
  using State = HealthFacts::Service::State;
  HealthFacts::Service service;
  std::string output;
  const Status shown = programRunner().Run(
      {"systemctl",
       {"show", std::string(kServiceName),
        "--property=LoadState,ActiveState,SubState,StateChangeTimestamp", "--timestamp=unix"},
       Streams::kDetached,
       &output});
  // The state keeps its initial value here; only the detail says what went wrong.
  if (!shown.ok()) {
    service.detail = shown.error().IsNotFound() ? "no service manager (systemctl not found)"
                                                : "systemctl show: " + shown.error().text();
    return service;
  }
  std::map<std::string, std::string, std::less<>> props;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // A last line without a line end still counts: `end` becomes the size, and `start` then passes
    // it and ends the loop.
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    if (const std::size_t eq = line.find('='); eq != std::string::npos) {
      // Split at the first '=', so a value may contain more of them.
      props[line.substr(0, eq)] = line.substr(eq + 1);
    }
    start = end + 1;
  }
  // Anything but "active" counts as not running, including "activating" and a property that was
  // not printed.
  service.state = props["ActiveState"] == "active" ? State::kRunning : State::kNotRunning;
  service.detail =
      props["LoadState"] == "not-found"
          ? "not installed"
          : props["ActiveState"] + (props["SubState"].empty() ? "" : ", " + props["SubState"]);
  const std::string& since = props["StateChangeTimestamp"];
  // With --timestamp=unix the value reads "@" and seconds. Without that form `since` keeps its
  // initial value.
  if (since.size() > 1 && since[0] == '@') service.since = std::strtod(since.c_str() + 1, nullptr);
  return service;
}

// "host:port" of a normalised api_url ("scheme://host[:port]").
std::string hostAndPort(const std::string& apiUrl) {
  const auto url = boost::urls::parse_uri(apiUrl);
  if (!url) return apiUrl;
  std::string target(url->encoded_host_and_port());
  // The scheme's default port is filled in: https with host "h" gives "h:443".
  if (!url->has_port()) target += url->scheme() == "https" ? ":443" : ":80";
  return target;
}

// A proxy URL (as ProxyFor gives it, always one that parses) without the
// credentials it may carry.
std::string withoutCredentials(const std::string& proxy) {
  const auto parsed = boost::urls::parse_uri(proxy);
  if (!parsed) return proxy;
  // Parsing gives a read-only view, so an owning copy is made to remove the user part from.
  boost::urls::url url(*parsed);
  url.remove_userinfo();
  return std::string(url.buffer());
}

HealthFacts::Connection connection(const std::string& apiUrl, bool test) {
  HealthFacts::Connection c;
  c.target = hostAndPort(apiUrl);
  const ProxyConfig proxies = ProxyConfig::FromEnvironment();
  // A proxy that cannot be determined is left out of the target here; the test below gets the same
  // proxy settings.
  if (Result<std::string> proxy = proxies.ProxyFor(apiUrl); proxy.ok() && !proxy->empty()) {
    c.target += " via " + withoutCredentials(*proxy);
  }
  if (!test) return c;
  c.tested = true;
  Result<std::chrono::milliseconds> took = CheckConnection(apiUrl, proxies);
  if (took.ok()) {
    c.seconds = std::chrono::duration<double>(*took).count();
  } else {
    // `seconds` stays unset, which together with `tested` is how the report recognises an
    // unreachable server.
    c.error = took.error().text();
  }
  return c;
}

HealthFacts::Quarantine quarantine(const std::string& dir) {
  HealthFacts::Quarantine q;
  q.configured = !dir.empty();
  q.dir = dir;
  if (!q.configured) return q;
  // Counted, not listed: a quarantine that filled up during a long outage
  // must not cost the check seconds and tens of megabytes.
  Result<QuarantineCount> count = countQuarantine(dir);
  if (!count.ok()) {
    q.problem = count.error().text();
    return q;
  }
  q.copies = count->copies;
  if (count->copies > 0) {
    q.oldestAt = static_cast<double>(count->oldest.tv_sec) + count->oldest.tv_nsec / 1e9;
  }
  return q;
}

// Whether the figures may be written to `path`: it is replaced whole by a
// rename, and so would be whatever else has that name. A crontab line with
// --output /dev/null must not leave a plain file where the device was.
Status checkOutputTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OkStatus();
    return PosixError("stat", path, errno);
  }
  if (S_ISREG(st.st_mode)) return OkStatus();
  return Error(path + " is " + std::string(DescribeFileType(st.st_mode)) +
               ", not a regular file; it is left as it is");
}

HealthFacts gather(bool testConnection) {
  HealthFacts facts;
  facts.service = serviceState();
  const std::string figuresPath = FiguresPath(systemPaths().state_dir);
  // Only the daemon writes it, as a small regular file: anything else
  // there (a FIFO, a link to /dev/zero) is not read at all.
  if (Result<std::string> text = ReadRegularFileNoFollow(figuresPath, kFiguresFileLimit);
      !text.ok()) {
    facts.figuresProblem = text.error().text();
  } else if (Result<DaemonFigures> f = FiguresFromJSON(*text); !f.ok()) {
    facts.figuresProblem = figuresPath + ": " + f.error().text();
  } else {
    facts.figures = std::move(f).value();
  }
  const LoadedConfig loaded = LoadConfig();
  facts.configLoaded = loaded.status.ok();
  if (!loaded.status.ok()) {
    if (loaded.status.error().sys_errno() == EACCES) {
      facts.configUnreadable = loaded.status.error().text();
    } else {
      facts.configProblem = "Failed to load configuration: " + loaded.status.error().text();
    }
  } else {
    if (Status valid = CheckConfig(loaded.config); !valid.ok()) {
      facts.configProblem = "Configuration is invalid: " + valid.error().text();
    }
    facts.connection = connection(loaded.config.ApiUrl, testConnection);
    facts.quarantine = quarantine(loaded.config.QuarantineDir);
    // The daemon reads its settings once, at start: a file changed since
    // is not used until the service is restarted.
    const Config& cfg = loaded.config;
    const SandboxCheck sandbox =
        CheckSandbox(ServiceDropInPath(), {cfg.JsonDir, cfg.PdfDir, cfg.QuarantineDir});
    if (sandbox.stale()) facts.sandboxProblem = StaleSandboxText(sandbox);
    facts.configChanged = facts.service.state == HealthFacts::Service::State::kRunning &&
                          facts.figures && !facts.figures->configDigest.empty() &&
                          facts.figures->configDigest != ConfigDigest(loaded.config);
  }
  // The files named as missed at start that were sent by hand since, or
  // removed, are missed no longer.
  if (facts.figures && !facts.figures->missedFiles.empty()) {
    Result<std::uint64_t> done =
        CountNoLongerMissed(systemPaths().state_dir, facts.figures->missedFiles);
    if (done.ok()) facts.figures->missed -= std::min(*done, facts.figures->missed);
  }
  if (facts.service.state == HealthFacts::Service::State::kNotRunning) {
    if (Result<std::uint64_t> owed = CountOwed(systemPaths().state_dir); owed.ok()) {
      facts.owedInState = *owed;
    } else {
      facts.owedProblem = owed.error().text();
    }
  }
  facts.now = secondsNow();
  return facts;
}

}  // namespace

int HealthCommand(const Invocation& inv) {
  const HealthFacts facts = gather(!inv.no_connect);
  const HealthVerdict verdict = JudgeHealth(facts);
  if (!inv.prometheus && inv.output.empty()) {
    inv.out << HealthText(facts, verdict);
    return static_cast<int>(verdict.status);
  }
  const std::string metrics = HealthMetrics(facts, verdict);
  if (inv.output.empty()) {
    inv.out << metrics;
    return 0;
  }
  if (Status s = checkOutputTarget(inv.output); !s.ok()) {
    inv.err << "Failed to write the figures: " << s.error().text() << '\n';
    return 1;
  }
  // The text-file collector reads whatever is there: the file is replaced
  // whole, never seen half-written.
  if (Status s = WriteFileAtomic(inv.output, metrics, 0644); !s.ok()) {
    inv.err << "Failed to write the figures: " << s.error().text() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace tavel
