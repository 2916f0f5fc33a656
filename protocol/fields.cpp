/*
 * Tells hop-by-hop header fields from the rest by scanning a short fixed list.
 */
#include "protocol/fields.h"

#include <array>

#include "platform/text/ascii.h"

namespace tolvaren::protocol {

bool IsHopByHop(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kHopByHop = {
      "Connection",          "Keep-Alive", "Proxy-Connection",
      "Proxy-Authenticate",  "TE",         "Trailer",
      "Proxy-Authorization", "Upgrade",    "Transfer-Encoding"};
  for (std::string_view h : kHopByHop) {
    // HTTP field names ignore case, so "te" must match "TE".
    if (platform::text::EqualsIgnoreCase(name, h)) return true;
  }
  return false;
}

}  // namespace tolvaren::protocol
