#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvaren {

/// A user name and password taken from a Basic credentials header. The
/// password is wiped from memory when the object goes; keep it no longer than
/// the request that carried it. Move-only.
struct BasicCredentials {
  std::string user;
  std::string password;

  explicit BasicCredentials(std::string u) : user(std::move(u)) {}
  // A move copies the password and wipes the source, so that no copy of it
  // is left behind in a short string's inline buffer.
  BasicCredentials(BasicCredentials&& other) noexcept;
  BasicCredentials& operator=(BasicCredentials&& other) noexcept;
  BasicCredentials(const BasicCredentials&) = delete;
  BasicCredentials& operator=(const BasicCredentials&) = delete;
  ~BasicCredentials();
};

/// Parses the value of an `Authorization` or `Proxy-Authorization` field:
/// "Basic", in any case, one or more spaces, and standard base64 with its
/// padding (nothing else) of "user:password", split at the first colon.
/// Surrounding blanks are ignored. nullopt for any other form, including
/// other schemes; the caller answers that as missing credentials.
/// A request with the field more than once has no valid credentials either:
/// the caller checks that before calling.
std::optional<BasicCredentials> ParseBasicCredentials(std::string_view value);

}  // namespace tolvaren
