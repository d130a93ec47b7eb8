#include "commands/foreground.h"

#include <unistd.h>

#include <iostream>
#include <ostream>

#include "config/validate.h"
#include "support/logger.h"
#include "support/secret_mask.h"
#include "upload/job_runner.h"

namespace tavel {

namespace {

// Threads of the session's io_context: one is enough for one file at a
// time; the signal capture shares it.
constexpr int kWorkerThreads = 1;

// Moves to the start of the line and clears it: a back-off line on a
// terminal is replaced by the next one, and by the file's outcome.
constexpr std::string_view kClearLine = "\r\033[K";

}  // namespace

std::optional<Config> loadConfigForSending(std::ostream& out) {
  LoadedConfig loaded = LoadConfig();
  // resend's records go to the journal beside the daemon's.
  Logger::SetSecret(loaded.config.ApiKey);
  if (!loaded.status.ok()) {
    out << "Failed to load configuration: " << loaded.status.error().text() << '\n';
    return std::nullopt;
  }
  if (const Status valid = ValidateConfig(loaded.config); !valid.ok()) {
    out << "Configuration is invalid: " << valid.error().text() << '\n';
    return std::nullopt;
  }
  return std::move(loaded.config);
}

Result<std::unique_ptr<ForegroundSession>> ForegroundSession::Start(std::ostream& out) {
  std::unique_ptr<ForegroundSession> session(new ForegroundSession(out));
  // Both tests count: `out` may be a string stream while standard output is a terminal.
  session->terminal_ = &out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
  // Turned off for the whole process and not restored, so log lines do not mix with the console
  // lines.
  logger().SetThreshold(LogLevel::kOff);
  Result<std::unique_ptr<WorkerPool>> pool = WorkerPool::Start(kWorkerThreads);
  if (!pool.ok()) return std::move(pool).error();
  session->pool_ = std::move(pool).value();
  Result<std::unique_ptr<SignalCapture>> capture =
      SignalCapture::Start(session->pool_->executor(), session->ctx_);
  if (!capture.ok()) return Error::Wrap("capture signals", std::move(capture).error());
  session->capture_ = std::move(capture).value();
  session->uploader_ = NewUploader("");
  if (!session->uploader_->status().ok()) {
    return Error::Wrap("start the HTTP client", session->uploader_->status().error());
  }
  return session;
}

// Also runs for a session that Start gave up halfway, hence the null tests. The capture runs on
// the pool's executor, so it is stopped before the pool.
ForegroundSession::~ForegroundSession() {
  uploader_.reset();
  if (capture_) capture_->Stop();
  if (pool_) pool_->Shutdown();
}

SendReport ForegroundSession::Send(const ForegroundFile& file, FileKind kind, const Config& cfg,
                                   std::string_view label) {
  if (ctx_.Cancelled()) return SendReport{SendReport::Kind::kNotSent, 0, "interrupted"};
  if (Status buildable = checkBuildable(file, kind); !buildable.ok()) {
    return SendReport{SendReport::Kind::kFailed, 0, buildable.error().text()};
  }
  BackoffNotice onBackoff;
  if (terminal_) {
    // Stays empty without a terminal. The label and key are copied into the callback; the key
    // serves to mask the error text before it is shown.
    onBackoff = [this, label = std::string(label), key = cfg.ApiKey](
                    int attempt, std::chrono::milliseconds wait, const Error& error) {
      out_ << kClearLine << withoutKey(backoffLine(label, attempt, wait, error), key) << std::flush;
    };
  }
  SendReport report = RunOn(pool_->executor(), sendInForeground(*uploader_, ctx_, file, kind,
                                                                cfg.ApiUrl, cfg.ApiKey, onBackoff));
  if (terminal_) out_ << kClearLine;
  return report;
}

void SendTally::Add(std::string label, const SendReport& report) {
  switch (report.kind) {
    case SendReport::Kind::kSent:
      ++sent_;
      return;
    case SendReport::Kind::kSkippedEmpty:
      ++skipped_;
      return;
    case SendReport::Kind::kFailed:
    case SendReport::Kind::kNotSent:
      notSent_.push_back(std::move(label));
      return;
  }
}

std::string SendTally::Summary(bool interrupted) const {
  std::string line = interrupted ? "Interrupted: " : "Done: ";
  line += std::to_string(sent_) + " sent, " + std::to_string(skipped_) + " skipped (empty), " +
          std::to_string(notSent_.size()) + " not sent";
  // Labels appear in the order added: ": a.json, b.json".
  for (std::size_t i = 0; i < notSent_.size(); ++i) line += (i == 0 ? ": " : ", ") + notSent_[i];
  return line + ".";
}

std::string withoutKey(std::string text, const std::string& apiKey) {
  return MaskSecret(std::move(text), apiKey);
}

}  // namespace tavel
