// What the client reads from others: a poll reply (the relay, or whoever
// poses as it) and a target's response, fed in pieces of the sizes the first
// byte picks, as a connection delivers them.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/scrape_policy.h"
#include "protocol/bounded_parser.h"
#include "protocol/poll_reply_reader.h"
#include "protocol/scrape_url.h"

namespace http = boost::beast::http;
using namespace tolvaren;

namespace {

// Feeds `input` to `parser` in pieces of `piece` bytes, keeping what it
// leaves as a connection's buffer does; `drain` runs after each put.
template <class Parser, class Drain>
void feed(Parser& parser, std::string_view input, std::size_t piece,
          Drain drain) {
  std::string pending;
  boost::system::error_code ec;
  while (!parser.is_done() && !ec) {
    if (input.empty()) {
      parser.put_eof(ec);
      break;
    }
    const std::size_t n = std::min(piece, input.size());
    pending.append(input.substr(0, n));
    input.remove_prefix(n);
    for (;;) {
      const std::size_t used =
          parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      drain();
      if (ec == http::error::need_buffer) {
        ec = {};
        continue;
      }
      if (ec == http::error::need_more) ec = {};
      if (used == 0 || ec || parser.is_done()) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1,
                               size - 1);

  // A poll reply, read whole, then checked as the client checks its URL.
  std::string id;
  auto request = protocol::ParseScrapeRequest(input, &id);
  if (request) {
    if (request->id.empty() &&
        request->message.find("Id") == request->message.end()) {
      std::abort();
    }
    auto target = protocol::ParseScrapeUrl(request->url, "node1");
    if (target && target->origin_target.empty()) std::abort();
    if (target) {
      // What the relay asks for, against an allow-list: a refusal always
      // says why, with the status of its kind.
      client::ScrapePolicy policy;
      policy.allow = {{target->port, "/metrics"}, {9256, ""}};
      auto refusal = client::CheckPolicy(policy, *request, *target);
      if (refusal && (refusal->text.empty() ||
                      (refusal->status != 403 && refusal->status != 405))) {
        std::abort();
      }
    }
  } else if (request.error().message.empty()) {
    std::abort();
  }

  // A target's response, its body passed on through a small buffer.
  {
    protocol::BoundedParser<false, http::buffer_body> parser;
    parser.body_limit(boost::none);
    char buffer[97];
    std::uint64_t body = 0;
    auto& b = parser.get().body();
    b.data = buffer;
    b.size = sizeof buffer;
    feed(parser, input, piece, [&] {
      body += sizeof buffer - b.size;
      b.data = buffer;
      b.size = sizeof buffer;
    });
    if (body > input.size()) std::abort();
  }
  // The relay's reply to a poll or push, read whole within its bound.
  {
    protocol::BoundedParser<false, http::string_body> parser;
    parser.body_limit(4096);
    feed(parser, input, piece, [] {});
    if (parser.is_done() && parser.get().body().size() > 4096) std::abort();
  }
  return 0;
}
