/*
 * Decides whether a scrape request may be carried out, rewrites it for the target host and
 * performs it. RefusalReason is a separate step that PerformScrape does not repeat, so it has to
 * be asked first. PerformScrape then builds the outgoing request, fixes a deadline and leaves the
 * exchange to RoundTrip.
 */
#include "client/scraper.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <chrono>

#include "platform/text/quote.h"
#include "protocol/client_fqdn.h"
#include "protocol/fields.h"

namespace tolvaren::client {

namespace asio = boost::asio;
using platform::Error;
using platform::text::Quote;

std::optional<std::string> RefusalReason(const ScrapeRequest& request,
                                         std::string_view fqdn) {
  // An exact comparison is enough, as ParseScrapeRequest has put the scheme in lower case.
  if (request.scheme != "http") {
    return "refusing to scrape " + Quote(request.url) +
           ": only http URLs are scraped";
  }
  // The name comes from the URL, as does the host that PerformScrape connects to; the message's
  // own Host field is not consulted.
  std::string_view name = protocol::ClientFQDN(request.host_field);
  if (name != fqdn) {
    return "refusing to scrape " + Quote(request.url) + ": host " +
           Quote(name) + " is not this client's FQDN " + Quote(fqdn);
  }
  return std::nullopt;
}

StringRequest OutgoingRequest(const ScrapeRequest& request) {
  StringRequest out = request.message;
  // What belonged to the hop from the relay, and the relay's own scrape ID,
  // stay behind; the framing is the request's own.
  for (auto it = out.begin(); it != out.end();) {
    const std::string_view name = it->name_string();
    if (protocol::IsHopByHop(name) ||
        boost::beast::iequals(name, protocol::kScrapeIdField) ||
        boost::beast::iequals(name, "Content-Length")) {
      // erase() returns the next field, so the iterator moves on only in the other branch;
      // advancing here too would skip a field.
      it = out.erase(it);
    } else {
      ++it;
    }
  }
  out.version(11);
  out.target(request.origin_target);
  // Replaces whatever Host the message carried, so it agrees with the URL that was checked.
  out.set(http::field::host, request.host_field);
  // A POST, PUT or PATCH with an empty body still states "Content-Length: 0", while a GET without
  // a body states no length.
  if (!out.body().empty() || out.method() == http::verb::post ||
      out.method() == http::verb::put || out.method() == http::verb::patch) {
    out.prepare_payload();
  }
  return out;
}

asio::awaitable<platform::Result<StringResponse>> PerformScrape(
    ConnectionPool& connections, const ScrapeRequest& request,
    Duration timeout) {
  // A zero or negative timeout fails before any connection is used.
  if (timeout <= Duration::zero())
    co_return Error{"scrape timeout already passed"};
  // This copy and the head must live until the exchange ends, because the buffers point into them.
  const StringRequest out = OutgoingRequest(request);
  const std::string head = RequestHead(out);
  const std::array bytes{asio::buffer(head), asio::buffer(out.body())};
  const http::verb method = out.method();
  const Deadline deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  // A reply to HEAD may state a length but brings no body, so the reader has to know the method.
  // POST is not marked idempotent, since sending it twice could act twice.
  const Exchange exchange{.host = request.host,
                          .port = request.port,
                          .request = bytes,
                          .send_deadline = deadline,
                          .reply_deadline = deadline,
                          .body_limit = kMaxScrapeBody,
                          .head = method == http::verb::head,
                          .idempotent = method == http::verb::get ||
                                        method == http::verb::head ||
                                        method == http::verb::options};
  auto response = co_await RoundTrip(connections, exchange);
  co_return response;
}

}  // namespace tolvaren::client
