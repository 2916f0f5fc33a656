#include "platform/http/url.h"

#include <boost/url/authority_view.hpp>
#include <boost/url/grammar/string_token.hpp>
#include <boost/url/pct_string_view.hpp>

#include "platform/text/ascii.h"

namespace tolvaren::platform::http {

namespace urls = boost::urls;

namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Splits "scheme:rest". A target without a valid scheme prefix has none.
// Returns false for a target that starts with ":".
bool SplitScheme(std::string_view target, std::string_view& scheme,
                 std::string_view& rest) {
  scheme = {};
  rest = target;
  for (size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme = target.substr(0, i);
      rest = target.substr(i + 1);
    }
    return true;
  }
  return true;
}

// Percent-decodes `escaped` into `out`; false on a malformed escape.
bool Decode(std::string_view escaped, std::string& out) {
  // Most targets ("/metrics", "/poll") have nothing to decode.
  if (escaped.find('%') == std::string_view::npos) {
    out.assign(escaped);
    return true;
  }
  auto pct = urls::make_pct_string_view(escaped);
  if (!pct) return false;
  out.clear();
  pct->decode({}, urls::string_token::assign_to(out));
  return true;
}

// A dotted IPv4 address: four parts of 0 to 255, without leading zeros.
bool IsIpv4(std::string_view s) {
  std::size_t i = 0;
  for (int part = 0;; ++part) {
    const std::size_t start = i;
    int value = 0;
    while (i < s.size() && i - start < 3 && IsDigit(s[i])) {
      value = value * 10 + (s[i++] - '0');
    }
    const std::size_t length = i - start;
    if (length == 0 || value > 255 || (length > 1 && s[start] == '0')) {
      return false;
    }
    if (part == 3) return i == s.size();
    if (i == s.size() || s[i] != '.') return false;
    ++i;
  }
}

// True for an authority of a plain name or IPv4 address and an optional port
// ("node-1.example:9100", "10.0.0.7:9100"): what nearly every scrape names.
// Such an authority is valid and is its own host-and-port text, which spares
// the general parser (about 2,000 instructions per scrape). Names that start
// with a digit and are no address go to the parser, which has its own view
// of some of them ("1.2.3.4.5").
bool IsPlainHostPort(std::string_view authority) {
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (host.empty()) return false;
  for (char c : host) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '.' && c != '-' && c != '_' &&
        c != '~') {
      return false;
    }
  }
  if (!IsAlpha(host.front()) && !IsIpv4(host)) return false;
  if (colon == std::string_view::npos) return true;
  for (char c : authority.substr(colon + 1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Fills host and user information from an authority ("user:pw@host:port").
bool SetAuthority(std::string_view authority, bool allow_userinfo, Url& url) {
  if (IsPlainHostPort(authority)) {
    url.host.assign(authority);
    return true;
  }
  auto parsed = urls::parse_authority(authority);
  if (!parsed) return false;
  if (parsed->has_userinfo()) {
    if (!allow_userinfo) return false;
    url.username = parsed->user();
    if (parsed->has_password()) url.password = parsed->password();
  }
  url.host = parsed->encoded_host_and_port();
  return true;
}

// Characters left as they are in the user information of a URL's text form.
bool IsUserinfoChar(unsigned char c) {
  if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) {
    return true;
  }
  return c != 0 &&
         std::string_view("-_.~$&+,;=").find(c) != std::string_view::npos;
}

void AppendEscapedUserinfo(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (IsUserinfoChar(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

std::optional<Url> ParseRequestTarget(std::string_view target, bool connect) {
  if (target.empty()) return std::nullopt;
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  Url url;
  if (connect && target.front() != '/') {
    // Authority form: host and port alone.
    if (!SetAuthority(target, false, url) || url.host.empty())
      return std::nullopt;
    return url;
  }

  std::string_view scheme, rest;
  if (!SplitScheme(target, scheme, rest)) return std::nullopt;
  url.scheme = text::ToLowerAscii(scheme);

  // A lone "?" at the end marks an empty query; otherwise the first "?" starts
  // it.
  if (!rest.empty() && rest.back() == '?' &&
      rest.find('?') == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest.front() != '/') {
    // A rootless path after a scheme ("mailto:x") is opaque; without a scheme
    // the target is not a request target at all.
    if (scheme.empty()) return std::nullopt;
  } else if (!scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!SetAuthority(authority, true, url)) return std::nullopt;
  }

  if (!Decode(rest, url.path)) return std::nullopt;
  url.escaped_path.assign(rest);
  return url;
}

std::string Url::Redacted() const {
  std::string out;
  out.reserve(scheme.size() + host.size() + escaped_path.size() +
              raw_query.size() + 16);
  if (!scheme.empty()) {
    out.append(scheme);
    out.push_back(':');
  }
  if (!host.empty() || username) {
    out.append("//");
    if (username) {
      AppendEscapedUserinfo(out, *username);
      if (password) out.append(":").append(kMaskedPassword);
      out.push_back('@');
    }
    out.append(host);
  }
  if (!host.empty() && !escaped_path.empty() && escaped_path.front() != '/') {
    out.push_back('/');
  }
  out.append(escaped_path);
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out.append(raw_query);
  }
  return out;
}

std::string MaskPassword(std::string_view text) {
  std::string out(text);
  const std::size_t start = out.find("://");
  if (start == std::string::npos) return out;
  const std::size_t end = out.find_first_of("/?#", start + 3);
  const std::size_t at =
      out.rfind('@', end == std::string::npos ? end : end - 1);
  if (at == std::string::npos || at < start + 3) return out;
  const std::size_t colon = out.find(':', start + 3);
  if (colon < at) out.replace(colon + 1, at - colon - 1, kMaskedPassword);
  return out;
}

std::string Url::RequestUri() const {
  std::string out;
  out.reserve(escaped_path.size() + raw_query.size() + 2);
  if (escaped_path.empty()) {
    out.push_back('/');
  } else {
    out.append(escaped_path);
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out.append(raw_query);
  }
  return out;
}

}  // namespace tolvaren::platform::http
