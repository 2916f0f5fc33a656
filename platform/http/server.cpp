/*
 * Binds one listening socket and spreads the accepted connections over the event loops. Listen
 * turns the address into an endpoint and has to succeed before Serve, which otherwise returns an
 * error at once. Serve picks a loop, accepts a socket on that loop's executor and spawns
 * ServeConnection there, counting the connection in the loop's load_ entry until the coroutine
 * ends. Those counts steer both the choice of loop and the max_connections limit. Transient accept
 * failures only make Serve pause; others end it.
 */
#include "platform/http/server.h"

#include <netdb.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "platform/http/connection.h"
#include "platform/log/logger.h"
#include "platform/net/tcp_options.h"
#include "platform/text/ascii.h"

namespace tolvaren::platform::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Pauses after transient accept failures: the first, and the cap of the
// doubling.
constexpr auto kFirstPause = std::chrono::milliseconds(5);
constexpr auto kMaxPause = std::chrono::seconds(1);

// An OS error text in the lower-case style of the rest of our error texts.
std::string Message(const error_code& ec) {
  std::string text = ec.message();
  // Not an acronym ("EOF").
  if (!text.empty() && (text.size() < 2 || !text::IsUpperAscii(text[1]))) {
    text[0] = text::ToLowerAscii(text[0]);
  }
  return text;
}

std::string EndpointText(const tcp::endpoint& ep) {
  const std::string address = ep.address().to_string();
  // An IPv6 address gets brackets so that its own colons stay apart from the one before the port,
  // as in "[::1]:80".
  std::string out = ep.address().is_v6() ? "[" + address + "]" : address;
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

// Splits "host:port" or "[host]:port"; on failure returns the error text.
std::optional<std::string> SplitHostPort(std::string_view address,
                                         std::string_view& host,
                                         std::string_view& port) {
  // Both branches leave `rest` starting at the colon before the port. "[::1]:9090" has its bracket
  // at 4, giving host "::1" and rest ":9090". The results are views into `address`, whose storage
  // must outlive them.
  std::string_view rest;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return "missing ']' in address";
    host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (rest.empty()) return "missing port in address";
    if (rest.front() != ':') return "unexpected ']' in address";
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return "missing port in address";
    host = address.substr(0, colon);
    // The split is at the last colon, so a bare "::1:80" leaves host "::1" and is refused here;
    // IPv6 hosts need brackets.
    if (host.find(':') != std::string_view::npos)
      return "too many colons in address";
    if (host.find_first_of("[]") != std::string_view::npos)
      return "unexpected '[' in address";
    rest = address.substr(colon);
  }
  port = rest.substr(1);
  return std::nullopt;
}

// A port number, or a service name looked up in the services database.
std::optional<unsigned short> ParsePort(std::string_view port) {
  // Port 0 lets the system choose a free port at bind.
  if (port.empty()) return 0;
  if (std::all_of(port.begin(), port.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    // Five digits reach at most 99999, so the sum below cannot overflow. Leading zeros count too:
    // "000080" is refused.
    if (port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
    return static_cast<unsigned short>(value);
  }
  const std::string name(port);
  servent entry;
  servent* found = nullptr;
  char scratch[1024];
  // An unknown name can also return 0 with `found` left null, so both are tested.
  if (::getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch,
                        &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// Accept failures that concern one connection or a passing shortage, after
// which accepting goes on.
bool IsTransient(const error_code& ec) {
  // The values below are errno numbers, which mean something else in another category.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      // A cancelled accept, as after closing the acceptor, lands here and so ends Serve.
      return false;
  }
}

}  // namespace

Server::Server(runtime::EventLoops& loops, Handler handler,
               ConnectionLimits limits)
    : loops_(loops),
      load_(std::make_unique<LoopLoad[]>(loops.size())),
      handler_(std::move(handler)),
      limits_(limits),
      acceptor_(loops.at(0)) {}

std::size_t Server::leastLoaded() const {
  std::size_t best = 0;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    // A tie keeps the lower index: counts 2, 1, 1 give loop 1. Relaxed reads may be slightly
    // stale, which only shifts the balance.
    if (load_[i].connections.load(std::memory_order_relaxed) <
        load_[best].connections.load(std::memory_order_relaxed)) {
      best = i;
    }
  }
  return best;
}

std::optional<platform::Error> Server::Listen(std::string_view address) {
  // Kept in the member because `host` and `port_text` become views into it.
  address_ = address.empty() ? ":http" : std::string(address);
  const std::string prefix = "listen tcp " + address_ + ": ";
  std::string_view host, port_text;
  if (auto err = SplitHostPort(address_, host, port_text)) {
    return platform::Error{prefix + "address " + address_ + ": " + *err};
  }
  // An empty address takes 80 directly, without looking up "http" in the services database.
  const auto port = address.empty() ? std::optional<unsigned short>(80)
                                    : ParsePort(port_text);
  if (!port) {
    return platform::Error{prefix + "address " + std::string(port_text) +
                           ": invalid port"};
  }

  // Opens, binds and listens; the failing step names itself in the error.
  error_code ec;
  // `ec` is shared with the code after the lambda, which reads it to decide on the IPv4 fallback.
  auto open = [&](const tcp::endpoint& ep,
                  bool dual_stack) -> std::optional<platform::Error> {
    acceptor_.open(ep.protocol(), ec);
    if (ec) return platform::Error{prefix + "socket: " + Message(ec)};
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (dual_stack) acceptor_.set_option(asio::ip::v6_only(false), ec);
    const char* step = "bind: ";
    acceptor_.bind(ep, ec);
    if (!ec) {
      step = "listen: ";
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) net::EnableInputHints(acceptor_.native_handle());
    }
    if (ec) {
      // Closing reports into its own variable so that `ec` keeps the failure. The acceptor must be
      // closed before a second open, which would otherwise fail as already open.
      error_code ignored;
      acceptor_.close(ignored);
      return platform::Error{prefix + step + Message(ec)};
    }
    return std::nullopt;
  };

  if (host.empty()) {
    // All interfaces: one dual-stack socket, or IPv4 alone where the host has
    // no IPv6.
    auto err = open(tcp::endpoint(asio::ip::address_v6::any(), *port), true);
    // Only a lack of IPv6 leads to a second try; a port in use, for example, is reported straight
    // away.
    if (err && (ec == asio::error::address_family_not_supported ||
                ec == boost::system::errc::address_not_available)) {
      err = open(tcp::endpoint(asio::ip::address_v4::any(), *port), false);
    }
    return err;
  }

  asio::ip::address ip = asio::ip::make_address(std::string(host), ec);
  // The host is not a literal address, so it is looked up, blocking the calling thread. The
  // service "0" is a filler: only the address is taken from the results.
  if (ec) {
    tcp::resolver resolver(loops_.at(0));
    auto results = resolver.resolve(std::string(host), "0", ec);
    if (ec || results.empty()) {
      if (!ec) ec = asio::error::host_not_found;
      return platform::Error{prefix + "lookup " + std::string(host) + ": " +
                             Message(ec)};
    }
    // Prefer IPv4, as the listener binds one address only.
    ip = results.begin()->endpoint().address();
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) {
        ip = entry.endpoint().address();
        break;
      }
    }
  }
  // "[::]:80" becomes dual-stack like an empty host, but without the IPv4 fallback.
  return open(tcp::endpoint(ip, *port),
              ip.is_v6() && ip.to_v6().is_unspecified());
}

