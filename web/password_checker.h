#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvaren {

/// Checks user names and passwords against the bcrypt hashes of
/// `basic_auth_users`, remembering the ones that passed. Built once at
/// start-up from the checked web config and shared; safe across threads.
///
/// A bcrypt check costs tens of milliseconds of CPU, and Prometheus sends
/// its credentials with every scrape, so the wiring step first asks
/// CheckCached (a keyed hash and a map look-up, fine on an I/O thread) and
/// only on a miss runs Check on a thread that serves no connections (a small
/// pool, with a bounded queue: wrong passwords must not starve scrapes), and
/// resumes the request with its answer.
///
/// What it remembers is, per configured user, an HMAC-SHA-256 of the last
/// password that passed, under a key drawn at random for this process; never
/// a password. Wrong passwords are neither remembered nor logged. The memory
/// is bounded by the number of configured users.
class PasswordChecker {
 public:
  /// `users`: user name to bcrypt hash, as the web config checked them
  /// (platform::auth::IsBcryptHash).
  explicit PasswordChecker(
      std::map<std::string, std::string, std::less<>> users);

  /// True when `password` passed Check for `user` before. Never runs bcrypt.
  bool CheckCached(std::string_view user, std::string_view password) const;

  /// The full check: bcrypt with the user's hash, compared in constant time.
  /// An unknown user costs a bcrypt at the users' highest cost (the cost all
  /// users share, as a rule), so that timing does not tell which names
  /// exist. A password holding a NUL byte never passes
  /// (bcrypt would stop reading at it). Remembers a success. Blocks for the
  /// bcrypt cost: not for an I/O thread.
  bool Check(std::string_view user, std::string_view password);

 private:
  using Digest = std::array<std::uint8_t, 32>;
  Digest Mac(std::string_view password) const;

  const std::map<std::string, std::string, std::less<>> users_;
  std::array<std::uint8_t, 32> key_;  // HMAC key, random per process
  std::string unknown_user_setting_;  // "$2b$NN$" and a random salt

  mutable std::mutex mu_;
  std::map<std::string, Digest, std::less<>> passed_;  // guarded by mu_
};

/// Runs bcrypt (libcrypt's crypt_r) of `password` with `hash` as setting and
/// compares the result with `hash` in constant time. Blocks for the bcrypt
/// cost. False for a hash libcrypt refuses.
bool BcryptMatches(std::string_view password, const std::string& hash);

}  // namespace tolvaren
