#pragma once

#include <string>
#include <string_view>

namespace tolvaren::platform::text {

/// Appends `s` as a JSON string, quotes included, with HTML-safe escaping: <, >
/// and & as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, each invalid
/// UTF-8 byte as \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

/// Appends the JSON escape of ASCII byte `b`: \", \\, \n, \r or \t, and
/// \u00XX (lower-case hex) for any other. Also the escapes of logfmt's quoted
/// values.
void AppendEscapedByte(std::string& out, unsigned char b);

}  // namespace tolvaren::platform::text
