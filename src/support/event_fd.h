#pragma once

namespace tavel {

// A non-blocking eventfd through which one thread wakes another that waits
// in poll or epoll; closed when it leaves scope. Without a descriptor left
// it holds none (ok() is false), and Signal and Drain do nothing.
class EventFd {
 public:
  EventFd();
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  ~EventFd();

  bool ok() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Why there is no descriptor (an errno value), or 0.
  int error() const { return error_; }

  // Makes the descriptor readable until the next Drain. Safe from any
  // thread, and from a callback that must not block.
  void Signal() const;
  // Makes it unreadable again.
  void Drain() const;

 private:
  int fd_;
  int error_;
};

}  // namespace tavel
