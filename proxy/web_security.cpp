/*
 * Turns the web config file into the relay's TLS context, password checker with its pool, and
 * reply headers, returning the first error met.
 */
#include "proxy/web_security.h"

#include "platform/tls/server_context.h"
#include "platform/tls/web_config.h"

namespace tolvaren {

platform::Result<std::unique_ptr<WebSecurity>> LoadWebSecurity(
    const std::filesystem::path& path, const platform::log::Logger& logger) {
  auto config = platform::tls::LoadWebConfig(path);
  if (!config) return config.error();
  auto security = std::make_unique<WebSecurity>();
  if (config->tls) {
    // The reload hook keeps a reference to `logger`, so the logger must outlive the returned
    // object, not just this call.
    auto context = platform::tls::ReloadingServerContext(
        std::move(*config->tls), [&logger](const platform::Error& err) {
          logger.Error({"msg",
                        "Reloading the TLS certificate failed; the old "
                        "one stays in use",
                        "err", err.message});
        });
    if (!context) return context.error();
    security->tls = std::move(*context);
  }
  if (!config->basic_auth_users.empty()) {
    security->passwords =
        std::make_unique<PasswordChecker>(std::move(config->basic_auth_users));
    // The pool works on the checker by reference, hence the order here; as a later member of
    // WebSecurity it is also destroyed first.
    security->pool = std::make_unique<PasswordPool>(*security->passwords);
  }
  security->headers = std::move(config->headers);
  return security;
}

}  // namespace tolvaren
