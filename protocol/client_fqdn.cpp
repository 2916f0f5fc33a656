/*
 * Cuts the port first and the brackets second, so "[::1]:9100" becomes "::1".
 */
#include "protocol/client_fqdn.h"

namespace tolvaren::protocol {

std::string_view ClientFQDN(std::string_view host) {
  std::string_view fqdn = host;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    // In "[::1]" the last colon yields "1]", which is no port, so the address stays whole.
    if (port.find_first_not_of("0123456789") == std::string_view::npos) {
      fqdn = host.substr(0, colon);
    }
  }
  if (fqdn.size() >= 2 && fqdn.front() == '[' && fqdn.back() == ']') {
    fqdn = fqdn.substr(1, fqdn.size() - 2);
  }
  return fqdn;
}

}  // namespace tolvaren::protocol
