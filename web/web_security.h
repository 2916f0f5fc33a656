#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/log/logger.h"
#include "platform/tls/reloading_context.h"
#include "platform/tls/tls_names.h"
#include "web/password_checker.h"
#include "web/password_pool.h"

namespace tolvaren {

/// What `--web.config.file` asks of a listener: its TLS context, its users'
/// passwords and the extra reply headers. Built once at start-up, before the
/// relay, and owned by it; safe across threads.
struct WebSecurity {
  /// Null: connections speak plain HTTP.
  std::unique_ptr<platform::tls::ReloadingContext> tls;
  /// Null: no `basic_auth_users`, so no credentials are asked for.
  std::unique_ptr<PasswordChecker> passwords;
  /// Runs bcrypt off the I/O threads; set along with `passwords`.
  std::unique_ptr<PasswordPool> pool;
  /// Set on every reply.
  std::vector<std::pair<std::string, std::string>> headers;
  /// TLS verifies client certificates against a client CA: then only a
  /// verified certificate may poll or push, and a password never stands for
  /// one (it lets Prometheus scrape and read, nothing more).
  bool clients_need_certificates = false;
  /// As the web config names it; meaningful with `tls` only.
  platform::tls::ClientAuth client_auth =
      platform::tls::ClientAuth::kNoClientCert;
  /// How many `basic_auth_users` there are.
  std::size_t users = 0;
};

/// Reads the web config file at `path` and builds what it asks for, then
/// says so on `logger`: one info line with whether TLS is on (and its
/// client_auth_type) and whether Basic authentication is on (and its number
/// of users), and a warning when the file enables neither. A failed reload of
/// the certificate files later is logged on `logger` as an error (the old
/// context stays in use). Errors, at start and at reloads, name the file and
/// the key. `server` names what serves in the warning; the password checks
/// run on at most `max_password_threads` threads.
platform::Result<std::unique_ptr<WebSecurity>> LoadWebSecurity(
    const std::filesystem::path& path, const platform::log::Logger& logger,
    std::string_view server = "relay",
    std::size_t max_password_threads = PasswordPool::kMaxThreads);

}  // namespace tolvaren
