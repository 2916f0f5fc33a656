#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvaren::platform::text {

/// ASCII case folding: field names, media types, schemes, host names and
/// tokens compare without regard to case; nothing else does. No locale is
/// consulted, so every process folds the same bytes the same way.
constexpr bool IsUpperAscii(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLowerAscii(char c) { return c >= 'a' && c <= 'z'; }

constexpr char ToLowerAscii(char c) {
  return IsUpperAscii(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ToUpperAscii(char c) {
  return IsLowerAscii(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

/// `s` with its ASCII letters in lower case; other bytes as they are.
inline std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

/// `s` without leading and trailing spaces and tabs (HTTP's optional
/// whitespace).
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

/// Calls f(part) for each part of `s` between separators (an empty `s` is one
/// empty part).
template <typename F>
constexpr void ForEachPart(std::string_view s, char sep, F&& f) {
  while (true) {
    const auto pos = s.find(sep);
    f(s.substr(0, pos));
    if (pos == std::string_view::npos) return;
    s.remove_prefix(pos + 1);
  }
}

}  // namespace tolvaren::platform::text
