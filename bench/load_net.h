// Small pieces shared by the load tools: loopback connections, one-shot GETs,
// process figures from /proc and the tools' flag syntax.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaren::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

/// A TCP address given as "HOST:PORT" on the command line; a plain value.
struct Address {
  std::string host;
  std::uint16_t port = 0;

  static std::optional<Address> Parse(std::string_view text);
  tcp::endpoint Endpoint() const;
  std::string Text() const { return host + ":" + std::to_string(port); }
};

/// The reply of a one-shot GET and how long it took from connect to the last
/// body byte; a plain value.
struct Fetched {
  int status = 0;
  std::string body;
  std::string content_encoding;
  double millis = 0;
};

// Connects to `to`, from `from` when given (port chosen at connect time, so
// many sockets can share one source address).
asio::awaitable<boost::system::error_code> Connect(
    tcp::socket& socket, const tcp::endpoint& to,
    std::optional<asio::ip::address> from);

// GET `path` on a fresh connection and read the whole reply; status 0 and the
// error text as body on failure. A non-empty `accept_encoding` is sent as the
// request's Accept-Encoding.
asio::awaitable<Fetched> Get(const Address& to, std::string path,
                             std::string_view accept_encoding = {});

// Resident set size of a process in KiB, -1 if unreadable.
long RssKib(pid_t pid);
// The highest resident set size of a process since it started or since
// ResetPeakRss, in KiB; -1 if unreadable.
long PeakRssKib(pid_t pid);
// Starts a new peak for PeakRssKib (Linux's clear_refs); false if not allowed.
bool ResetPeakRss(pid_t pid);
// Open descriptors of a process, -1 if unreadable.
long OpenFiles(pid_t pid);
// Raises this process's open-file limit (soft and hard) to at least `want`;
// returns the soft limit in force afterwards.
std::uint64_t RaiseOpenFiles(std::uint64_t want);

// "--name=value" gives value; anything else gives nothing.
std::optional<std::string_view> FlagValue(std::string_view arg,
                                          std::string_view name);

// The scrape ID ("Id" header line) of the request message in a poll reply.
std::string_view ScrapeId(std::string_view request);

// Microseconds since the Unix epoch, wall clock (comparable with log time
// stamps).
std::int64_t WallMicros();

}  // namespace tolvaren::bench
