#pragma once

#include <span>
#include <string>

#include "platform/log/logger.h"

namespace tolvaren::platform::log {

/// Appends `kv` (keys and values alternating; even count) as one logfmt line:
/// key=value pairs separated by spaces, then a newline.
void AppendLogfmtLine(std::string& out, std::span<const Value> kv);

}  // namespace tolvaren::platform::log
