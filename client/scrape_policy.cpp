/*
 * Reads allow patterns and decides whether a scrape stays within them. CheckPolicy tests the
 * method first, then looks for one rule that fits the port and path. Paths are compared decoded,
 * and the helpers pick out those that a target could read in two ways; such a path can pass under
 * a rule without a prefix, but not under one with a prefix.
 */
#include "client/scrape_policy.h"

#include <algorithm>

#include "platform/text/decimal.h"
#include "platform/text/quote.h"

namespace tolvaren::client {

using platform::Error;
using platform::text::Quote;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `path` with its %XX escapes decoded, or nothing when one is broken.
std::optional<std::string> decode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    // Both digits must lie within the path: "%4" at its end is broken, while "%41" just fits.
    if (i + 2 >= path.size()) return std::nullopt;
    const int hi = hexValue(path[i + 1]), lo = hexValue(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step passes the "%". Decoded text is not scanned again,
    // so "%2541" gives "%41".
    i += 2;
  }
  return out;
}

// Whether a target could read `path` as another one: a "." or ".." segment,
// a backslash (which some servers take for a slash) or a NUL byte.
bool ambiguous(std::string_view path) {
  if (path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return true;
  }
  std::size_t start = 0;
  // The bound includes path.size() so that the empty segment after a trailing slash is a valid
  // last step; the next start lies beyond it and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// Whether `path` escapes a slash or a backslash: a target may take "%2F"
// for a separator or for a byte of one segment, so no prefix is sure of it.
bool escapedSeparator(std::string_view path) {
  for (std::size_t i = 0; i + 2 < path.size(); ++i) {
    if (path[i] != '%') continue;
    // Setting bit 0x20 lowers a letter, so "%2F" and "%2f" both match.
    const char hi = path[i + 1], lo = static_cast<char>(path[i + 2] | 0x20);
    if ((hi == '2' && lo == 'f') || (hi == '5' && lo == 'c')) return true;
  }
  return false;
}

bool underPrefix(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  // The size test comes first and keeps the index below in range. A prefix that ends in a slash is
  // already at a boundary: "/a/" covers "/a/b", where the next byte is "b".
  return path.size() == prefix.size() || prefix.ends_with('/') ||
         path[prefix.size()] == '/';
}

}  // namespace

platform::Result<AllowRule> ParseAllowRule(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return Error{"--scrape.allow " + Quote(text) + ": " + std::string(why) +
                 "; want \":port\" or \":port/path-prefix\", as in "
                 "\":9100/metrics\""};
  };
  if (!text.starts_with(':')) return fail("no port after a colon");
  const std::size_t slash = text.find('/');
  // In ":9100/metrics" the slash is at 5, so 4 characters from 1 give "9100"; without a slash,
  // npos takes the rest.
  const std::string_view port =
      text.substr(1, slash == std::string_view::npos ? slash : slash - 1);
  const auto number = platform::text::ParseDecimal(port, 65535);
  if (port.empty() || !number || *number == 0)
    return fail("the port must be a number from 1 to 65535");
  AllowRule rule;
  rule.port = static_cast<std::uint16_t>(*number);
  if (slash == std::string_view::npos) return rule;
  const std::string_view prefix = text.substr(slash);
  for (const char c : prefix) {
    // As a signed char, a byte from 0x80 up would be negative and fall under the 0x20 test.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '%' || c == '?' || c == '#' ||
        c == '\\') {
      return fail(
          "the path prefix holds a space, a control byte or one of "
          "%?#\\");
    }
  }
  if (ambiguous(prefix)) return fail("the path prefix has a . or .. segment");
  rule.path_prefix = std::string(prefix);
  return rule;
}

std::optional<Refusal> CheckPolicy(const ScrapePolicy& policy,
                                   const ScrapeRequest& request,
                                   const protocol::ScrapeTarget& target) {
  const std::string_view method = request.message.method_string();
  // The method list applies even when there are no allow rules, and the comparison is
  // case-sensitive.
  if (std::find(policy.methods.begin(), policy.methods.end(), method) ==
      policy.methods.end()) {
    return Refusal{405, "refusing to scrape " + Quote(request.url) +
                            ": method " + Quote(method) +
                            " is not allowed (--scrape.allow-method)"};
  }
  if (policy.allow.empty()) return std::nullopt;
  const std::string_view origin = target.origin_target;
  const std::string_view raw_path = origin.substr(0, origin.find('?'));
  const std::optional<std::string> path = decode(raw_path);
  // Escaped separators are looked for in the raw path, since decoding turns "%2F" into a plain
  // slash. Dot segments are looked for in the decoded one, so "%2e%2e" is caught as "..".
  const bool clear = path && !ambiguous(*path) && !escapedSeparator(raw_path);
  for (const AllowRule& rule : policy.allow) {
    if (rule.port != target.port) continue;
    // This comes before the test of `clear`: a rule for a whole port also admits paths that do not
    // decode or are ambiguous.
    if (rule.path_prefix.empty()) return std::nullopt;
    if (clear && underPrefix(*path, rule.path_prefix)) return std::nullopt;
  }
  // Reached when no rule fits; the text quotes the path as received, since the decoded one may not
  // exist.
  return Refusal{403, "refusing to scrape " + Quote(request.url) + ": port " +
                          std::to_string(target.port) + " and path " +
                          Quote(raw_path) +
                          " are not allowed by --scrape.allow"};
}

}  // namespace tolvaren::client
