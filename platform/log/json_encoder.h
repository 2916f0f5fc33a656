#pragma once

#include <span>
#include <string>

#include "platform/log/logger.h"

namespace tolvaren::platform::log {

/// Appends `kv` (keys and values alternating; even count) as one JSON object
/// with its members in ascending byte order of name (the last of repeated
/// names wins), then a newline.
void AppendJsonLine(std::string& out, std::span<const Value> kv);

}  // namespace tolvaren::platform::log
