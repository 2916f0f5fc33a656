#include "platform/tls/web_config.h"

#include <crypt.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace tolvaren::platform::tls {
namespace {

// Every check below returns the first fault as a text naming its key; the
// YAML library's exceptions stop at this file's edge.
using Fault = std::optional<std::string>;

std::string Quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.append(1, '"').append(s).append(1, '"');
  return out;
}

// Calls `fn(key, value)` for each entry of a mapping, refusing keys that are
// not texts and keys given twice (the YAML library keeps both silently).
template <typename Fn>
Fault ForEachEntry(const YAML::Node& map, std::string_view where, Fn fn) {
  if (map.IsNull()) return std::nullopt;
  if (!map.IsMap()) return std::string(where) + ": want a mapping";
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : map) {
    if (!entry.first.IsScalar()) {
      return std::string(where) + ": a key is not a text";
    }
    const std::string key = entry.first.Scalar();
    if (!seen.insert(key).second) {
      return std::string(where) + ": key " + Quoted(key) + " given twice";
    }
    if (Fault f = fn(key, entry.second)) return f;
  }
  return std::nullopt;
}

Fault Text(const YAML::Node& v, const std::string& key, std::string& out) {
  if (v.IsNull()) return std::nullopt;
  if (!v.IsScalar()) return key + ": want a text";
  out = v.Scalar();
  return std::nullopt;
}

Fault Flag(const YAML::Node& v, const std::string& key, bool& out) {
  if (v.IsNull()) return std::nullopt;
  if (!v.IsScalar() || !YAML::convert<bool>::decode(v, out)) {
    return key + ": want true or false, not " +
           (v.IsScalar() ? Quoted(v.Scalar()) : std::string("a collection"));
  }
  return std::nullopt;
}

template <typename Fn>
Fault ForEachText(const YAML::Node& v, const std::string& key, Fn fn) {
  if (v.IsNull()) return std::nullopt;
  if (!v.IsSequence()) return key + ": want a list";
  for (const auto& item : v) {
    if (!item.IsScalar()) return key + ": want a list of texts";
    if (Fault f = fn(item.Scalar())) return f;
  }
  return std::nullopt;
}

std::string Resolve(const std::string& path,
                    const std::filesystem::path& base_dir) {
  if (path.empty()) return path;
  std::filesystem::path p(path);
  if (p.is_absolute()) return path;
  return (base_dir / p).string();
}

