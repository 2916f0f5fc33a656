/*
 * Makes one non-blocking read and, from the byte count the kernel may attach as a control message,
 * tells the caller whether to read again or whether a quiet wait is allowed.
 */
#include "platform/net/stream_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>

namespace tolvaren::platform::net {

ReadNowResult StreamSocket::ReadNow(void* data, std::size_t size,
                                    boost::system::error_code& ec) {
  ec.clear();
  iovec iov{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(native_handle(), &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);

  ReadNowResult result;
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ec = boost::asio::error::would_block;
      // Nothing, and no end of stream either: that would have read as 0.
      result.emptied = true;
    } else {
      ec = boost::system::error_code(errno,
                                     boost::asio::error::get_system_category());
    }
    return result;
  }
  // A read into an empty buffer also returns 0, so only a non-zero `size` proves the end of the
  // stream.
  if (n == 0 && size > 0) {
    ec = boost::asio::error::eof;
    return result;
  }
  result.bytes = static_cast<std::size_t>(n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
      int left = 0;
      // Copied out because the payload need not be aligned for an int. With 300 bytes left `more`
      // is set, with 0 `emptied` is.
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      result.more = left > 0;
      result.emptied = left == 0;
      return result;
    }
  }
  // No hint: a full read may have left more; a short one tells nothing sure.
  result.more = result.bytes == size;
  // `emptied` stays false without a hint, so the next wait re-arms the poller.
  return result;
}

}  // namespace tolvaren::platform::net
