#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "daemon/signal_capture.h"
#include "daemon/worker_pool.h"
#include "support/cancellation.h"
#include "support/result.h"
#include "upload/foreground_send.h"
#include "upload/uploader.h"

namespace tavel {

// What `send` and `resend` share on the command side: the configuration
// checked as the daemon checks it, the threads, signal capture and HTTP
// client that files are sent with, and the closing summary.

// The loaded and validated configuration; on failure the line `validate`
// prints for it, and nothing.
std::optional<Config> loadConfigForSending(std::ostream& out);

// Uploads for a person at a terminal. From Start until destruction SIGINT
// and SIGTERM do not end the process but interrupt it: the file under way
// ends at once (its request aborted) and every later Send reports the file
// not sent. The daemon's job records are not written: each file's outcome
// is the caller's to report. Use from one thread.
class ForegroundSession {
 public:
  // `out` shows each back-off wait while it lasts when it is a terminal.
  static Result<std::unique_ptr<ForegroundSession>> Start(std::ostream& out);
  ForegroundSession(const ForegroundSession&) = delete;
  ForegroundSession& operator=(const ForegroundSession&) = delete;
  ~ForegroundSession();

  // Sends one file that checkSendable accepted, to `cfg`'s api_url. A file
  // of which no request can be made (checkBuildable) fails at once, with
  // its reason and without attempts.
  SendReport Send(const ForegroundFile& file, FileKind kind, const Config& cfg,
                  std::string_view label);
  bool Interrupted() const { return ctx_.Cancelled(); }

 private:
  explicit ForegroundSession(std::ostream& out) : out_(out) {}

  std::ostream& out_;
  bool terminal_ = false;
  std::unique_ptr<WorkerPool> pool_;
  CancellationContext ctx_;
  std::unique_ptr<SignalCapture> capture_;
  std::unique_ptr<Uploader> uploader_;
};

// The outcomes of a run, for its last line and its exit status.
class SendTally {
 public:
  void Add(std::string label, const SendReport& report);
  // "Done: 2 sent, 1 skipped (empty), 1 not sent: late.json." ("Interrupted:"
  // when a signal ended the run).
  std::string Summary(bool interrupted) const;
  // 0 when every file was sent or skipped as empty, else 1.
  int ExitStatus() const { return notSent_.empty() ? 0 : 1; }

 private:
  int sent_ = 0;
  int skipped_ = 0;
  std::vector<std::string> notSent_;
};

// `text` with every occurrence of the API key masked: a server may echo a
// request's headers in its answer, and nothing printed may carry the key.
std::string withoutKey(std::string text, const std::string& apiKey);

}  // namespace tavel
