#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/log/logger.h"
#include "proxy/coordinator.h"
#include "proxy/metrics.h"
#include "proxy/options.h"
#include "proxy/relay.h"
#include "web/web_security.h"

namespace tolvaren::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

/// Collects log lines from any thread.
class LogCapture {
 public:
  void Add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }
  /// Waits (bounded) for a line containing `needle`.
  bool WaitFor(std::string_view needle, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_)
        if (l.find(needle) != std::string::npos) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

/// The whole relay in this process, on a loopback port, with captured logs:
/// the same assembly as the program's, on two event loops (or `loops`).
class Relay {
 public:
  explicit Relay(Options options = DefaultOptions(), std::size_t loops = 2)
      : options_(std::move(options)),
        loops_(loops),
        logger_(options_.log_format, options_.log_level,
                [this](std::string_view line) { log.Add(line); }),
        relay_(options_, logger_, metrics_, loops_, LoadSecurity()) {
    if (auto err = relay_.Listen()) throw std::runtime_error(err->message);
    port_ = relay_.local_endpoint().port();
    relay_.Start([](platform::Error) {});
    loops_.RunInBackground();
  }
  ~Relay() {
    loops_.Stop();
    loops_.Join();
  }

  /// The program's defaults, listening on a free loopback port.
  static Options DefaultOptions() {
    const char* argv[] = {"tolvaren-proxy", "--web.listen-address=127.0.0.1:0"};
    return std::get<Options>(ParseOptions(2, argv));
  }

  unsigned short port() const { return port_; }
  Coordinator& coordinator() { return relay_.coordinator(); }
  const platform::http::BodyBudget& body_budget() const {
    return relay_.body_budget();
  }
  /// Begins the orderly stop, as the first SIGTERM does; `stopped` is set
  /// once it is over.
  void BeginStop(std::chrono::nanoseconds grace, std::atomic<bool>& stopped) {
    asio::co_spawn(loops_.at(0), relay_.StopGracefully(grace),
                   [&stopped](std::exception_ptr) { stopped = true; });
  }
  LogCapture log;

 private:
  // As main does: the options' web config file, if any, read once.
  std::unique_ptr<WebSecurity> LoadSecurity() {
    if (options_.web_config_file.empty()) return nullptr;
    auto loaded = LoadWebSecurity(options_.web_config_file, logger_);
    if (!loaded) throw std::runtime_error(loaded.error().message);
    return std::move(*loaded);
  }

  Options options_;
  platform::runtime::EventLoops loops_;
  Metrics metrics_;
  platform::log::Logger logger_;
  ::tolvaren::Relay relay_;
  unsigned short port_ = 0;
};

using Reply = beast::http::response<beast::http::string_body>;

/// A blocking HTTP/1.1 connection to the relay.
class Conn {
 public:
  explicit Conn(unsigned short port) : socket_(ioc_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  void Send(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }
  /// Reads a reply; `head`: one to a HEAD request, which has no body.
  Reply Read(bool head = false) {
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(64 << 20);
    parser.skip(head);
    beast::http::read(socket_, buffer_, parser);
    return parser.release();
  }
  Reply RoundTrip(std::string_view raw) {
    Send(raw);
    return Read();
  }
  void Close() {
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::socket socket_;
  beast::flat_buffer buffer_;
};

/// A request with a body, framed by Content-Length.
inline std::string Post(std::string_view path, std::string_view body,
                        std::string_view extra_headers = "") {
  std::string raw =
      "POST " + std::string(path) + " HTTP/1.1\r\nHost: relay\r\n";
  raw += extra_headers;
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  raw += body;
  return raw;
}

/// The value of `name` in a raw HTTP message's header block, or empty.
inline std::string HeaderOf(std::string_view message, std::string_view name) {
  std::string needle = "\r\n" + std::string(name) + ": ";
  auto at = message.find(needle);
  if (at == std::string_view::npos) return {};
  at += needle.size();
  return std::string(message.substr(at, message.find("\r\n", at) - at));
}

}  // namespace tolvaren::testing
