#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>

#include "support/result.h"

namespace tavel {

// What happened to a directory entry, as a set of bits.
enum NotifierOp : std::uint32_t {
  kOpCreate = 1u << 0,  // created, or moved in
  kOpWrite = 1u << 1,
  kOpRemove = 1u << 2,
  kOpRename = 1u << 3,  // moved away or renamed
  kOpChmod = 1u << 4,   // attributes or times changed
};

// One change: "<dir>/<name>" for an entry, "<dir>" for the directory itself.
struct NotifierEvent {
  std::string path;
  std::uint32_t ops = 0;

  bool Has(NotifierOp op) const { return (ops & op) != 0; }
  friend bool operator==(const NotifierEvent&, const NotifierEvent&) = default;
};

// Both streams have ended: the notifier was closed.
struct NotifierEnded {};

// What one wait on the notifier yields: an event, an error, or the end.
using NotifierMessage = std::variant<NotifierEvent, Error, NotifierEnded>;

// Watches directories (their own entries, not those of subdirectories)
// through one inotify instance. A reader thread drains the kernel's queue
// into this object's own queue as soon as anything arrives, so a burst of
// thousands of files does not overflow the kernel's fixed-size queue while
// the consumer is busy; events and errors (kernel queue overflow, failed
// reads) leave in arrival order through Next/TryNext. Close ends both
// streams; after it every wait returns NotifierEnded. Add and Close may be
// called from any thread; one consumer thread takes messages.
class Notifier {
 public:
  // The inotify flags requested for every directory (0xFC6).
  static constexpr std::uint32_t kWatchMask = 0xFC6;

  // Creates the inotify instance and starts the reader thread.
  static Result<std::unique_ptr<Notifier>> Create();

  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  // Starts watching `dir`, given in the form that event paths should begin
  // with. Fails with "inotify_add_watch <dir>: <cause>".
  Status Add(const std::string& dir);

  // Stops the reader, releases the instance and ends both streams; pending
  // messages are dropped. Idempotent.
  void Close();

  // Waits for the next message.
  NotifierMessage Next();
  // The next message if one is ready.
  std::optional<NotifierMessage> TryNext();

  // A descriptor that polls readable (POLLIN) while a message is ready,
  // for consumers that wait on several sources at once. Stays valid until
  // the Notifier is destroyed.
  int ReadyFd() const { return ready_fd_; }

  // Number of directories currently watched.
  std::size_t WatchCount();

 private:
  Notifier(int inotify_fd, int stop_fd, int ready_fd);

  void ReadLoop();
  // Turns one buffer of kernel records into messages; drops the watches
  // that the kernel ended. Called on the reader thread only.
  void Translate(const char* buf, std::size_t len, std::deque<NotifierMessage>& out);
  void Publish(std::deque<NotifierMessage>& batch);
  void PublishError(Error error);
  // Keeps ready_fd_ readable exactly while queue_ is non-empty or ended_.
  void UpdateReadyLocked();

  const int inotify_fd_;
  const int stop_fd_;   // eventfd that wakes the reader for Close
  const int ready_fd_;  // eventfd mirroring "a message is ready"

  std::mutex watches_mu_;                         // held by Add and while a batch is translated
  std::unordered_map<int, std::string> watches_;  // watch descriptor -> dir

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<NotifierMessage> queue_;
  bool ready_signalled_ = false;
  bool ended_ = false;
  bool overflowed_ = false;  // our own queue is full; report once

  std::mutex close_mu_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace tavel
