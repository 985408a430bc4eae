/*
 * Holds connections in a table indexed by id, with one epoll set watching both the idle ones and
 * the channels to request processes. Open gives an id, Park or WatchChannel puts it under watch,
 * and TakeReadable or TakeExpired hands it back unwatched, for the caller to watch again or Close.
 * Deadlines wait in a separate queue and are not removed when a connection stops being parked: a
 * changed generation marks them stale.
 */
#include "kept_connections.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

#include "net.h"

namespace {

// Set in an event's tag when it is a connection's channel rather than the
// connection itself.
const uint32_t kChannelEvent = 0x80000000u;

// Adds fd to the set, reporting once (one shot) with tag. False with errno.
bool WatchOnce(int epollFd, int fd, uint32_t events, uint32_t tag) {
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.u32 = tag;
  return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

KeptConnections::KeptConnections() : epollFd_(epoll_create1(EPOLL_CLOEXEC)) {}

KeptConnections::~KeptConnections() {
  for (int id : Open()) Close(id);
  if (epollFd_ >= 0) close(epollFd_);
}

int KeptConnections::Open(int fd, const TarnPeerKey& peer, int slot, ConnectionKind kind) {
  int id;
  if (free_.empty()) {
    id = static_cast<int>(entries_.size());
    // This may move the entries, so a reference from at() must not be used after a later Open.
    entries_.emplace_back();
  } else {
    id = free_.back();
    free_.pop_back();
  }
  KeptConnection& entry = at(id);
  // The count goes on across uses of the entry; starting again at 0 could let an old queued
  // deadline match a new connection.
  const unsigned generation = entry.generation + 1;
  entry = KeptConnection();
  entry.generation = generation;
  entry.fd = fd;
  entry.peer = peer;
  entry.slot = slot;
  entry.kind = kind;
  return id;
}

void KeptConnections::Close(int id) {
  KeptConnection& entry = at(id);
  // A second Close must not put the id in free_ twice.
  if (entry.fd < 0) return;
  // Both leave the epoll set before their descriptors close: a request process may hold a copy of
  // the connection, and the set would go on watching it.
  Unpark(id);
  UnwatchChannel(id);
  TarnNetClose(entry.channel);
  TarnNetClose(entry.fd);
  const unsigned generation = entry.generation + 1;
  entry = KeptConnection();
  entry.generation = generation;
  free_.push_back(id);
}

bool KeptConnections::Park(int id, long long untilMs) {
  KeptConnection& entry = at(id);
  // One shot: a connection reports once, and is watched again only when it
  // is parked again after its next request.
  if (!WatchOnce(epollFd_, entry.fd, EPOLLIN | EPOLLRDHUP, static_cast<uint32_t>(id))) return false;
  entry.parked = true;
  entry.idleUntilMs = untilMs;
  ++parked_;
  deadlines_.push_back({id, entry.generation, untilMs});
  return true;
}

void KeptConnections::Unpark(int id) {
  KeptConnection& entry = at(id);
  if (!entry.parked) return;
  // One shot only disarms the descriptor; left in the set, it would make the next Park fail with
  // EEXIST.
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, entry.fd, nullptr);
  entry.parked = false;
  --parked_;
  // Its deadline stays queued; the generation tells it is stale.
  ++entry.generation;
}

bool KeptConnections::WatchChannel(int id) {
  KeptConnection& entry = at(id);
  // For id 5 the tag is 0x80000005, and 5 alone when the connection itself is parked.
  if (!WatchOnce(epollFd_, entry.channel, EPOLLIN, static_cast<uint32_t>(id) | kChannelEvent)) return false;
  entry.channelWatched = true;
  return true;
}

void KeptConnections::UnwatchChannel(int id) {
  KeptConnection& entry = at(id);
  if (!entry.channelWatched) return;
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, entry.channel, nullptr);
  entry.channelWatched = false;
}

void KeptConnections::TakeReadable(std::vector<int>* ids, std::vector<int>* answered) {
  ids->clear();
  answered->clear();
  epoll_event events[64];
  int ready;
  // More than 64 events take further rounds, which end because a reported descriptor is not
  // reported again.
  while ((ready = epoll_wait(epollFd_, events, 64, 0)) > 0) {
    for (int i = 0; i < ready; ++i) {
      const uint32_t tag = events[i].data.u32;
      if ((tag & kChannelEvent) != 0) {
        const int id = static_cast<int>(tag & ~kChannelEvent);
        if (!at(id).channelWatched) continue;
        UnwatchChannel(id);
        answered->push_back(id);
        continue;
      }
      const int id = static_cast<int>(tag);
      if (!at(id).parked) continue;
      Unpark(id);
      ids->push_back(id);
    }
  }
}

void KeptConnections::TakeExpired(long long nowMs, std::vector<int>* ids) {
  ids->clear();
  while (!deadlines_.empty()) {
    const Deadline& next = deadlines_.front();
    const KeptConnection& entry = at(next.id);
    // Parked at generation 1 and unparked, an entry is at 2, so the deadline queued with 1 is
    // dropped here.
    if (entry.generation != next.generation || !entry.parked) {
      deadlines_.pop_front();
      continue;
    }
    if (next.untilMs > nowMs) break;
    // Copied first, since next refers to the element that pop_front destroys.
    const int id = next.id;
    deadlines_.pop_front();
    Unpark(id);
    ids->push_back(id);
  }
}

int KeptConnections::NextDeadlineWaitMs(long long nowMs) const {
  for (const Deadline& next : deadlines_) {
    const KeptConnection& entry = entries_[static_cast<size_t>(next.id)];
    if (entry.generation != next.generation || !entry.parked) continue;
    // The first live deadline is the earliest: 5000 at time 4200 gives 800, at 5100 gives 0.
    return static_cast<int>(std::max(0LL, next.untilMs - nowMs));
  }
  return -1;
}

std::vector<int> KeptConnections::Open() const {
  std::vector<int> ids;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].fd >= 0) ids.push_back(static_cast<int>(i));
  }
  return ids;
}

void KeptConnections::CloseCopiesInChild(int keepFd) const {
  for (const KeptConnection& entry : entries_) {
    // Plain close, not Close(id): the epoll set is shared with the acceptor after the fork, and
    // removing entries here would stop its watches too.
    if (entry.fd >= 0 && entry.fd != keepFd) close(entry.fd);
    if (entry.channel >= 0) close(entry.channel);
  }
  if (epollFd_ >= 0) close(epollFd_);
}
