#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::platform::flags {

/// A section of a manual page: a heading ("EXIT STATUS") and its paragraphs
/// of plain text.
struct ManualSection {
  std::string heading;
  std::vector<std::string> paragraphs;
};

/// What a manual page says beside the options (FlagSet::Manual). A plain
/// value.
struct ManualPage {
  std::string program;  // "tolvaren-proxy"
  std::string summary;  // the name line's text after the dash
  std::string source;   // the footer's source, "tolvaren 0.1.0"
  std::string date;     // "2026-01-01", or empty
  std::vector<std::string> description;
  std::vector<ManualSection> sections;  // after OPTIONS
};

/// `text` as text lines of roff: backslashes and hyphen-minus escaped (so
/// that option names copy as typed), a control character at a line's start
/// made literal, line ends turned into spaces.
std::string RoffText(std::string_view text);

}  // namespace tolvaren::platform::flags
