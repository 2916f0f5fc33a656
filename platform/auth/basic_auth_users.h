#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaren::platform::auth {

/// User name to bcrypt hash ($2a$, $2b$ or $2y$), as `basic_auth_users` of
/// the web config file gives them.
using BasicAuthUsers = std::map<std::string, std::string, std::less<>>;

/// The highest bcrypt cost taken in `basic_auth_users`: one check at 16
/// takes a few seconds of a CPU, and each step doubles it.
inline constexpr int kMaxBcryptCost = 16;

/// Whether `hash` has the form of a bcrypt hash that libcrypt checks:
/// "$2a$", "$2b$" or "$2y$", a two-digit cost from 04 to 31, "$", and 53
/// characters of bcrypt's base64.
bool IsBcryptHash(std::string_view hash);

/// Why a user's entry cannot be taken, as a text that names the entry
/// (`key`, "basic_auth_users.alice"), or nothing when it is fit. The name:
/// empty, or with ':' (which would end it in Basic credentials).
std::optional<std::string> CheckUserName(std::string_view key,
                                         std::string_view user);
/// The hash: not a bcrypt hash, or a cost above kMaxBcryptCost. The text
/// never shows the hash.
std::optional<std::string> CheckUserHash(std::string_view key,
                                         std::string_view hash);

}  // namespace tolvaren::platform::auth
