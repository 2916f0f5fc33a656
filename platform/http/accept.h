#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace tolvaren::platform::http {

/// One media range of an Accept field, viewing into the field's text.
struct MediaRange {
  std::string_view type;     // "*" for "*" and "*/*"
  std::string_view subtype;  // "*" for "*" and "*/*"
  double q = 1;              // an unreadable q counts as 0
  std::vector<std::pair<std::string_view, std::string_view>> params;

  /// The value of parameter `name` (any case), unquoted; empty when absent.
  std::string_view param(std::string_view name) const;
  bool Is(std::string_view t, std::string_view s) const;
  int specificity() const { return (type != "*") + (subtype != "*"); }
};

/// The media ranges of an Accept field value, most preferred first (by q,
/// then by specificity, else in order). Entries that are no media range are
/// left out. The ranges view into `value`.
std::vector<MediaRange> ParseAccept(std::string_view value);

}  // namespace tolvaren::platform::http
