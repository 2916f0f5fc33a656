/*
 * Turns a web config file into a WebConfig, or into one error text for the first fault met.
 * LoadWebConfig reads the file and hands its text to ParseWebConfig, which loads the YAML tree and
 * sends each top-level section to its own parser. Those parsers walk their mappings through
 * ForEachEntry, with a callback that picks the setting by key and refuses unknown keys. A fault
 * returned by a callback ends every walk above it, so nothing after it is looked at. LoadWebConfig
 * puts the file name in front of the text on its way out.
 */
#include "platform/tls/web_config.h"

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
  // A key with nothing after it loads as null and counts as an empty mapping, so a bare `headers:`
  // line is no fault.
  if (map.IsNull()) return std::nullopt;
  if (!map.IsMap()) return std::string(where) + ": want a mapping";
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : map) {
    if (!entry.first.IsScalar()) {
      return std::string(where) + ": a key is not a text";
    }
    const std::string key = entry.first.Scalar();
    // Checked before `fn` runs, so a repeated key never reaches the callback; a second
    // `cipher_suites`, for example, would otherwise append to the list of the first.
    if (!seen.insert(key).second) {
      return std::string(where) + ": key " + Quoted(key) + " given twice";
    }
    if (Fault f = fn(key, entry.second)) return f;
  }
  return std::nullopt;
}

// A null value leaves `out` as it was, so a key without a value acts like a key left out. Scalar()
// gives the text as written, so an unquoted 123 arrives as "123".
Fault Text(const YAML::Node& v, const std::string& key, std::string& out) {
  if (v.IsNull()) return std::nullopt;
  if (!v.IsScalar()) return key + ": want a text";
  out = v.Scalar();
  return std::nullopt;
}

Fault Flag(const YAML::Node& v, const std::string& key, bool& out) {
  if (v.IsNull()) return std::nullopt;
  // The scalar test comes first so that decode only sees single values. Decoding follows
  // yaml-cpp's idea of a boolean, which also takes words such as yes, no, on and off.
  if (!v.IsScalar() || !YAML::convert<bool>::decode(v, out)) {
    return key + ": want true or false, not " +
           (v.IsScalar() ? Quoted(v.Scalar()) : std::string("a collection"));
  }
  return std::nullopt;
}

// Calls `fn` for each item in file order, which is what keeps cipher suites and curves in the
// order of preference the file gives. A null value is an empty list.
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

// Reads the section; the TLS rules check it (tls_server_config).
Fault ParseTls(const YAML::Node& node, const std::filesystem::path& base_dir,
               std::optional<TlsServerConfig>& out) {
  const std::string where = "tls_server_config";
  TlsServerConfig c;
  TlsServerNames names;
  bool any = false;
  Fault f = ForEachEntry(
      node, where, [&](const std::string& key, const YAML::Node& v) -> Fault {
        // Set before the key is looked at: one key, even without a value, makes the section count
        // as present, and FinishTlsServerConfig then asks for the certificate and key files.
        any = true;
        const std::string name = where + "." + key;
        if (key == "cert_file") return Text(v, name, c.cert_file);
        if (key == "key_file") return Text(v, name, c.key_file);
        if (key == "client_ca_file") return Text(v, name, c.client_ca_file);
        if (key == "client_auth_type") {
          return Text(v, name, names.client_auth_type);
        }
        if (key == "min_version") return Text(v, name, names.min_version);
        if (key == "max_version") return Text(v, name, names.max_version);
        if (key == "prefer_server_cipher_suites") {
          return Flag(v, name, c.prefer_server_cipher_suites);
        }
        if (key == "cipher_suites") {
          return ForEachText(v, name, [&](const std::string& s) {
            return AddCipherSuite(c, name, s);
          });
        }
        if (key == "curve_preferences") {
          return ForEachText(v, name, [&](const std::string& s) {
            return AddCurve(c, name, s);
          });
        }
        // Keys of newer versions of the format (inline PEM, SAN allow-lists).
        if (key == "cert" || key == "key" || key == "client_ca" ||
            key == "client_allowed_sans") {
          return name + ": not supported; use the *_file keys";
        }
        return where + ": unknown key " + Quoted(key);
      });
  // Must precede the test of `any`: a section that is a plain text or a list fails before the
  // callback runs, and with `any` still false it would pass for "no TLS".
  if (f) return f;
  // An empty section means no TLS, as in the servers that share the format.
  if (!any) return std::nullopt;
  // Waits until all keys are read, since they may come in any order: `client_ca_file` can stand
  // before the `client_auth_type` that decides whether it is allowed.
  if (Fault rule = FinishTlsServerConfig(c, names, base_dir)) return rule;
  // Only a section that passed every rule reaches `out`; until then the caller sees no TLS
  // settings.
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
  // Header names compare with their case, so "x-frame-options" is refused although HTTP itself
  // ignores case in header names.
  for (const auto& a : kAllowedHeaders) {
    if (a.name == key) allowed = &a;
  }
  if (allowed == nullptr) {
    return "http_server_config.headers: header " + Quoted(key) +
           " may not be set";
  }
  std::string value;
  if (Fault f = Text(v, name, value)) return f;
  // An empty first slot means that the header takes any value. For X-Frame-Options both slots are
  // filled: "sameorigin" differs from the first but equals the second and passes, while "allow"
  // differs from both and is refused.
  if (!allowed->values[0].empty() && value != allowed->values[0] &&
      value != allowed->values[1]) {
    return name + ": value " + Quoted(value) + " is not allowed";
  }
  // A line break would end the header line in the reply and let the rest of the value pass for
  // further headers.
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
          // An explicit `false` is accepted, so a file shared with servers that do speak HTTP/2
          // can switch it off and still load here.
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
        // Name and hash are checked before the entry is stored, and ForEachEntry has already
        // refused a repeated user, so emplace never meets a name it holds.
        if (Fault f = auth::CheckUserName(name, user)) return f;
        std::string hash;
        if (Fault f = Text(v, name, hash)) return f;
        if (Fault f = auth::CheckUserHash(name, hash)) return f;
        out.basic_auth_users.emplace(user, std::move(hash));
        return std::nullopt;
      });
}

}  // namespace

Result<WebConfig> ParseWebConfig(std::string_view yaml,
                                 const std::filesystem::path& base_dir) {
  WebConfig out;
  Fault f;
  try {
    // Empty text loads as a null node, which ForEachEntry treats as no entries; the result is a
    // default WebConfig with no TLS, users or headers.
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
  // Sections read before the fault may already be in `out`; returning the error drops them, so a
  // caller never gets half a config.
  if (f) return Error{std::move(*f)};
  return out;
}

Result<WebConfig> LoadWebConfig(const std::filesystem::path& path) {
  const std::string prefix = "web config " + path.string() + ": ";
  std::error_code ec;
  // Opening a folder for reading can succeed on Linux and fail only at the first read, hence the
  // test up front. With `ec` passed the call does not throw, and a missing path gives false and is
  // left to the open below to report.
  if (std::filesystem::is_directory(path, ec)) {
    return Error{prefix + "is a folder, not a file"};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{prefix + "cannot be read: " + std::strerror(errno)};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error{prefix + "cannot be read"};
  // Relative paths in the file start from its own folder: "/etc/relay/web.yml" with cert_file
  // "a.pem" gives "/etc/relay/a.pem". For a bare "web.yml" the parent is empty and "a.pem" stays
  // relative to the working directory.
  auto config = ParseWebConfig(text.str(), path.parent_path());
  if (!config) return Error{prefix + config.error().message};
  return config;
}

}  // namespace tolvaren::platform::tls
