#pragma once

#include <array>
#include <charconv>
#include <string_view>

#include "platform/log/logger.h"

namespace tolvaren::platform::log {

/// Room for the decimal digits of any 64-bit integer with its sign.
using DigitBuffer = std::array<char, 24>;

/// The text of a value used as a key or written bare: the text itself, the
/// decimal digits of a number (written into `buf`), or "null".
inline std::string_view ValueText(const Value& v, DigitBuffer& buf) {
  switch (v.kind()) {
    case Value::Kind::kText:
      return v.text();
    case Value::Kind::kInt: {
      auto [end, ec] =
          std::to_chars(buf.data(), buf.data() + buf.size(), v.integer());
      return {buf.data(), static_cast<std::size_t>(end - buf.data())};
    }
    case Value::Kind::kNull:
      break;
  }
  return "null";
}

}  // namespace tolvaren::platform::log
