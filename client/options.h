#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "client/relay_url.h"
#include "client/scrape_policy.h"
#include "client/tls_context.h"
#include "platform/log/logger.h"

namespace tolvaren::client {

/// The client's option values, read from the command line once at start-up
/// and read-only afterwards. A plain value.
struct Options {
  // One or more, in command-line order, each with its credentials (those of
  // --proxy.password-file filled in).
  std::vector<RelayUrl> relays;
  bool tls = false;  // whether a relay is https
  TlsFiles tls_files;
  // The one context of every https relay's connections, built from
  // tls_files while the options are read; null when no relay is https. Its
  // reload errors go nowhere until ReloadingTlsContext::OnError is called.
  std::shared_ptr<ReloadingTlsContext> tls_context;
  std::vector<std::string> fqdns;  // one at least, each once
  std::string listen_address;      // --web.listen-address; empty: none
  std::string web_config_file;     // --web.config.file; empty: none
  ScrapePolicy policy;             // --scrape.allow, --scrape.allow-method
  platform::log::Level log_level;
  platform::log::Format log_format;
  std::chrono::nanoseconds shutdown_grace;  // --shutdown-grace
  std::uint64_t max_body;                   // --proxy.max-body
  int max_in_flight;                        // --scrape.slots
};

/// How start-up ends when the command line asks for help or the version, or
/// is wrong: write `text` to standard error (standard output for the version
/// and the manual page) and exit with `status` (0 after the usage, the manual
/// page or the version, 1 after the error line).
struct CommandLineExit {
  int status;
  std::string text;
  bool on_stdout = false;
};

/// Parses main's arguments. `default_fqdn` is the value of --fqdn when it is
/// not given (the host's fully qualified name). Reads the password file and
/// builds the TLS context from the TLS files, so that a file that cannot be
/// used ends the start with an error line that names its flag.
std::variant<Options, CommandLineExit> ParseOptions(
    int argc, const char* const* argv, const std::string& default_fqdn);

}  // namespace tolvaren::client
