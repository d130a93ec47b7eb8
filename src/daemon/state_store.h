#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/file_stamp.h"
#include "support/result.h"

namespace tavel {

// The state directory (systemPaths().state_dir) made ready for use: created
// with mode 0700 when missing. When it cannot be used (not creatable, not a
// directory, not writable) it writes one WARN record naming the directory
// and the cause and returns nothing; the daemon then runs without state.
std::optional<std::string> OpenStateDir(const std::string& dir);

// One path the daemon has taken on: the content it took on (its digest,
// empty when the path was dropped before it was read), the file's stamp then,
// and whether its job has yet to end in a final outcome.
struct StateEntry {
  std::string path;
  std::string digest;
  FileStamp stamp;
  bool owed = false;
};

// The daemon's record of the work it has taken on, in an SQLite database
// ("state.db") in the state directory. SQLite rather than a file of our own:
// its write-ahead log gives atomic, batched commits that survive a power cut,
// and its locks let `send` clear a mark while the daemon runs.
//
// Marks are queued by any thread and written by the store's own thread in
// batches, one transaction each, every one flushed to disk
// (synchronous=FULL). A batch holding an owed mark is written as soon as
// the one before it is done: one flush covers every mark queued while the
// previous one ran, so a slow disk makes batches larger, not more. A job
// waits for its mark with Durable, as a suspended coroutine that holds no
// thread. Marks that nobody waits for (a job's end, a file gone) join the
// next owed batch, or are flushed on their own at the first quiet moment
// (nothing queued for 50 ms) and after a second at most: a finished job is
// on disk within a few seconds, whatever else happens.
// Nothing is written while nothing happens.
//
// A batch that cannot be written (a full disk, the file locked by another
// program for longer than a moment) is kept and written again, before the
// marks queued after it, once a second or with the next owed mark; one WARN
// record "State not written" starts each episode of failure and one INFO
// "State written again" ends it. While writes fail, nobody waits for them:
// Durable returns at once. Close (or the destructor) writes what is queued,
// tries a failing batch once more, and stops the thread.
//
// The figures file, which lives beside the state, is written by the same
// thread (Publish), so that no other thread of the daemon waits on this
// disk.
class StateStore {
 public:
  // Opens or creates `dir`/state.db. A file that cannot be read, is damaged
  // or comes from another version is set aside (renamed, WARN record) and a
  // fresh one started. Fails only when no usable file can be made there.
  static Result<std::unique_ptr<StateStore>> Open(const std::string& dir);
  // For `send`: opens an existing store, without setting anything aside;
  // nothing when there is none or it cannot be used.
  static std::unique_ptr<StateStore> OpenExisting(const std::string& dir);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // True when this run made the file (first start, or after setting one aside).
  bool Fresh() const { return fresh_; }
  // When the state was first made (realtime, ns since the epoch).
  std::int64_t CreatedNs() const { return createdNs_; }
  // Every entry as the file held it when opened.
  const std::vector<StateEntry>& Entries() const { return entries_; }
  // The entries are read once, at start: their memory is given back after.
  void ReleaseEntries() { std::vector<StateEntry>().swap(entries_); }

  // The path is taken on with this content: owed until Finish. Returns the
  // ticket that Durable waits for.
  std::uint64_t Owe(const std::string& path, const std::string& digest, const FileStamp& stamp);
  // The path is owed again, its content unknown (dropped in its quiet period).
  void OweUnread(const std::string& path);
  // The job taken on by Owe ended in a final outcome. With several jobs of
  // one path in hand, the mark goes when the last one ends.
  void Finish(const std::string& path);
  // The content was delivered by other means (`send`): known, not owed.
  void Record(const std::string& path, const std::string& digest, const FileStamp& stamp);
  // The file is gone: its entry is dropped.
  void Forget(const std::string& path);
  // Gives the room of dropped entries back to the file system.
  void Compact();

  // Completes, through the awaiting coroutine's executor, once the mark of
  // `ticket` is on disk, could not be written, or waits were stopped.
  boost::asio::awaitable<void> Durable(std::uint64_t ticket);
  // The same for a thread that may block.
  void WaitDurable(std::uint64_t ticket);
  // Ends every wait of Durable now and makes later ones return at once: at
  // shutdown, a job that has not started needs its mark no more.
  void StopWaits();

