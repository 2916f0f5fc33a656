#pragma once

#include <string_view>

namespace tolvaren::platform::text {

/// `s` without leading and trailing characters of the Unicode White_Space
/// class (tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000–U+200A,
/// U+2028, U+2029, U+202F, U+205F, U+3000), read as UTF-8. Invalid UTF-8 is
/// never white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace tolvaren::platform::text