Fault ParseTls(const YAML::Node& node, const std::filesystem::path& base_dir,
               std::optional<TlsServerConfig>& out) {
  const std::string where = "tls_server_config";
  TlsServerConfig c;
  std::string auth_name, min_name, max_name;
  bool any = false;
  Fault f = ForEachEntry(
      node, where, [&](const std::string& key, const YAML::Node& v) -> Fault {
        any = true;
        const std::string name = where + "." + key;
        if (key == "cert_file") return Text(v, name, c.cert_file);
        if (key == "key_file") return Text(v, name, c.key_file);
        if (key == "client_ca_file") return Text(v, name, c.client_ca_file);
        if (key == "client_auth_type") return Text(v, name, auth_name);
        if (key == "min_version") return Text(v, name, min_name);
        if (key == "max_version") return Text(v, name, max_name);
        if (key == "prefer_server_cipher_suites") {
          return Flag(v, name, c.prefer_server_cipher_suites);
        }
        if (key == "cipher_suites") {
          return ForEachText(v, name, [&](const std::string& s) -> Fault {
            auto suite = CipherSuiteByName(s);
            if (!suite) return name + ": unknown cipher suite " + Quoted(s);
            if (suite->unsupported) {
              return name + ": cipher suite " + Quoted(s) + " is not supported";
            }
            if (!suite->openssl_name.empty()) {
              c.cipher_list.emplace_back(suite->openssl_name);
            }
            return std::nullopt;
          });
        }
        if (key == "curve_preferences") {
          return ForEachText(v, name, [&](const std::string& s) -> Fault {
            auto group = GroupByCurveName(s);
            if (!group) {
              return name + ": unknown curve " + Quoted(s) +
                     " (want CurveP256, CurveP384, CurveP521 or X25519)";
            }
            c.groups.emplace_back(*group);
            return std::nullopt;
          });
        }
        // Keys of newer versions of the format (inline PEM, SAN allow-lists).
        if (key == "cert" || key == "key" || key == "client_ca" ||
            key == "client_allowed_sans") {
          return name + ": not supported; use the *_file keys";
        }
        return where + ": unknown key " + Quoted(key);
      });
  if (f) return f;
  // An empty section means no TLS, as in the servers that share the format.
  if (!any) return std::nullopt;

  if (c.cert_file.empty() && c.key_file.empty()) {
    return where + ": cert_file and key_file are required";
  }
  if (c.cert_file.empty()) return where + ": key_file is set without cert_file";
  if (c.key_file.empty()) return where + ": cert_file is set without key_file";
  if (!auth_name.empty()) {
    auto mode = ClientAuthByName(auth_name);
    if (!mode) {
      return where + ".client_auth_type: unknown value " + Quoted(auth_name) +
             " (want NoClientCert, RequestClientCert, RequireAnyClientCert, "
             "VerifyClientCertIfGiven or RequireAndVerifyClientCert)";
    }
    c.client_auth = *mode;
  }
  if (Verifies(c.client_auth) && c.client_ca_file.empty()) {
    return where + ".client_ca_file: required with client_auth_type " +
           auth_name;
  }
  if (c.client_auth == ClientAuth::kNoClientCert && !c.client_ca_file.empty()) {
    return where +
           ".client_ca_file: set, but client_auth_type asks for no "
           "client certificate";
  }
  const std::string versions = " (want TLS10, TLS11, TLS12 or TLS13)";
  if (!min_name.empty()) {
    auto v = TlsVersionByName(min_name);
    if (!v) {
      return where + ".min_version: unknown value " + Quoted(min_name) +
             versions;
    }
    c.min_version = *v;
  }
  if (!max_name.empty()) {
    auto v = TlsVersionByName(max_name);
    if (!v) {
      return where + ".max_version: unknown value " + Quoted(max_name) +
             versions;
    }
    c.max_version = *v;
  }
  if (c.min_version > c.max_version) {
    return where + ": min_version is above max_version";
  }
  c.cert_file = Resolve(c.cert_file, base_dir);
  c.key_file = Resolve(c.key_file, base_dir);
  c.client_ca_file = Resolve(c.client_ca_file, base_dir);
  out = std::move(c);
  return std::nullopt;
}

// The headers the format allows, with the values it allows (empty: any).
struct AllowedHeader {
  std::string_view name;
  std::array<std::string_view, 2> values;
};
constexpr AllowedHeader kAllowedHeaders[] = {
    {"Strict-Transport-Security", {}},
    {"X-Content-Type-Options", {"nosniff"}},
    {"X-Frame-Options", {"deny", "sameorigin"}},
    {"X-XSS-Protection", {}},
    {"Content-Security-Policy", {}},
};

Fault ParseHeader(const std::string& key, const YAML::Node& v, WebConfig& out) {
  const std::string name = "http_server_config.headers." + key;
  const AllowedHeader* allowed = nullptr;
  for (const auto& a : kAllowedHeaders) {
    if (a.name == key) allowed = &a;
  }
  if (allowed == nullptr) {
    return "http_server_config.headers: header " + Quoted(key) +
           " may not be set";
  }
  std::string value;
  if (Fault f = Text(v, name, value)) return f;
  if (!allowed->values[0].empty() && value != allowed->values[0] &&
      value != allowed->values[1]) {
    return name + ": value " + Quoted(value) + " is not allowed";
  }
  if (value.find_first_of("\r\n") != std::string::npos) {
    return name + ": value has a line break";
  }
  out.headers.emplace_back(key, value);
  return std::nullopt;
}

