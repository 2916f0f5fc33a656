/*
 * Cuts an Accept field at commas into entries and each entry at semicolons, where the first piece
 * gives type and subtype and later ones the parameters, then sorts the result by preference.
 * Nothing is copied, so the field's text must outlive the ranges and whatever param returns. Is
 * treats "*" as plain text, not as a wildcard.
 */
#include "platform/http/accept.h"

#include <algorithm>
#include <charconv>

#include "platform/text/ascii.h"

namespace tolvaren::platform::http {

namespace {

using text::EqualsIgnoreCase;
using text::ForEachPart;
using text::TrimBlanks;

}  // namespace

std::string_view MediaRange::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

bool MediaRange::Is(std::string_view t, std::string_view s) const {
  return EqualsIgnoreCase(type, t) && EqualsIgnoreCase(subtype, s);
}

std::vector<MediaRange> ParseAccept(std::string_view value) {
  std::vector<MediaRange> ranges;
  ForEachPart(value, ',', [&](std::string_view part) {
    MediaRange range;
    bool first = true;
    bool valid = true;
    ForEachPart(part, ';', [&](std::string_view piece) {
      piece = TrimBlanks(piece);
      if (first) {
        first = false;
        auto slash = piece.find('/');
        if (piece == "*") {
          range.type = range.subtype = "*";
        } else if (slash != std::string_view::npos &&
                   piece.find('/', slash + 1) == std::string_view::npos) {
          range.type = TrimBlanks(piece.substr(0, slash));
          range.subtype = TrimBlanks(piece.substr(slash + 1));
        } else {
          // The entry's remaining pieces are still parsed, but the range is dropped at the end.
          valid = false;
        }
        return;
      }
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) return;
      auto key = TrimBlanks(piece.substr(0, eq));
      auto v = TrimBlanks(piece.substr(eq + 1));
      // The size check keeps a lone quote from counting as both ends.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        v = v.substr(1, v.size() - 2);
      }
      if (EqualsIgnoreCase(key, "q")) {
        double q = 0;
        auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
        // The whole value must be a number: "0.5x" stops at the x and gives 0, which ranks the
        // range last but keeps it.
        range.q = ec == std::errc() && ptr == v.data() + v.size() ? q : 0;
      } else {
        range.params.emplace_back(key, v);
      }
    });
    if (valid) ranges.push_back(std::move(range));
  });
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const MediaRange& a, const MediaRange& b) {
                     if (a.q != b.q) return a.q > b.q;
                     return a.specificity() > b.specificity();
                   });
  return ranges;
}

}  // namespace tolvaren::platform::http
