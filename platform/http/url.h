#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvaren::platform::http {

/// A request URL as the server read it from the request line. For an
/// origin-form target only the path and query are set; the host is filled only
/// from an absolute-form target or a CONNECT authority. A plain value.
struct Url {
  std::string scheme;  // "http", or empty
  // User information, decoded; absent when none.
  std::optional<std::string> username;
  // Absent when the user information has no ":".
  std::optional<std::string> password;
  std::string host;          // host with its port, as written ("[::1]:80")
  std::string path;          // percent-decoded
  std::string escaped_path;  // as received
  std::string raw_query;     // without "?"
  bool force_query = false;  // "?" present with an empty query

  /// The text form used in log lines and error texts: scheme "://", user
  /// information with any password masked (kMaskedPassword), host, escaped
  /// path, "?" query.
  std::string Redacted() const;
  /// The request URI: escaped path (or "/"), then "?" and the query if any.
  std::string RequestUri() const;
};

/// What a password is written as wherever a URL is shown.
inline constexpr std::string_view kMaskedPassword = "xxxxx";

/// `text`, a URL or what was meant to be one, with the password of its user
/// information ("scheme://user:password@host") written as kMaskedPassword;
/// the rest as it is.
std::string MaskPassword(std::string_view text);

/// Parses a request target. Absolute form ("http://h:1/p?q") fills scheme,
/// user information and host; origin form ("/p?q") only path and query; with
/// `connect` the target is an authority ("h:443") and fills the host alone.
/// Returns nothing when the target is not a valid request target.
std::optional<Url> ParseRequestTarget(std::string_view target, bool connect);

}  // namespace tolvaren::platform::http
