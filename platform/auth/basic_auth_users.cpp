#include "platform/auth/basic_auth_users.h"

#include <crypt.h>

namespace tolvaren::platform::auth {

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

std::optional<std::string> CheckUserName(std::string_view key,
                                         std::string_view user) {
  if (user.empty()) return std::string("basic_auth_users: empty user name");
  if (user.find(':') != std::string_view::npos) {
    return std::string(key) + ": a user name may not hold ':'";
  }
  return std::nullopt;
}

std::optional<std::string> CheckUserHash(std::string_view key,
                                         std::string_view hash) {
  // The hash itself stays out of the text: it is half a secret.
  if (!IsBcryptHash(hash)) return std::string(key) + ": not a bcrypt hash";
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost > kMaxBcryptCost) {
    // Each step doubles the work: 17 is seconds of CPU per check where 10 is
    // tens of milliseconds, 31 is days.
    return std::string(key) + ": bcrypt cost " + std::to_string(cost) +
           " is above " + std::to_string(kMaxBcryptCost) +
           ", which would make one password check take more than a few "
           "seconds";
  }
  return std::nullopt;
}

}  // namespace tolvaren::platform::auth
