#pragma once

#include <string>

#include "platform/error.h"

namespace tolvaren::platform::random {

/// A random UUID (version 4, RFC 4122 variant) in its canonical lower-case
/// form, from FillRandom. Safe from any thread.
Result<std::string> NewUUID();

}  // namespace tolvaren::platform::random
