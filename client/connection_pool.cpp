#include "client/connection_pool.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace tolvaren::client {

namespace {

// An idle connection has nothing to read: a pending end of stream means the
// peer closed it, pending bytes mean it broke the protocol. Either way it
// cannot carry another exchange. One non-blocking peek spares a request
// that would be lost on it.
bool stillOpen(Connection& connection) {
  auto& socket = connection.stream.socket();
  if (!socket.is_open()) return false;
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

std::unique_ptr<Connection> ConnectionPool::Take(std::string_view key) {
  for (;;) {
    std::unique_ptr<Connection> found;
    {
      std::lock_guard lock(mu_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key == key) {
          found = std::move(it->connection);
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (!found || stillOpen(*found)) return found;
    // A closed one is dropped here, outside the lock; look for another.
  }
}

void ConnectionPool::Put(std::string key,
                         std::unique_ptr<Connection> connection) {
  std::unique_ptr<Connection> evicted;  // closed outside the lock
  {
    std::lock_guard lock(mu_);
    idle_.push_back({std::move(key), std::move(connection)});
    if (idle_.size() > capacity_) {
      evicted = std::move(idle_.front().connection);
      idle_.pop_front();
    }
  }
}

}  // namespace tolvaren::client
