#include "web/password_checker.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tolvaren {

bool BcryptMatches(std::string_view password, const std::string& hash) {
  const std::string phrase(password);
  // crypt_data is tens of KiB: on the heap, zeroed as crypt_r requires.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(phrase.c_str(), hash.c_str(), data.get());
  // A failed crypt_r returns null or a short failure token ("*0").
  const bool match = out != nullptr && std::strlen(out) == hash.size() &&
                     CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(const_cast<char*>(phrase.data()), phrase.size());
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

PasswordChecker::PasswordChecker(
    std::map<std::string, std::string, std::less<>> users)
    : users_(std::move(users)) {
  // Without a random key the remembered digests would be plain hashes of
  // passwords; a relay that cannot draw one must not start.
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    std::abort();
  }
  // Unknown users are checked against a setting of their own (a fresh salt,
  // no hash: it never matches) at the users' highest cost.
  int cost = 0;
  for (const auto& [user, hash] : users_) {
    cost = std::max(cost, (hash[4] - '0') * 10 + (hash[5] - '0'));
  }
  if (cost > 0) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0,
                         setting, sizeof setting) == nullptr) {
      std::abort();
    }
    unknown_user_setting_ = setting;
  }
}

PasswordChecker::Digest PasswordChecker::Mac(std::string_view password) const {
  Digest d{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(password.data()), password.size(),
       d.data(), &n);
  return d;
}

bool PasswordChecker::CheckCached(std::string_view user,
                                  std::string_view password) const {
  const Digest d = Mac(password);
  std::lock_guard lock(mu_);
  auto it = passed_.find(user);
  return it != passed_.end() &&
         CRYPTO_memcmp(it->second.data(), d.data(), d.size()) == 0;
}

bool PasswordChecker::Check(std::string_view user, std::string_view password) {
  if (users_.empty()) return false;
  auto it = users_.find(user);
  const bool known = it != users_.end();
  // An unknown user costs a full bcrypt too, so that timing does not tell.
  const std::string& hash = known ? it->second : unknown_user_setting_;
  const bool has_nul = password.find('\0') != std::string_view::npos;
  const bool match = BcryptMatches(password, hash) && known && !has_nul;
  if (!match) return false;
  const Digest d = Mac(password);
  std::lock_guard lock(mu_);
  passed_.insert_or_assign(it->first, d);
  return true;
}

}  // namespace tolvaren
