#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "support/event_fd.h"
#include "support/guarded_dirs.h"
#include "support/result.h"

namespace tavel {

// What happened to a directory entry, as a set of bits.
enum NotifierOp : std::uint32_t {
  kOpCreate = 1u << 0,  // created, or moved in
  kOpWrite = 1u << 1,
  kOpRemove = 1u << 2,
  kOpRename = 1u << 3,  // moved away or renamed
  kOpChmod = 1u << 4,   // attributes or times changed
  // Only from a notifier that reports closes (Notifier::Create(true)):
  kOpClose = 1u << 5,    // closed by a process that had it open for writing
  kOpMovedIn = 1u << 6,  // moved in, beside kOpCreate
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

// Carried by the error of a kernel queue overflow: events were lost, and
// only a look at the directories can tell what they were.
struct NotifierEventsLost : ErrorDetail {};

// What one wait on the notifier yields: an event, an error, or the end.
using NotifierMessage = std::variant<NotifierEvent, Error, NotifierEnded>;

// A directory whose watch the kernel ended: no events come for it any more.
struct NotifierLostWatch {
  std::string dir;     // as it was added
  std::string reason;  // "deleted", "moved away", "unmounted", "watch removed"
};

// Written directly on the inotify system calls: no packaged library keeps
// exactly this contract (flags, path form, error stream, dropped watches).
//
// Watches directories (their own entries, not those of subdirectories)
// through one inotify instance. It has no thread of its own: the consumer
// takes the kernel's records itself, one read at a time, when it asks for
// the next message, so an event costs one wake-up of one thread and no
// hand-over between threads. A consumer that does little per message (the
// daemon's event loop only hands events on) drains the kernel's queue as
// fast as a reader thread would. Events and errors (kernel queue overflow,
// failed reads) leave in arrival order through Next/TryNext. Close ends both
// streams; after it every wait returns NotifierEnded. Add and Close may be
// called from any thread; one consumer thread takes messages. Watches the
// kernel ends are not messages but kept for TakeLost, so that a consumer
// that only wants events need not know of them.
class Notifier {
 public:
  // The inotify flags requested for every directory (0xFC6).
  static constexpr std::uint32_t kWatchMask = 0xFC6;
  // Added to them by a notifier that reports closes (IN_CLOSE_WRITE).
  static constexpr std::uint32_t kCloseMask = 0x8;

  // Creates the inotify instance. With `closes`, every directory's watch
  // also asks for a writer's close, reported as kOpClose, and a file moved
  // in is reported with kOpMovedIn beside kOpCreate; without, the watches
  // and events are exactly those of kWatchMask.
  static Result<std::unique_ptr<Notifier>> Create(bool closes = false);

  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  // Starts watching `dir`, given in the form that event paths should begin
  // with. Fails with "inotify_add_watch <dir>: <cause>".
  Status Add(const std::string& dir);
  // Add for a directory that is taken up again: a symbolic link at `dir`
  // is not followed, so it fails like anything else that is not a
  // directory ("inotify_add_watch <dir>: not a directory").
  Status AddNoFollow(const std::string& dir);
  // Opens `dir` without following a link at any element of its path
  // (OpenDirNoLinks) and watches the directory so opened, through its
  // descriptor rather than by its path: the watch and the identity returned
  // are of the same directory, whatever happens at the path meanwhile.
  // Fails with "inotify_add_watch <dir>: <cause>" ("... is a symbolic link,
  // not followed", "... not a directory").
  Result<DirIdentity> AddNoLinks(const std::string& dir);

  // Ends the watch of `dir` as the kernel ends one, for a directory the
  // caller found replaced (another file system mounted over it): it is
  // told by TakeLost with `reason`, and no further events come for it.
  void Drop(const std::string& dir, std::string reason);

  // Ends both streams and wakes a consumer waiting in Next or on ReadyFd;
  // messages not yet taken are dropped. Idempotent.
  void Close();

  // Waits for the next message.
  NotifierMessage Next();
  // The next message if one is ready: first those of the last read, then
  // a new read of the kernel's queue. Returns nothing once that queue is
  // empty, and then the consumer waits on ReadyFd.
  std::optional<NotifierMessage> TryNext();

  // A descriptor that polls readable (POLLIN) while the kernel holds
  // records, after Close, and when a read may be tried again after a failed
  // one, for consumers that wait on several sources at once. Take messages
  // with TryNext until it returns nothing before waiting on it. Stays valid
  // until the Notifier is destroyed.
  int ReadyFd() const { return ready_fd_; }

  // Number of directories currently watched.
  std::size_t WatchCount();

  // The directories whose watch ended since the last call, in the order
  // the kernel told of it; they stay unwatched unless added again. Their
  // own remove or rename event is a message as before.
  std::vector<NotifierLostWatch> TakeLost();

 private:
  Notifier(int inotify_fd, bool closes);

  Status AddWithMask(const std::string& dir, std::uint32_t mask);
  // Under mu_: `target` is what inotify_add_watch is given, `dir` the
  // directory's name in events.
  Status AddLocked(const std::string& dir, const std::string& target, std::uint32_t mask);

  // Reads the kernel's queue once into queue_. Under mu_.
  void ReadLocked();
  // Turns one buffer of kernel records into messages; drops the watches
  // that the kernel ended. Under mu_.
  void TranslateLocked(const char* buf, std::size_t len);
  // Keeps a read that failed from repeating at once: the kernel's records
  // are not watched for a second.
  void PauseAfterFailureLocked();
  void ResumeLocked();

  const int inotify_fd_;
  const bool closes_;
  // What every directory is watched for: kWatchMask, and a writer's close
  // when closes are reported.
  std::uint32_t Mask() const { return kWatchMask | (closes_ ? kCloseMask : 0); }
  EventFd stop_;       // readable once closed
  int retry_fd_ = -1;  // timerfd, due when reads may resume after a failure
  int ready_fd_ = -1;  // epoll set of the three above

  std::mutex mu_;
  std::unordered_map<int, std::string> watches_;  // watch descriptor -> dir
  std::deque<NotifierMessage> queue_;             // taken from the last read
  std::vector<NotifierLostWatch> lost_;           // for TakeLost
  // The last read left room for another record, so the kernel's queue was
  // empty then: the next TryNext that finds queue_ empty returns nothing
  // instead of reading, and the consumer waits on ReadyFd.
  bool drained_ = false;
  bool paused_ = false;  // a read failed; inotify_fd_ is out of the epoll set
  bool closed_ = false;
};

}  // namespace tavel
