#include "daemon/backlog.h"

#include <boost/asio/post.hpp>

namespace tavel {

struct Backlog::Core : std::enable_shared_from_this<Backlog::Core> {
  Core(boost::asio::any_io_executor ex, Room r, Start s)
      : executor(std::move(ex)), room(std::move(r)), start(std::move(s)), timer(executor) {}

  // Under mu: a feed is posted or the timer armed, unless one already is.
  void ScheduleLocked(bool now) {
    if (scheduled || stopped || paths.empty()) return;
    scheduled = true;
    if (now) {
      boost::asio::post(executor, [core = shared_from_this()] { core->Feed(); });
      return;
    }
    timer.expires_after(kLookEvery);
    timer.async_wait([core = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) core->Feed();
    });
  }

  void Feed() {
    std::unique_lock lock(mu);
    scheduled = false;
    feeding = true;
    while (!stopped && !paths.empty()) {
      lock.unlock();
      const bool roomy = room();
      lock.lock();
      if (!roomy || stopped || paths.empty()) break;
      Item item = std::move(paths.front());
      paths.pop_front();
      lock.unlock();
      start(item.path, item.resumed);
      lock.lock();
    }
    feeding = false;
    idle.notify_all();
    ScheduleLocked(/*now=*/false);
  }

  const boost::asio::any_io_executor executor;
  const Room room;
  const Start start;

  std::mutex mu;
  std::condition_variable idle;
  struct Item {
    std::string path;
    bool resumed;
  };
  std::deque<Item> paths;
  boost::asio::steady_timer timer;
  bool scheduled = false;
  bool feeding = false;
  bool stopped = false;
};

Backlog::Backlog(boost::asio::any_io_executor executor, Room room, Start start)
    : core_(std::make_shared<Core>(std::move(executor), std::move(room), std::move(start))) {}

Backlog::~Backlog() { Stop(); }

void Backlog::Add(std::string path, bool resumed) {
  std::lock_guard lock(core_->mu);
  if (core_->stopped) return;
  core_->paths.push_back(Core::Item{std::move(path), resumed});
  core_->ScheduleLocked(/*now=*/true);
}

std::size_t Backlog::Stop() {
  Core& c = *core_;
  std::unique_lock lock(c.mu);
  c.stopped = true;
  c.timer.cancel();
  c.idle.wait(lock, [&c] { return !c.feeding; });
  const std::size_t left = c.paths.size();
  c.paths.clear();
  return left;
}

std::size_t Backlog::Left() {
  std::lock_guard lock(core_->mu);
  return core_->paths.size();
}

}  // namespace tavel
