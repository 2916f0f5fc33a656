#pragma once

#include <string>
#include <string_view>

namespace tolvaren::platform::text {

/// Appends `s` in double quotes with backslash escapes for quotes, backslashes,
/// control and other non-printable characters, and invalid UTF-8 (as \x..):
/// the "%q" form of the system's messages.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

}  // namespace tolvaren::platform::text
