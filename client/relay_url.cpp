#include "client/relay_url.h"

#include <boost/url/parse.hpp>

namespace tolvaren::client {

using platform::Error;

std::string RelayUrl::Target(std::string_view endpoint) const {
  std::string target = base_path;
  target.append("/").append(endpoint);
  return target;
}

platform::Result<RelayUrl> ParseRelayUrl(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return Error{"invalid proxy URL \"" + std::string(text) + "\""};
  if (url->scheme_id() != boost::urls::scheme::http) {
    return Error{"proxy URL must use http: \"" + std::string(text) + "\""};
  }
  if (!url->has_authority() || url->encoded_host().empty()) {
    return Error{"proxy URL has no host: \"" + std::string(text) + "\""};
  }
  RelayUrl relay;
  relay.host = std::string(url->encoded_host_address());
  relay.port =
      url->has_port() && !url->port().empty() ? std::string(url->port()) : "80";
  relay.host_field = std::string(url->encoded_host_and_port());
  relay.base_path = std::string(url->encoded_path());
  while (!relay.base_path.empty() && relay.base_path.back() == '/')
    relay.base_path.pop_back();
  return relay;
}

}  // namespace tolvaren::client
