/*
 * Makes TCP connections and single HTTP requests from coroutines, and reads or changes process
 * figures through /proc and rlimits. Get opens its socket through Connect and folds a connect,
 * write or read failure into the Fetched it returns. The functions share no state, but a peak
 * measurement has an order: ResetPeakRss, the work, then PeakRssKib. FlagValue and ScrapeId return
 * views into their argument, whose characters must outlive the result.
 */
#include "bench/load_net.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <fstream>

namespace tolvaren::bench {

namespace http = boost::beast::http;

namespace {
// Completions arrive as a tuple that starts with the error code, so failures are checked in place
// instead of thrown.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

std::optional<Address> Address::Parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Address address{std::string(text.substr(0, colon)), 0};
  auto digits = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(),
                                   address.port);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  // Only numeric addresses pass; a name such as localhost is rejected. Endpoint relies on this,
  // since its make_address overload throws on a bad host.
  boost::system::error_code bad;
  asio::ip::make_address(address.host, bad);
  if (bad) return std::nullopt;
  return address;
}

tcp::endpoint Address::Endpoint() const {
  return {asio::ip::make_address(host), port};
}

asio::awaitable<boost::system::error_code> Connect(
    tcp::socket& socket, const tcp::endpoint& to,
    std::optional<asio::ip::address> from) {
  boost::system::error_code ec;
  socket.open(to.protocol(), ec);
  if (ec) co_return ec;
  if (from) {
    // Leave the port to connect(), which only needs the 4-tuple unique: with
    // bind() choosing it, one source address would give ~28k sockets at most.
    int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT,
                 &on, sizeof on);
    socket.bind({*from, 0}, ec);
    if (ec) co_return ec;
  }
  auto [connected] = co_await socket.async_connect(to, kTuple);
  if (connected) co_return connected;
  socket.set_option(tcp::no_delay(true), ec);
  co_return boost::system::error_code{};
}

// `to` and the characters behind `accept_encoding` are still read after the connect suspends, so
// both must live until the coroutine completes.
asio::awaitable<Fetched> Get(const Address& to, std::string path,
                             std::string_view accept_encoding) {
  auto start = std::chrono::steady_clock::now();
  Fetched out;
  tcp::socket socket(co_await asio::this_coro::executor);
  auto connected = co_await Connect(socket, to.Endpoint(), std::nullopt);
  if (connected) {
    out.body = connected.message();
    co_return out;
  }
  http::request<http::empty_body> request{http::verb::get, path, 11};
  request.set(http::field::host, to.Text());
  request.keep_alive(false);
  if (!accept_encoding.empty())
    request.set(http::field::accept_encoding, accept_encoding);
  auto [wec, wn] = co_await http::async_write(socket, request, kTuple);
  if (wec) {
    out.body = wec.message();
    co_return out;
  }
  // Room for 64 KiB reads: Beast reads no more than the buffer's free space,
  // and a 512-byte floor would make this tool the bottleneck on big bodies.
  boost::beast::flat_buffer buffer;
  buffer.reserve(64 << 10);
  http::response_parser<http::string_body> parser;
  parser.body_limit(1ull << 30);
  auto [rec, rn] = co_await http::async_read(socket, buffer, parser, kTuple);
  if (rec) {
    out.body = rec.message();
    co_return out;
  }
  out.status = parser.get().result_int();
  out.content_encoding =
      std::string(parser.get()[http::field::content_encoding]);
  out.body = std::move(parser.get().body());
  out.millis = std::chrono::duration<double, std::milli>(
                   std::chrono::steady_clock::now() - start)
                   .count();
  co_return out;
}

namespace {

// `field` has to include its colon: for "VmRSS:   2048 kB" stol skips the blanks and stops at the
// unit, giving 2048. A missing process or field falls through to -1.
long statusKib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

}  // namespace

long RssKib(pid_t pid) { return statusKib(pid, "VmRSS:"); }

long PeakRssKib(pid_t pid) { return statusKib(pid, "VmHWM:"); }

bool ResetPeakRss(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5\n";
  // The stream buffers the write, so without the flush a refusal by the kernel would not show in
  // the returned state.
  clear.flush();
  return static_cast<bool>(clear);
}

long OpenFiles(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  long count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

std::uint64_t RaiseOpenFiles(std::uint64_t want) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < want) {
    // The max keeps a higher hard limit from being lowered. With soft 1024, hard 4096 and want
    // 10000, an unprivileged process is refused and settles for 4096, so the returned value can be
    // below `want`.
    rlimit wanted{want, std::max<rlim_t>(want, limit.rlim_max)};
    // Raising the hard limit needs privilege; fall back to the hard limit.
    if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

std::optional<std::string_view> FlagValue(std::string_view arg,
                                          std::string_view name) {
  // `name` carries the dashes itself. With "--rate", "--rate=5" gives 5, "--rate=" gives an empty
  // value that is still present, and "--rates=5" gives nothing.
  if (arg.size() <= name.size() || arg.substr(0, name.size()) != name ||
      arg[name.size()] != '=') {
    return std::nullopt;
  }
  return arg.substr(name.size() + 1);
}

std::string_view ScrapeId(std::string_view request) {
  auto head = request.substr(0, request.find("\r\n\r\n"));
  // The leading line break stops names that merely end in Id from matching. If Id is the last
  // header, its own line break was cut off with the body, and the value runs to the end of `head`.
  auto at = head.find("\r\nId: ");
  if (at == std::string_view::npos) return {};
  auto value = head.substr(at + 6);
  return value.substr(0, value.find("\r\n"));
}

std::int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tolvaren::bench
