#include "client/scraper.h"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>

#include "platform/text/quote.h"

namespace tolvaren::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
using platform::Error;
using platform::text::Quote;

std::optional<std::string> RefusalReason(const ScrapeRequest& request,
                                         std::string_view fqdn) {
  if (request.scheme != "http") {
    return "refusing to scrape " + Quote(request.url) +
           ": only http URLs are scraped";
  }
  std::string_view name = HostFieldName(request.host_field);
  if (name != fqdn) {
    return "refusing to scrape " + Quote(request.url) + ": host " +
           Quote(name) + " is not this client's FQDN " + Quote(fqdn);
  }
  return std::nullopt;
}

StringRequest OutgoingRequest(const ScrapeRequest& request) {
  static constexpr std::array<std::string_view, 10> kDropped = {
      "Id",      "Connection",          "Keep-Alive", "Proxy-Connection",
      "TE",      "Proxy-Authorization", "Trailer",    "Transfer-Encoding",
      "Upgrade", "Content-Length"};
  StringRequest out = request.message;
  for (auto name : kDropped) out.erase(name);
  out.target(request.origin_target);
  out.set(http::field::host, request.host_field);
  out.keep_alive(false);
  if (!out.body().empty() || out.method() == http::verb::post ||
      out.method() == http::verb::put || out.method() == http::verb::patch) {
    out.prepare_payload();
  }
  return out;
}

asio::awaitable<platform::Result<StringResponse>> PerformScrape(
    const ScrapeRequest& request, Duration timeout) {
  if (timeout <= Duration::zero())
    co_return Error{"scrape timeout already passed"};
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(timeout);
  if (auto err = co_await Connect(stream, request.host, request.port))
    co_return *err;
  StringRequest out = OutgoingRequest(request);
  if (auto err = co_await Send(stream, out)) co_return *err;
  beast::flat_buffer buffer;
  auto response = co_await Receive(stream, buffer, kMaxScrapeBody,
                                   out.method() == http::verb::head);
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return response;
}

}  // namespace tolvaren::client
