#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/scraper.h"
#include "platform/error.h"
#include "protocol/poll_reply_reader.h"
#include "protocol/scrape_url.h"

namespace tolvaren::client {

/// One --scrape.allow pattern: a port, and a path prefix that the scrape's
/// path must start with at a segment boundary ("/metrics" allows "/metrics"
/// and "/metrics/x", not "/metricsx"); empty: any path. A plain value.
struct AllowRule {
  std::uint16_t port = 0;
  std::string path_prefix;
};

/// Parses ":port" or ":port/path-prefix" (":9100/metrics", ":9256").
platform::Result<AllowRule> ParseAllowRule(std::string_view text);

/// What the client may scrape on its names beyond the URL rule: with no
/// rules, every port and path; the methods always (GET and HEAD unless more
/// are allowed). A plain value, read-only after start-up.
struct ScrapePolicy {
  std::vector<AllowRule> allow;
  std::vector<std::string> methods = {"GET", "HEAD"};
};

/// Why a scrape that its own URL allows is outside `policy`: 405 for its
/// method, 403 for its port and path, with a text that names them. The port
/// is the URL's (80 when it names none) and the path is compared decoded; a
/// path with "." or ".." segments, an escaped slash or backslash, or one
/// that does not decode, is outside any path prefix, since the target may
/// resolve it to another path.
std::optional<Refusal> CheckPolicy(const ScrapePolicy& policy,
                                   const ScrapeRequest& request,
                                   const protocol::ScrapeTarget& target);

/// Whether a refusal of CheckPolicy came from the allow-list (as opposed to
/// the method).
inline bool RefusedByAllowList(const Refusal& r) { return r.status == 403; }

}  // namespace tolvaren::client
