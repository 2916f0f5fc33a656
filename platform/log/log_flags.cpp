/*
 * Registers two enum options on a flag set and keeps the refs it gets back, which later look up
 * the parsed values and turn them into the logger's enums.
 */
#include "platform/log/log_flags.h"

namespace tolvaren::platform::log {

LogFlags::LogFlags(flags::FlagSet& set)
    : level_(set.Enum("log.level",
                      "Only log messages with the given severity or above. "
                      "One of: [debug, info, warn, error]",
                      "info", {"debug", "info", "warn", "error"}, "log level")),
      format_(set.Enum("log.format",
                       "Output format of log messages. One of: [logfmt, json]",
                       "logfmt", {"logfmt", "json"}, "log format")) {}

Level LogFlags::level(const flags::Values& values) const {
  // The flag set admits only the four names.
  return *LevelFromName(values.Get(level_));
}

Format LogFlags::format(const flags::Values& values) const {
  // Only two names are admitted, so what is not logfmt must be json; a third name would need its
  // own case here.
  return values.Get(format_) == "logfmt" ? Format::kLogfmt : Format::kJson;
}

}  // namespace tolvaren::platform::log
