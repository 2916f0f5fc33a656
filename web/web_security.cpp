/*
 * Builds a listener's security settings from a web config file. LoadWebSecurity loads the config,
 * then creates the TLS context and the password checker with its pool only where the config asks
 * for them, leaving the other pointers null. Those null pointers are what LogWebSecurity reads at
 * the end to report what is on, so it must run after everything is filled in.
 */
#include "web/web_security.h"

#include <algorithm>
#include <string>

#include "platform/runtime/usable_cpus.h"
#include "platform/tls/server_context.h"
#include "platform/tls/tls_names.h"
#include "platform/tls/web_config.h"

namespace tolvaren {
namespace {

// Says what the web config enables, so that a file meant to secure the relay
// that secures nothing (empty, only comments, no users) does not go unseen.
void LogWebSecurity(const WebSecurity& security,
                    const platform::log::Logger& logger,
                    const std::filesystem::path& path,
                    std::string_view server) {
  const bool tls = security.tls != nullptr;
  const bool basic_auth = security.passwords != nullptr;
  const std::string file = path.string();
  logger.Info({"msg", "TLS and authentication", "tls", tls ? "on" : "off",
               "client_auth",
               tls ? platform::tls::ClientAuthName(security.client_auth)
                   : std::string_view("none"),
               "basic_auth", basic_auth ? "on" : "off", "users", security.users,
               "file", file});
  // Either one alone is enough to suppress the warning.
  if (!tls && !basic_auth) {
    logger.Log(platform::log::Level::kWarn,
               {"msg",
                "The web config enables neither TLS nor authentication: the " +
                    std::string(server) +
                    " is serving without TLS and without authentication",
                "file", file},
               std::source_location::current());
  }
}

}  // namespace

platform::Result<std::unique_ptr<WebSecurity>> LoadWebSecurity(
    const std::filesystem::path& path, const platform::log::Logger& logger,
    std::string_view server, std::size_t max_password_threads) {
  auto config = platform::tls::LoadWebConfig(path);
  if (!config) return config.error();
  // Certificate and key errors name the file they were read from, as the
  // config's own errors do.
  const std::string prefix = "web config " + path.string() + ": ";
  auto security = std::make_unique<WebSecurity>();
  if (config->tls) {
    // Both client_auth fields are taken before the TLS settings are moved into the context below.
    security->client_auth = config->tls->client_auth;
    security->clients_need_certificates =
        platform::tls::Verifies(config->tls->client_auth);
    auto context = platform::tls::ReloadingServerContext(
        std::move(*config->tls), [&logger, prefix](const platform::Error& err) {
          logger.Error({"msg",
                        "Reloading the TLS certificate failed; the old "
                        "one stays in use",
                        "err", prefix + err.message});
        });
    if (!context) return platform::Error{prefix + context.error().message};
    security->tls = std::move(*context);
  }
  if (!config->basic_auth_users.empty()) {
    // Counted before the move on the next statement, which gives the user list away.
    security->users = config->basic_auth_users.size();
    security->passwords =
        std::make_unique<PasswordChecker>(std::move(config->basic_auth_users));
    // The checker must exist first, as the pool is constructed from it. The thread count is the
    // smaller of the caller's cap and what ThreadsFor yields for the usable CPUs: a cap of 2
    // against a yield of 4 gives 2.
    security->pool = std::make_unique<PasswordPool>(
        *security->passwords,
        PasswordPool::Limits{
            .threads = std::min(
                max_password_threads,
                PasswordPool::ThreadsFor(platform::runtime::UsableCpus()))});
  }
  security->headers = std::move(config->headers);
  LogWebSecurity(*security, logger, path, server);
  return security;
}

}  // namespace tolvaren