  // Replaces the file at `path` by `content` on the store's thread (whole,
  // its data flushed; see Durability::kDataFlushed). Only the latest
  // content waiting to be written is written.
  void Publish(std::string path, std::string content);

  // Writes what is queued, flushed, and stops the store's thread.
  void Close();

 private:
  enum class OpKind { kOwe, kOweUnread, kFinish, kRecord, kForget, kCompact, kCount };
  struct Op {
    OpKind kind;
    std::string path;
    std::string digest;
    FileStamp stamp;
  };

  StateStore(sqlite3* db, std::string file, bool fresh, bool threaded);
  std::uint64_t Queue(Op op);
  void Run();
  Status WriteBatch(const std::vector<Op>& ops);
  // With mu_ held: the outcome of writing up to `upTo`, the records that
  // start and end an episode, and the jobs that waited released.
  void Written(const Status& status, std::uint64_t upTo, std::unique_lock<std::mutex>& lock);
  void WriteFigures(std::unique_lock<std::mutex>& lock);

  // A coroutine in Durable. Kept in a vector that is only appended to,
  // swapped and cleared: Boost's any_completion_handler must never be
  // move-assigned (its move assignment recurses until the stack is gone),
  // so none is, and the compiler keeps it that way.
  struct Waiter {
    std::uint64_t ticket;
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> resume;

    Waiter(std::uint64_t t, boost::asio::any_io_executor e,
           boost::asio::any_completion_handler<void()> r)
        : ticket(t), executor(std::move(e)), resume(std::move(r)) {}
    Waiter(Waiter&&) = default;
    Waiter& operator=(Waiter&&) = delete;
  };

  sqlite3* db_;
  // Used by the one thread that writes; prepared at first use and kept, so
  // that a burst's many small batches do not each compile them again.
  sqlite3_stmt* statements_[static_cast<int>(OpKind::kCount)] = {};
  std::string file_;
  bool fresh_;
  std::int64_t createdNs_ = 0;
  std::vector<StateEntry> entries_;

  std::mutex mu_;
  std::condition_variable wake_;
  // Marks to write, oldest first: a batch that failed is put back in front.
  std::vector<Op> queue_;
  // The batch being written, only touched by the writing thread.
  std::vector<Op> writing_;
  // Whether queue_ holds an owed mark, which a job may be waiting for.
  bool owedQueued_ = false;
  // When the oldest mark in queue_ was queued, and the latest.
  std::chrono::steady_clock::time_point lazySince_{};
  std::chrono::steady_clock::time_point lastQueued_{};
  std::uint64_t lastTicket_ = 0;
  std::uint64_t queuedUpTo_ = 0;  // highest ticket in queue_
  std::uint64_t durableUpTo_ = 0;
  std::condition_variable durable_;
  std::vector<Waiter> waiters_;
  bool waitsStopped_ = false;
  // Jobs in hand per owed path.
  std::unordered_map<std::string, int> inHand_;
  // The figures file's next content, and where it goes.
  std::optional<std::pair<std::string, std::string>> figures_;
  bool stopping_ = false;
  bool exited_ = false;  // the thread has written its last batch
  // An episode of failed writes is under way: the next try is at retryAt_.
  bool failing_ = false;
  std::chrono::steady_clock::time_point retryAt_{};
  std::thread thread_;
};

// For `send`: the files at `paths` (clean, absolute), delivered just now,
// are recorded in the state in `dir` as taken on and not owed, so that the
// daemon's next start neither names nor sends them. Does nothing without a
// state; a file that cannot be read is left as it is.
void RecordDelivered(const std::string& dir, const std::vector<std::string>& paths);

// For `health` while the daemon is stopped: how many files the state in
// `dir` owes (sent at the next start), read without changing anything. 0
// when there is no state file; an error names the file and the cause.
Result<std::uint64_t> CountOwed(const std::string& dir);

// For `health`: how many of `paths` are no longer missed by the state in
// `dir`: gone, or recorded, not owed, with the stamp the file has now (sent
// since with `send`, or by the daemon once it changed again).
Result<std::uint64_t> CountNoLongerMissed(const std::string& dir,
                                          const std::vector<std::string>& paths);

}  // namespace tavel
