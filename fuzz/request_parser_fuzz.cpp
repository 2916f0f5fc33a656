// Requests as a peer might send them, in pieces of the sizes the first byte
// picks, through the server's request parser and its body budget.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/request_parser.h"

using namespace tolvaren::platform::http;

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
  const std::uint64_t held = req.body_share.bytes();
  if (held != budget.in_use() || held > budget.limit()) std::abort();
  if (req.body.size() > held && !req.body.empty()) std::abort();
  return 0;
}
