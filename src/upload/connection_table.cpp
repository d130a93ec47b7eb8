/*
 * Keeps one record per descriptor and derives idle time from the changes in what curl wants.
 */
#include "upload/connection_table.h"

#include <sys/stat.h>

namespace tavel {

namespace {

ino_t InodeOf(int fd) {
  // 0 stands for a descriptor that is closed or not a socket.
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? st.st_ino : 0;
}

}  // namespace

void ConnectionTable::Opened(int fd) {
  Connection c;
  c.inode = InodeOf(fd);
  // Replaces any record left under a reused number, idle time included.
  connections_[fd] = c;
}

void ConnectionTable::Closed(int fd) { connections_.erase(fd); }

ConnectionTable::Connection* ConnectionTable::Find(int fd) {
  auto it = connections_.find(fd);
  return it == connections_.end() ? nullptr : &it->second;
}

void ConnectionTable::Want(Connection& c, std::uint32_t events, Clock::time_point now) {
  if (events != 0) {
    c.idleSince.reset();
  } else if (c.wanted != 0 || !c.idleSince) {
    c.idleSince = now;
  }
  c.wanted = events;
}

std::vector<int> ConnectionTable::TakeIdle(Clock::time_point now, Clock::duration limit) {
  std::vector<int> due;
  for (auto& [fd, c] : connections_) {
    if (!c.idleSince || now - *c.idleSince < limit) continue;
    // Cleared even when the inode no longer matches, so an idle period is reported at most once.
    c.idleSince.reset();
    if (InodeOf(fd) == c.inode) due.push_back(fd);
  }
  return due;
}

std::optional<ConnectionTable::Clock::time_point> ConnectionTable::NextIdleDue(
    Clock::duration limit) const {
  std::optional<Clock::time_point> next;
  for (const auto& [fd, c] : connections_) {
    if (c.idleSince && (!next || *c.idleSince + limit < *next)) next = *c.idleSince + limit;
  }
  return next;
}

}  // namespace tavel