tcp::endpoint Server::local_endpoint() const {
  error_code ec;
  tcp::endpoint ep = acceptor_.local_endpoint(ec);
  // On failure the default endpoint is returned, so Serve can still build its error text.
  return ec ? tcp::endpoint() : ep;
}

std::size_t Server::connections() const {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < loops_.size(); ++i)
    n += load_[i].connections.load(std::memory_order_relaxed);
  // A negative sum would turn into a huge std::size_t.
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

asio::awaitable<platform::Error> Server::Serve() {
  if (!acceptor_.is_open()) co_return platform::Error{"http: Server closed"};
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause_timer(ex);
  std::chrono::milliseconds pause{0};
  for (;;) {
    // The socket is made on the loop that will serve it: its readiness is
    // watched by that loop's reactor alone.
    const std::size_t loop = leastLoaded();
    // The loop is chosen before the wait, so its load may have changed when a connection arrives.
    // as_tuple hands the error back as a value instead of throwing, which lets the code below sort
    // it.
    auto [ec, socket] = co_await acceptor_.async_accept(
        asio::any_io_executor(loops_.at(loop).get_executor()),
        asio::as_tuple(asio::deferred));
    if (ec) {
      if (!IsTransient(ec)) {
        co_return platform::Error{"accept tcp " +
                                  EndpointText(local_endpoint()) + ": " +
                                  Message(ec)};
      }
      // Failures in a row pause for 5, 10, 20 and so on to 640 ms, then 1 s each, so that a
      // lasting shortage of descriptors does not spin the loop. One successful accept starts the
      // series over.
      pause = pause.count() == 0
                  ? kFirstPause
                  : std::min<std::chrono::milliseconds>(pause * 2, kMaxPause);
      pause_timer.expires_after(pause);
      co_await pause_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    pause = std::chrono::milliseconds(0);
    // A limit of 0 means none. With a limit of 100 and 100 connections open, the next is accepted
    // and closed at once rather than left in the backlog; it was never counted.
    if (limits_.max_connections > 0 &&
        connections() >= limits_.max_connections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    LoopLoad& load = load_[loop];
    // Counted before the spawn, so the next round sees this connection even if its coroutine has
    // not started yet.
    load.connections.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(loops_.at(loop).get_executor(),
                   ServeConnection(std::move(socket), handler_, limits_),
                   [&load, logger = limits_.logger](std::exception_ptr e) {
                     load.connections.fetch_sub(1, std::memory_order_relaxed);
                     // The connection is closed by then; the fault is ours,
                     // and the other connections go on.
                     if (e && logger != nullptr) {
                       logger->Error({"msg", "Connection failed", "err",
                                      platform::ExceptionText(e)});
                     }
                   });
  }
}

}  // namespace tolvaren::platform::http
