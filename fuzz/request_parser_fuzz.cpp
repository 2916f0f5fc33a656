// Requests as a peer might send them, in pieces of the sizes the first byte
// picks, through the server's request parser and its body budget; and read
// in place, as a streamed chunked body is, where the chunks' bytes must be
// the body read the usual way.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request_parser.h"

using namespace tolvaren::platform::http;

namespace {

// Reads `input` left where it lies, `piece` bytes more at a time, the chunks'
// data recorded as spans when `in_place`; false on an error, else the body
// in `body`.
bool ReadBody(std::string_view input, std::size_t piece, bool in_place,
              std::string& body) {
  const std::string storage(input);
  std::vector<BodyPiece::Span> spans;
  Request req;
  {
    RequestParser parser(req, nullptr);
    parser.eager(true);
    if (in_place) parser.set_spans(storage.data(), &spans);
    std::size_t parsed = 0, have = 0;
    boost::system::error_code ec;
    while (have < storage.size() && !parser.is_done() && !ec) {
      have = std::min(have + piece, storage.size());
      parsed += parser.put(
          boost::asio::buffer(storage.data() + parsed, have - parsed), ec);
      if (ec == boost::beast::http::error::need_more) ec = {};
    }
    if (!ec && !parser.is_done()) parser.put_eof(ec);
    if (ec) return false;
  }
  body = std::move(req.body);
  std::size_t end = 0;
  for (const BodyPiece::Span& s : spans) {
    if (s.offset < end || s.offset + std::size_t{s.size} > storage.size()) {
      std::abort();
    }
    end = s.offset + std::size_t{s.size};
    body.append(storage, s.offset, s.size);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  BodyBudget budget(1 << 16);
  Request req;
  {
    RequestParser parser(req, &budget);
    parser.eager(true);
    std::string pending;  // what the parser left, as a connection keeps it
    boost::system::error_code ec;
    while (!input.empty() && !parser.is_done() && !ec) {
      const std::size_t n = std::min(piece, input.size());
      pending.append(input.substr(0, n));
      input.remove_prefix(n);
      const std::size_t used =
          parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      if (ec == boost::beast::http::error::need_more) ec = {};
    }
    if (!ec && !parser.is_done()) parser.put_eof(ec);
  }
  if (data[0] & 0x80) {
    // Without a budget, so that both ways read as far.
    const std::string_view all(reinterpret_cast<const char*>(data) + 1,
                               size - 1);
    std::string in_place, whole;
    if (ReadBody(all, piece, true, in_place) &&
        ReadBody(all, all.size(), false, whole) && in_place != whole) {
      std::abort();
    }
  }
  const std::uint64_t held = req.body_share.bytes();
  if (held != budget.in_use() || held > budget.limit()) std::abort();
  if (req.body.size() > held && !req.body.empty()) std::abort();
  return 0;
}
