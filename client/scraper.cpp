#include "client/scraper.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <tuple>

#include "platform/net/write_now.h"
#include "platform/text/quote.h"
#include "protocol/fields.h"

namespace tolvaren::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
using platform::Error;
using platform::text::Quote;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

constexpr int kMaxInterim = 8;

// 1xx but 101, which ends HTTP on the connection and is passed back.
bool IsInterim(const TargetResponse::Parser& parser) {
  const unsigned status = parser.get().result_int();
  return status >= 100 && status < 200 && status != 101;
}

// Writes at once as far as the socket takes it, the rest as room comes.
asio::awaitable<boost::system::error_code> send(
    beast::tcp_stream& stream, std::span<const asio::const_buffer> bytes) {
  beast::buffers_suffix<std::span<const asio::const_buffer>> rest(bytes);
  boost::system::error_code ec;
  if (!platform::net::WriteNow(stream.socket(), rest, ec)) co_return ec;
  if (asio::buffer_size(rest) == 0) co_return boost::system::error_code();
  auto [wec, wn] = co_await asio::async_write(stream, rest, kUse);
  co_return wec;
}

}  // namespace

std::variant<protocol::ScrapeTarget, Refusal> CheckScrape(
    const ScrapeRequest& request, std::string_view fqdn) {
  if (!request.unfit.empty()) {
    return Refusal{
        431, "refusing to scrape " + Quote(request.url) + ": " + request.unfit};
  }
  auto target = protocol::ParseScrapeUrl(request.url, fqdn);
  if (!target) {
    return Refusal{403, "refusing to scrape " + Quote(request.url) + ": " +
                            target.error().message};
  }
  return std::move(*target);
}

StringRequest OutgoingRequest(const ScrapeRequest& request,
                              const protocol::ScrapeTarget& target) {
  StringRequest out = request.message;
  // What belonged to the hop from the relay, and the relay's own scrape ID,
  // stay behind; the framing is the request's own.
  for (auto it = out.begin(); it != out.end();) {
    const std::string_view name = it->name_string();
    if (protocol::IsHopByHop(name) ||
        boost::beast::iequals(name, protocol::kScrapeIdField) ||
        boost::beast::iequals(name, "Content-Length")) {
      it = out.erase(it);
    } else {
      ++it;
    }
  }
  out.version(11);
  out.target(target.origin_target);
  out.set(http::field::host, target.host_field);
  if (!out.body().empty() || out.method() == http::verb::post ||
      out.method() == http::verb::put || out.method() == http::verb::patch) {
    out.prepare_payload();
  }
  return out;
}

asio::awaitable<platform::Result<std::unique_ptr<TargetResponse>>>
TargetResponse::Open(ConnectionPool& connections, const ScrapeRequest& request,
                     const protocol::ScrapeTarget& target, Deadline deadline) {
  if (deadline <= std::chrono::steady_clock::now())
    co_return Error{"scrape timeout already passed"};
  const StringRequest out = OutgoingRequest(request, target);
  const std::string head = RequestHead(out);
  const std::array bytes{asio::buffer(head), asio::buffer(out.body())};
  const http::verb method = out.method();
  // Only a request that may go twice rides on a kept connection: one closed
  // by the target just as the request went out is tried again on a new one.
  const bool idempotent = method == http::verb::get ||
                          method == http::verb::head ||
                          method == http::verb::options;
  const std::string port = std::to_string(target.port);
  std::string key = target.host + ":" + port;
  std::unique_ptr<Connection> connection;
  if (idempotent) connection = connections.Take(key);
  for (;;) {
    const bool reused = connection != nullptr;
    if (!reused) {
      auto made = co_await ConnectTo(target.host, port, deadline);
      if (!made) co_return made.error();
      connection = std::move(*made);
    }
    connection->stream.expires_at(deadline);
    auto parser = std::make_unique<Parser>();
    parser->body_limit(boost::none);  // bounded by the push, piece by piece
    if (method == http::verb::head) parser->skip(true);
    const boost::system::error_code wec =
        co_await send(connection->stream, bytes);
    if (wec) {
      if (reused && wec != beast::error::timeout) {
        connection.reset();
        continue;
      }
      co_return HeadError("write", wec, "");
    }
    auto [rec, rn] = co_await http::async_read_header(
        connection->stream, connection->buffer, *parser, kUse);
    // Interim responses (100 Continue to a forwarded Expect, 103 Early
    // Hints) come before the final one and are skipped, as HTTP clients do;
    // a few at most, since a buffer full of them would never wait.
    int interim = 0;
    while (!rec && parser->oversized().empty() && IsInterim(*parser)) {
      if (++interim > kMaxInterim) {
        co_return Error{"read: more than " + std::to_string(kMaxInterim) +
                        " interim (1xx) responses"};
      }
      parser = std::make_unique<Parser>();
      parser->body_limit(boost::none);
      if (method == http::verb::head) parser->skip(true);
      std::tie(rec, rn) = co_await http::async_read_header(
          connection->stream, connection->buffer, *parser, kUse);
    }
    if (!rec && !parser->oversized().empty()) rec = http::error::header_limit;
    if (rec) {
      const bool nothing =
          !parser->got_some() && connection->buffer.size() == 0;
      if (reused && nothing && rec != beast::error::timeout) {
        connection.reset();
        continue;
      }
      co_return HeadError("read", rec, parser->oversized());
    }
    co_return std::make_unique<TargetResponse>(
        connections, std::move(key), std::move(connection), std::move(parser));
  }
}

void TargetResponse::Keep() {
  // Bytes beyond the response would answer nothing we sent: not reusable.
  if (connection_ && parser_->is_done() && parser_->keep_alive() &&
      connection_->buffer.size() == 0) {
    connection_->stream.expires_never();
    pool_.Put(key_, std::move(connection_));
  }
}

asio::awaitable<std::optional<Error>> TargetResponse::Read(std::string& out,
                                                           std::size_t room) {
  if (parser_->is_done() || room == 0) co_return std::nullopt;
  const std::size_t old = out.size();
  out.resize(old + room);
  auto& body = parser_->get().body();
  body.data = out.data() + old;
  body.size = room;
  body.more = true;
  auto [ec, n] = co_await http::async_read_some(
      connection_->stream, connection_->buffer, *parser_, kUse);
  out.resize(old + room - body.size);
  body.data = nullptr;
  body.size = 0;
  if (ec == http::error::need_buffer) ec = {};
  if (ec) {
    connection_.reset();
    if (ec == beast::error::timeout) co_return Error{"read: timed out"};
    if (ec == http::error::partial_message) {
      co_return Error{
          "read: the target closed the connection before the end of the "
          "response"};
    }
    co_return HeadError("read", ec, "");
  }
  co_return std::nullopt;
}

std::string TooLargeText(std::uint64_t max_body) {
  return "response too large to push: more than " + std::to_string(max_body) +
         " bytes with its head (--proxy.max-body)";
}

}  // namespace tolvaren::client
