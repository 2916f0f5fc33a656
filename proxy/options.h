#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "platform/log/logger.h"

namespace tolvaren {

/// The relay's option values, read from the command line once at start-up
/// and read-only afterwards. A plain value.
struct Options {
  std::chrono::nanoseconds registration_timeout;
  std::chrono::nanoseconds scrape_max_timeout;
  std::chrono::nanoseconds scrape_default_timeout;
  std::string listen_address;
  std::chrono::nanoseconds read_header_timeout;
  std::chrono::nanoseconds idle_timeout;
  std::uint64_t body_budget;
  /// Empty: plain HTTP, no authentication.
  std::string web_config_file;
  platform::log::Level log_level;
  platform::log::Format log_format;
  std::chrono::nanoseconds shutdown_grace;  // --web.shutdown-grace
  std::chrono::nanoseconds write_timeout;   // --web.write-timeout
  std::uint64_t max_body;                   // --web.max-body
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

/// Parses main's arguments (the program name, for messages, is the last path
/// component of argv[0]).
std::variant<Options, CommandLineExit> ParseOptions(int argc,
                                                    const char* const* argv);

}  // namespace tolvaren
