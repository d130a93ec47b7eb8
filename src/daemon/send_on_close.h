#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "daemon/debouncer.h"
#include "daemon/upload_task.h"

namespace tavel {

// `daemon --send-on-close` for one watched directory: a file of the
// directory's kind that its writer closes, or that is moved in, is looked
// at at once on a worker (lookAtClosedFile) and, when it is whole, handed
// on through its debouncer's TakeNow and taken on with the read that found
// it whole; its quiet period then ends without a second hand-over.
// Anything else waits for its quiet period as without the flag.
//
// A file closed alone is looked at at once. Files closed less than
// kGathering after the last looks began are a burst: they are gathered
// until the closes pause for kGathering, kGatherAtMost of them wait, or the
// first has waited `holdAtMost` (the quiet period, so that none goes later
// than without the flag), and are then looked at together, in parts, while
// fewer than a few hundred files wait for an upload slot. A burst is thus
// taken on, marked owed and sent in batches at the pace of its uploads, as
// after its quiet periods; looked at file by file while the writer is
// still writing the rest, each would cost a fifth more CPU in wake-ups of
// every thread on its road, and taken on all at once, thousands would wait
// for a slot, most of them to be read again.
//
// A file found still open for writing is looked at again a few times
// within about an eighth of a second: the kernel tells of a close before
// the closing process has quite let go of the file (ext4 still starts the
// writing of a rewritten file's data back then), and a second writer that
// holds it keeps it waiting for its quiet period. A file system where no
// process can be asked about (no leases) gives one WARN record and leaves
// every file to its quiet period.
//
// Closed and Flush belong to the event loop's thread. The looks hold their
// path's Debouncer::Closing, so the debouncer's Stop waits for them; the
// debouncer and `tasks`' directory must outlive this object's looks, which
// they do as parts of the same watch.
class SendOnClose {
 public:
  using Clock = std::chrono::steady_clock;

  SendOnClose(boost::asio::any_io_executor executor, std::string ext, Debouncer& debouncer,
              UploadTasks tasks, Clock::duration holdAtMost);
  SendOnClose(const SendOnClose&) = delete;
  SendOnClose& operator=(const SendOnClose&) = delete;

  // A close or move-in event of `path`, after the debouncer's Handle of it.
  void Closed(const std::string& path);
  // After a batch of events, and when MsUntilFlush says: starts the looks
  // gathered, unless they are part of a burst that goes on.
  void Flush(Clock::time_point now = Clock::now());
  // Milliseconds until Flush has looks to start (rounded up); -1 for none.
  int MsUntilFlush(Clock::time_point now = Clock::now()) const;
  // Drops the looks gathered and not yet started, before the debouncer is
  // stopped (which waits for every look): their paths are still in their
  // quiet period, and Stop names them.
  void Drop();

  static constexpr std::chrono::milliseconds kGathering{10};
  static constexpr std::size_t kGatherAtMost = 16384;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tavel
