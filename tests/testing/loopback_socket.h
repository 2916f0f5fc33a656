#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvaren::testing {

/// A raw loopback TCP connection for tests that need what a blocking HTTP
/// client hides: a small receive window, sends that must not block, reads
/// bounded in time, a close at any moment. One thread.
class LoopbackSocket {
 public:
  /// A `receive_buffer` other than 0 shrinks the window, so that what the
  /// peer sends stays with it while nothing here reads. A `segment_size`
  /// other than 0 caps the peer's segments, and with them the send buffer its
  /// kernel grows, so that its writes find the socket full often.
  explicit LoopbackSocket(unsigned short port, int receive_buffer = 0,
                          int segment_size = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                   sizeof receive_buffer);
    }
    if (segment_size != 0) {
      ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment_size,
                   sizeof segment_size);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
              0);
  }
  ~LoopbackSocket() { Close(); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }

  /// Sends all of `data`; false when the peer refused it.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  /// Sends what the connection takes within `limit` without blocking; how
  /// much that was.
  std::size_t SendWhileTaken(std::string_view data,
                             std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::size_t sent = 0;
    while (sent < data.size() && std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 20);
      }
    }
    return sent;
  }
  /// Reads into `buf`: the count, 0 at the end or when nothing comes for
  /// 10 s.
  std::size_t ReadInto(char* buf, std::size_t size) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return 0;
    const ssize_t n = ::recv(fd_, buf, size, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  /// The next bytes (empty at the end, or when nothing comes for 10 s).
  std::string ReadSome() {
    char buf[65536];
    return std::string(buf, ReadInto(buf, sizeof buf));
  }
  /// Reads until `want` bytes are in or the peer closes (or nothing comes
  /// for 10 s); the bytes.
  std::string Read(std::size_t want = SIZE_MAX) {
    std::string in;
    while (in.size() < want) {
      std::string more = ReadSome();
      if (more.empty()) break;
      in += more;
    }
    return in;
  }
  /// Gone: what the peer sends next is refused.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace tolvaren::testing