Fault ParseHttp(const YAML::Node& node, WebConfig& out) {
  return ForEachEntry(
      node, "http_server_config",
      [&](const std::string& key, const YAML::Node& v) -> Fault {
        if (key == "http2") {
          bool on = false;
          if (Fault f = Flag(v, "http_server_config.http2", on)) {
            return f;
          }
          if (on) {
            return std::string(
                "http_server_config.http2: HTTP/2 is not "
                "served; set it to false or leave it out");
          }
          return std::nullopt;
        }
        if (key == "headers") {
          return ForEachEntry(v, "http_server_config.headers",
                              [&](const std::string& h, const YAML::Node& hv) {
                                return ParseHeader(h, hv, out);
                              });
        }
        return "http_server_config: unknown key " + Quoted(key);
      });
}

Fault ParseUsers(const YAML::Node& node, WebConfig& out) {
  return ForEachEntry(
      node, "basic_auth_users",
      [&](const std::string& user, const YAML::Node& v) -> Fault {
        const std::string name = "basic_auth_users." + user;
        if (user.empty())
          return std::string("basic_auth_users: empty user name");
        if (user.find(':') != std::string::npos) {
          return name + ": a user name may not hold ':'";
        }
        std::string hash;
        if (Fault f = Text(v, name, hash)) return f;
        // The hash itself stays out of the text: it is half a secret.
        if (!IsBcryptHash(hash)) return name + ": not a bcrypt hash";
        const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
        if (cost > kMaxBcryptCost) {
          // Each step doubles the work: 17 is seconds of CPU per check
          // where 10 is tens of milliseconds, 31 is days.
          return name + ": bcrypt cost " + std::to_string(cost) + " is above " +
                 std::to_string(kMaxBcryptCost) +
                 ", which would make one password check take more than a "
                 "few seconds";
        }
        out.basic_auth_users.emplace(user, std::move(hash));
        return std::nullopt;
      });
}

}  // namespace

bool IsBcryptHash(std::string_view h) {
  if (h.size() != 60 || h.substr(0, 2) != "$2" || h[3] != '$' || h[6] != '$') {
    return false;
  }
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9') return false;
  const int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (char ch : h.substr(7)) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '.' || ch == '/';
    if (!ok) return false;
  }
  // libcrypt's own word on the salt (it rejects salts with stray low bits).
  const std::string setting(h);
  return crypt_checksalt(setting.c_str()) == CRYPT_SALT_OK;
}

Result<WebConfig> ParseWebConfig(std::string_view yaml,
                                 const std::filesystem::path& base_dir) {
  WebConfig out;
  Fault f;
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    f = ForEachEntry(root, "top level",
                     [&](const std::string& key, const YAML::Node& v) -> Fault {
                       if (key == "tls_server_config") {
                         return ParseTls(v, base_dir, out.tls);
                       }
                       if (key == "http_server_config")
                         return ParseHttp(v, out);
                       if (key == "basic_auth_users") return ParseUsers(v, out);
                       return "unknown key " + Quoted(key);
                     });
  } catch (const YAML::Exception& e) {
    f = "bad YAML: " + e.msg + " at line " + std::to_string(e.mark.line + 1) +
        ", column " + std::to_string(e.mark.column + 1);
  }
  if (f) return Error{std::move(*f)};
  return out;
}

Result<WebConfig> LoadWebConfig(const std::filesystem::path& path) {
  const std::string prefix = "web config " + path.string() + ": ";
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return Error{prefix + "is a folder, not a file"};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{prefix + "cannot be read: " + std::strerror(errno)};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error{prefix + "cannot be read"};
  auto config = ParseWebConfig(text.str(), path.parent_path());
  if (!config) return Error{prefix + config.error().message};
  return config;
}

}  // namespace tolvaren::platform::tls
