#pragma once

#include <string>
#include <string_view>

namespace tolvaren::platform::text {

/// Appends `s` as a JSON string, quotes included, with HTML-safe escaping: <, >
/// and & as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, each invalid
/// UTF-8 byte as \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace tolvaren::platform::text
