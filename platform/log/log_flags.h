#pragma once

#include <string>

#include "platform/flags/flags.h"
#include "platform/log/logger.h"

namespace tolvaren::platform::log {

/// The logging options every program of ours takes, "log.level" and
/// "log.format", registered on a flag set where the program lists them. A
/// plain value, read after the set has parsed a command line.
class LogFlags {
 public:
  explicit LogFlags(flags::FlagSet& set);

  Level level(const flags::Values& values) const;
  Format format(const flags::Values& values) const;

 private:
  flags::FlagRef<std::string> level_;
  flags::FlagRef<std::string> format_;
};

}  // namespace tolvaren::platform::log
