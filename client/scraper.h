#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/http_exchange.h"
#include "platform/error.h"
#include "protocol/bounded_parser.h"
#include "protocol/poll_reply_reader.h"
#include "protocol/scrape_url.h"

namespace tolvaren::client {

using protocol::BoundedParser;
using protocol::ScrapeRequest;

/// Why this client will not perform a scrape request, and the status the
/// scrape is answered with.
struct Refusal {
  unsigned status;
  std::string text;
};

/// Where `request` goes when this client may perform it: it scrapes plain
/// HTTP URLs of its own FQDN only (the rule of protocol::ParseScrapeUrl), so
/// that the relay cannot reach other hosts of its network through it; and
/// only requests it can forward whole.
std::variant<protocol::ScrapeTarget, Refusal> CheckScrape(
    const ScrapeRequest& request, std::string_view fqdn);

/// The request as it goes to the scraped host: HTTP/1.1 with an origin-form
/// target, Host of the URL, without `Id` and hop-by-hop fields (so the
/// connection may stay open for the next scrape).
StringRequest OutgoingRequest(const ScrapeRequest& request,
                              const protocol::ScrapeTarget& target);

/// A scraped host's response while it is read: its head first, then its body
/// in pieces, so that a page of any size passes through a buffer of one
/// piece. Owns its connection; gives it back to the pool when the response
/// was read whole and leaves it reusable. One task.
class TargetResponse {
 public:
  using Parser = BoundedParser<false, http::buffer_body>;

  /// Performs `request` against `target` over a kept connection from
  /// `connections` or a new one, and reads the response head; everything
  /// (the body too) by `deadline`. A failure comes back as its text.
  static boost::asio::awaitable<
      platform::Result<std::unique_ptr<TargetResponse>>>
  Open(ConnectionPool& connections, const ScrapeRequest& request,
       const protocol::ScrapeTarget& target, Deadline deadline);

  TargetResponse(ConnectionPool& pool, std::string key,
                 std::unique_ptr<Connection> connection,
                 std::unique_ptr<Parser> parser)
      : pool_(pool),
        key_(std::move(key)),
        connection_(std::move(connection)),
        parser_(std::move(parser)) {}
  /// Gives the connection back to the pool when the response was read
  /// whole and left it reusable. Called by the task itself, never from a
  /// destructor: a frame destroyed at shutdown may outlive the pool.
  void Keep();

  const http::response_header<>& head() const { return parser_->get().base(); }
  /// Whether the whole body has been read.
  bool done() const { return parser_->is_done(); }
  /// The body's length when the head states it.
  std::optional<std::uint64_t> content_length() const {
    auto n = parser_->content_length();
    return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
  }
  /// Appends up to `room` more bytes of the body to `out` (none once done);
  /// may append none when only framing arrived.
  boost::asio::awaitable<std::optional<platform::Error>> Read(std::string& out,
                                                              std::size_t room);

 private:
  ConnectionPool& pool_;
  const std::string key_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<Parser> parser_;
};

/// Why a page that does not fit in one push of at most `max_body` bytes is
/// not relayed.
std::string TooLargeText(std::uint64_t max_body);

}  // namespace tolvaren::client
