#include "client/relay_url.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>

namespace tolvaren::client {

using platform::Error;

std::string RelayUrl::Target(std::string_view endpoint) const {
  std::string target = base_path;
  target.append("/").append(endpoint);
  return target;
}

namespace {

// The text form of a URL for logs and errors: the password masked, no
// fragment.
std::string redacted(boost::urls::url_view view) {
  boost::urls::url url(view);
  if (url.has_password()) url.set_password("xxxxx");
  url.remove_fragment();
  return std::string(url.buffer());
}

// The same for text that is no URL: a password-like part of what would be
// the user information ("scheme://user:password@") is masked all the same.
std::string redactedText(std::string_view text) {
  std::string out(text);
  const std::size_t start = out.find("://");
  if (start == std::string::npos) return out;
  const std::size_t end = out.find_first_of("/?#", start + 3);
  const std::size_t at =
      out.rfind('@', end == std::string::npos ? end : end - 1);
  if (at == std::string::npos || at < start + 3) return out;
  const std::size_t colon = out.find(':', start + 3);
  if (colon < at) out.replace(colon + 1, at - colon - 1, "xxxxx");
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

platform::Result<RelayUrl> ParseRelayUrl(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return Error{"invalid proxy URL \"" + redactedText(text) + "\""};
  if (url->scheme_id() != boost::urls::scheme::http) {
    return Error{"proxy URL must use http: \"" + redacted(*url) + "\""};
  }
  if (!url->has_authority() || url->encoded_host().empty()) {
    return Error{"proxy URL has no host: \"" + redacted(*url) + "\""};
  }
  RelayUrl relay;
  relay.text = redacted(*url);
  relay.host = std::string(url->encoded_host_address());
  relay.port =
      url->has_port() && !url->port().empty() ? std::string(url->port()) : "80";
  relay.host_field = std::string(url->encoded_host_and_port());
  relay.base_path = std::string(url->encoded_path());
  while (!relay.base_path.empty() && relay.base_path.back() == '/')
    relay.base_path.pop_back();
  return relay;
}

bool SameRelay(const RelayUrl& a, const RelayUrl& b) {
  return lower(a.host) == lower(b.host) && a.port == b.port &&
         a.base_path == b.base_path;
}

}  // namespace tolvaren::client
