#include "daemon/send_on_close.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "daemon/closed_file.h"
#include "support/files.h"
#include "support/guarded_files.h"
#include "support/logger.h"

namespace tavel {

namespace {

// Files one posted look takes; a burst is shared out in parts of this many,
// so that both workers take part.
constexpr std::size_t kLooksPerPost = 64;

// A burst's looks go on while fewer files than this wait for an upload
// slot: taken on all at once, a burst of thousands would wait as thousands
// of closures, most past the budget for the content they keep and read
// again when their turn comes. The debouncer paces a burst by the spread of
// its quiet periods; this paces it by the uploads.
constexpr std::size_t kWaitingAtMost = 512;

// Parts of a burst looked at side by side: one for each of the daemon's
// workers.
constexpr int kChains = 2;

// Looks again at a file found open for writing: after 1, 2, 4 ... 64 ms.
constexpr int kLooksAgain = 7;

}  // namespace

struct SendOnClose::Core : std::enable_shared_from_this<SendOnClose::Core> {
  Core(boost::asio::any_io_executor ex, std::string e, Debouncer& d, UploadTasks t,
       Clock::duration hold)
      : executor(std::move(ex)),
        ext(std::move(e)),
        pdf(ext == ".pdf"),
        debouncer(d),
        tasks(std::move(t)),
        holdAtMost(hold) {}

  // `looked`: how many times the file was found open for writing before.
  void Look(Debouncer::Closing closing, int looked) {
    NoFollowOpener opener;
    Look(std::move(closing), looked, opener);
  }

  // `opener` reaches the directory once for the looks of one part.
  void Look(Debouncer::Closing closing, int looked, NoFollowOpener& opener) {
    // A look again is spared once an event came after the close; a first
    // look is seldom so late, and TakeNow asks anyway.
    if (looked > 0 && !debouncer.Current(closing)) return;
    const std::string& path = closing.path();
    // Held before the read, so that the read's place in the path's order
    // is known.
    PathOrder::Hold hold = tasks.Hold(path);
    ClosedFileLook look = lookAtClosedFile(path, pdf, pdf ? 0 : kKeepContentUpTo, opener);
    switch (look.verdict) {
      case Wholeness::kWhole:
        if (debouncer.TakeNow(closing)) {
          tasks.TakeOnWhole(path, std::move(look.read), TakenOn{std::move(hold), closing.at()},
                            std::move(look.body));
        }
        return;
      case Wholeness::kOpenForWriting:
        if (looked < kLooksAgain) LookAgain(std::move(closing), looked + 1);
        return;
      case Wholeness::kCannotTell: {
        static std::once_flag told;
        std::call_once(told, [&] {
          logger().Warn(
              "Cannot tell whether a closed file is still open for writing: files wait for their "
              "quiet period",
              {{"file", path}, {"error", look.why}});
        });
        return;
      }
      case Wholeness::kNotWhole:
        return;
    }
  }

  // The looks of one Flush, taken kLooksPerPost at a time by kChains
  // chains, each going on with the next part once it has done one and the
  // uploads have caught up (kWaitingAtMost).
  struct Batch {
    std::vector<Debouncer::Closing> looks;
    std::atomic<std::size_t> next{0};
  };

  void Chain(const std::shared_ptr<Batch>& batch) {
    if (tasks.Waiting() >= kWaitingAtMost) {
      auto timer = std::make_shared<boost::asio::steady_timer>(executor, kCatchUp);
      timer->async_wait([core = shared_from_this(), timer,
                         batch](const boost::system::error_code&) { core->Chain(batch); });
      return;
    }
    const std::size_t from = batch->next.fetch_add(kLooksPerPost);
    if (from >= batch->looks.size()) return;
    const std::size_t to = std::min(batch->looks.size(), from + kLooksPerPost);
    NoFollowOpener opener;
    for (std::size_t i = from; i < to; ++i) Look(std::move(batch->looks[i]), 0, opener);
    if (to < batch->looks.size()) Post(batch);
  }

  void Post(const std::shared_ptr<Batch>& batch) {
    boost::asio::post(executor, [core = shared_from_this(), batch] { core->Chain(batch); });
  }

  // How long a chain waits for the uploads to catch up before it looks
  // again.
  static constexpr std::chrono::milliseconds kCatchUp{10};

  void LookAgain(Debouncer::Closing closing, int looked) {
    auto timer = std::make_shared<boost::asio::steady_timer>(
        executor, std::chrono::milliseconds(1 << (looked - 1)));
    timer->async_wait([core = shared_from_this(), timer, closing = std::move(closing),
                       looked](const boost::system::error_code&) mutable {
      core->Look(std::move(closing), looked);
    });
  }

  const boost::asio::any_io_executor executor;
  const std::string ext;
  const bool pdf;
  Debouncer& debouncer;
  const UploadTasks tasks;
  const Clock::duration holdAtMost;
  // The event loop's own: looks not yet started, and when the last were.
  std::vector<Debouncer::Closing> gathered;
  Clock::time_point lastStarted{};
  Clock::time_point firstGathered{};
  Clock::time_point lastGathered{};
};

SendOnClose::SendOnClose(boost::asio::any_io_executor executor, std::string ext,
                         Debouncer& debouncer, UploadTasks tasks, Clock::duration holdAtMost)
    : core_(std::make_shared<Core>(std::move(executor), std::move(ext), debouncer, std::move(tasks),
                                   holdAtMost)) {}

void SendOnClose::Closed(const std::string& path) {
  // Another kind waits for its quiet period, after which it is passed over.
  if (LowerExtension(path) != core_->ext) return;
  if (std::optional<Debouncer::Closing> closing = core_->debouncer.Closed(path)) {
    if (core_->gathered.empty()) core_->firstGathered = closing->at();
    core_->lastGathered = closing->at();
    core_->gathered.push_back(std::move(*closing));
  }
}

void SendOnClose::Flush(Clock::time_point now) {
  std::vector<Debouncer::Closing>& gathered = core_->gathered;
  if (gathered.empty()) return;
  const bool alone = core_->firstGathered >= core_->lastStarted + kGathering;
  const bool paused = now >= core_->lastGathered + kGathering;
  const bool held = now >= core_->firstGathered + core_->holdAtMost;
  if (!alone && !paused && !held && gathered.size() < kGatherAtMost) return;
  core_->lastStarted = now;
  auto batch = std::make_shared<Core::Batch>();
  batch->looks = std::exchange(gathered, {});
  const int chains = batch->looks.size() > kLooksPerPost ? kChains : 1;
  for (int i = 0; i < chains; ++i) core_->Post(batch);
}

void SendOnClose::Drop() { core_->gathered.clear(); }

int SendOnClose::MsUntilFlush(Clock::time_point now) const {
  if (core_->gathered.empty()) return -1;
  const auto left =
      std::min(core_->lastGathered + kGathering, core_->firstGathered + core_->holdAtMost) - now;
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace tavel
