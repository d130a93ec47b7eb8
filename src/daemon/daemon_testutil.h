#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/worker_pool.h"

namespace tavel::testing {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Creates or truncates `path` and writes `data` (fails the test on error).
void WriteFile(const std::string& path, std::string_view data);

// Sends the process-wide logger's records to a private file for the
// lifetime of this object, optionally with DEBUG records let through.
class LogCapture {
 public:
  explicit LogCapture(bool debug = false);
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  // Every record written so far, one line each without the line feed.
  std::vector<std::string> Lines() const;
  // The records whose message is `msg`, from "level=" on (time cut off).
  std::vector<std::string> Records(std::string_view msg) const;

 private:
  TempDir dir_;
  int fd_;
};

// A started pool of worker threads (fails the test when it cannot start).
std::unique_ptr<WorkerPool> StartPool(int threads = 4);

// Polls `done` until it holds or a generous bound passes; returns its last
// answer. For outcomes that happen "eventually", never to measure speed.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace tavel::testing
