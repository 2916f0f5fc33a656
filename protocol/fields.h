#pragma once

#include <string_view>

#include "platform/http/header_set.h"

namespace tolvaren::protocol {

/// The scrape ID: added to each scrape request by the relay, echoed in the
/// pushed response by the client, removed before the response reaches
/// Prometheus.
inline constexpr std::string_view kScrapeIdField = "Id";
/// The scrape timeout in seconds, set by Prometheus, forwarded to the client
/// and removed from the pushed response.
inline constexpr std::string_view kScrapeTimeoutField =
    "X-Prometheus-Scrape-Timeout-Seconds";

/// The two as lookup keys in a header set, checked once while compiling.
inline constexpr platform::http::FieldName kScrapeIdKey = kScrapeIdField;
inline constexpr platform::http::FieldName kScrapeTimeoutKey =
    kScrapeTimeoutField;

/// Whether a field describes one hop of a connection rather than the message
/// (Connection, Keep-Alive, Proxy-Connection, Proxy-Authenticate,
/// Proxy-Authorization, TE, Trailer, Transfer-Encoding, Upgrade), in any case.
/// Such fields are never relayed: neither from a scrape to the target nor
/// from a pushed response to Prometheus.
bool IsHopByHop(std::string_view name);

}  // namespace tolvaren::protocol
