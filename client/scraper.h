#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/http_exchange.h"
#include "client/scrape_request.h"
#include "platform/error.h"

namespace tolvaren::client {

/// The largest scraped response body that the client relays.
inline constexpr std::uint64_t kMaxScrapeBody = 64 * 1024 * 1024;

/// Why this client must not perform `request`, or nothing when it may: it
/// scrapes plain HTTP URLs of its own FQDN only, so that the relay cannot
/// reach other hosts of its network through it.
std::optional<std::string> RefusalReason(const ScrapeRequest& request,
                                         std::string_view fqdn);

/// The request as it goes to the scraped host: HTTP/1.1 with an origin-form
/// target, Host of the URL, without `Id` and hop-by-hop fields (so the
/// connection may stay open for the next scrape).
StringRequest OutgoingRequest(const ScrapeRequest& request);

/// Performs one scrape against the URL's host and port and reads the whole
/// response, all within `timeout`, over a connection kept in `connections`
/// from one scrape to the next. A failure comes back as its text.
boost::asio::awaitable<platform::Result<StringResponse>> PerformScrape(
    ConnectionPool& connections, const ScrapeRequest& request,
    Duration timeout);

}  // namespace tolvaren::client
