/*
 * Splits and checks scrape URLs by hand, without a general URL parser. ParseScrapeUrl takes off
 * the scheme, cuts the rest at the first '/', '?' or '#', and has ParseScrapeAuthority split the
 * front part into host and port. The first check that fails returns its error. The split host is a
 * view into the caller's text and is copied only once every check has passed.
 */
#include "protocol/scrape_url.h"

#include "platform/text/ascii.h"
#include "platform/text/decimal.h"
#include "platform/text/quote.h"

namespace tolvaren::protocol {

using platform::Error;
using platform::Result;
using platform::text::Quote;

Result<ScrapeAuthority> ParseScrapeAuthority(std::string_view authority) {
  ScrapeAuthority out;
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos)
      return Error{"unclosed IPv6 literal in " + Quote(authority)};
    const std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return Error{"unexpected text after the host in " + Quote(authority)};
      port = after.substr(1);
      has_port = true;
    }
    // For "[::1]:9100", `close` is 4, the port text is "9100" and the host becomes "::1".
    host = host.substr(1, close - 1);
  } else if (const std::size_t colon = host.find(':');
             colon != std::string_view::npos) {
    // Split at the first colon: "a:1:2" leaves "1:2" as the port text, which is no number.
    port = host.substr(colon + 1);
    has_port = true;
    host = host.substr(0, colon);
  }
  if (host.empty()) return Error{"no host in " + Quote(authority)};
  if (has_port && !port.empty()) {
    // Five digits at most: "092656" is not 92656 read modulo anything.
    const auto n = port.size() <= 5 ? platform::text::ParseDecimal(port, 65535)
                                    : std::nullopt;
    // Port 0 is refused because 0 in the result means that none was given.
    if (!n || *n == 0) {
      return Error{"port " + Quote(port) + " of " + Quote(authority) +
                   " is not a number from 1 to 65535"};
    }
    out.port = static_cast<std::uint16_t>(*n);
  }
  out.host = host;
  return out;
}

Result<ScrapeTarget> ParseScrapeUrl(std::string_view url,
                                    std::string_view fqdn) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() ||
      !platform::text::EqualsIgnoreCase(url.substr(0, kScheme.size()),
                                        kScheme)) {
    return Error{"only http URLs are scraped"};
  }
  std::string_view rest = url.substr(kScheme.size());
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view target =
      end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (target.find('#') != std::string_view::npos)
    return Error{"a scrape URL has no fragment"};
  auto parsed = ParseScrapeAuthority(authority);
  if (!parsed) return parsed.error();
  // User information is not split off, so "x@host" is compared whole and differs from "host".
  if (!platform::text::EqualsIgnoreCase(parsed->host, fqdn)) {
    return Error{"host " + Quote(parsed->host) + " is not this client's FQDN " +
                 Quote(fqdn)};
  }
  // Unsigned, because bytes from 0x80 up would be negative in a signed char and fail the test
  // below.
  for (unsigned char c : target) {
    // Bytes that no request line may carry.
    if (c <= 0x20 || c == 0x7f)
      return Error{"the URL's path holds a control byte or a space"};
  }
  ScrapeTarget out;
  out.host = std::string(parsed->host);
  if (parsed->port != 0) out.port = parsed->port;
  out.host_field = std::string(authority);
  out.origin_target = std::string(target);
  // "?a=1" becomes "/?a=1"; the empty test comes first, as front() needs a character.
  if (out.origin_target.empty() || out.origin_target.front() != '/')
    out.origin_target.insert(out.origin_target.begin(), '/');
  return out;
}

}  // namespace tolvaren::protocol
