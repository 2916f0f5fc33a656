/*
 * Turns the system's host name into a canonical one through the resolver, falling back step by
 * step.
 */
#include "client/fqdn.h"

#include <netdb.h>
#include <unistd.h>

#include <climits>

namespace tolvaren::client {

std::string HostFqdn() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, so even a name cut short by gethostname is terminated.
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  std::string fqdn = name;
  if (getaddrinfo(name, nullptr, &hints, &result) == 0) {
    if (result != nullptr && result->ai_canonname != nullptr &&
        *result->ai_canonname) {
      fqdn = result->ai_canonname;
    }
    freeaddrinfo(result);
  }
  return fqdn;
}

}  // namespace tolvaren::client
