/*
 * Turns the relay's URL into the parts that connecting, request heads and log lines need.
 * ParseRelayUrl checks scheme and host before it fills anything in, and builds the Authorization
 * value once, so that later requests just copy it. Error texts pass through password masking
 * first.
 */
#include "client/relay_url.h"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/http/url.h"
#include "platform/text/ascii.h"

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
  url.remove_fragment();
  return platform::http::MaskPassword(url.buffer());
}

}  // namespace

platform::Result<RelayUrl> ParseRelayUrl(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  // No parsed view exists here, so the raw text is masked instead of going through redacted().
  if (!url)
    return Error{"invalid proxy URL \"" + platform::http::MaskPassword(text) +
                 "\""};
  const auto scheme = url->scheme_id();
  if (scheme != boost::urls::scheme::http &&
      scheme != boost::urls::scheme::https) {
    return Error{"proxy URL must use http or https: \"" + redacted(*url) +
                 "\""};
  }
  if (!url->has_authority() || url->encoded_host().empty()) {
    return Error{"proxy URL has no host: \"" + redacted(*url) + "\""};
  }
  RelayUrl relay;
  relay.tls = scheme == boost::urls::scheme::https;
  relay.text = redacted(*url);
  relay.host = std::string(url->encoded_host_address());
  relay.port = url->has_port() && !url->port().empty()
                   ? std::string(url->port())
               : relay.tls ? "443"
                           : "80";
  relay.host_field = std::string(url->encoded_host_and_port());
  relay.base_path = std::string(url->encoded_path());
  // Target() adds its own slash: "/a//" becomes "/a" and gives "/a/poll", while "/" becomes empty
  // and gives "/poll".
  while (!relay.base_path.empty() && relay.base_path.back() == '/')
    relay.base_path.pop_back();
  if (url->has_userinfo()) {
    relay.user = url->user();
    relay.has_password = url->has_password();
    relay.authorization = BasicAuthorization(relay.user, url->password());
  }
  return relay;
}

std::string BasicAuthorization(std::string_view user,
                               std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a NUL, hence the 1:
  // "a:b" needs 4 + 1 bytes. The returned length leaves the NUL out, so the resize drops it.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
  encoded.resize(static_cast<std::size_t>(n));
  // The clear text goes no further than this function.
  OPENSSL_cleanse(plain.data(), plain.size());
  return "Basic " + encoded;
}

// Credentials are not compared: two URLs that differ just in their user info count as the same
// relay.
bool SameRelay(const RelayUrl& a, const RelayUrl& b) {
  return a.tls == b.tls && platform::text::EqualsIgnoreCase(a.host, b.host) &&
         a.port == b.port && a.base_path == b.base_path;
}

}  // namespace tolvaren::client
