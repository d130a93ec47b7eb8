/*
 * Gives tests a scratch directory, a capture of the process-wide logger, a worker pool and a
 * bounded wait. A capture points the logger at a file in its own scratch directory and reads that
 * file afresh whenever lines are asked for, so it keeps no copy of them. Setup errors are reported
 * as test failures where they occur.
 */
#include "daemon/daemon_testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/files.h"
#include "support/logger.h"

namespace tavel::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/tavel-daemon-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    // This value fails the destructor's prefix check, so nothing is removed when no directory was
    // made.
    path_ = "/nonexistent";
    return;
  }
  path_ = made;
}

TempDir::~TempDir() {
  if (path_.starts_with("/tmp/tavel-daemon-")) {
    [[maybe_unused]] int rc = std::system(("rm -rf '" + path_ + "'").c_str());
  }
}

void WriteFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << "open " << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << path;
  ::close(fd);
}

LogCapture::LogCapture(bool debug) {
  fd_ = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  logger().SetOutput(fd_);
  logger().SetThreshold(debug ? LogLevel::kDebug : LogLevel::kInfo);
}

LogCapture::~LogCapture() {
  // The logger has to let go of fd_ before it is closed, or later records would go to a closed or
  // reused descriptor.
  logger().SetOutput(1);
  logger().SetThreshold(LogLevel::kInfo);
  ::close(fd_);
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  Result<std::string> text = ReadFile(dir_ / "log");
  if (!text.ok()) return lines;
  std::size_t start = 0;
  // Text after the last line feed is left out, so "a\nb" gives just "a" and a half-written record
  // is not returned.
  for (std::size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text->substr(start, nl - start));
  }
  return lines;
}

std::vector<std::string> LogCapture::Records(std::string_view msg) const {
  std::vector<std::string> out;
  std::string quoted;
  // The message is rendered the way the log lines show it, quotes included, so the search compares
  // like with like.
  AppendLogText(quoted, msg);
  const std::string needle = " msg=" + quoted;
  for (const std::string& line : Lines()) {
    const std::size_t at = line.find(needle);
    if (at == std::string::npos) continue;
    const std::size_t level = line.find("level=");
    // Exact message only: what follows is the end or an attribute.
    const std::size_t after = at + needle.size();
    if (after != line.size() && line[after] != ' ') continue;
    out.push_back(line.substr(level));
  }
  return out;
}

std::unique_ptr<WorkerPool> StartPool(int threads) {
  auto pool = WorkerPool::Start(threads);
  if (!pool.ok()) {
    ADD_FAILURE() << pool.error().text();
    return nullptr;
  }
  return std::move(pool).value();
}

// The condition is tested before the clock, so it is asked at least once even with a bound of
// zero.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tavel::testing
