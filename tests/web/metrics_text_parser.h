#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tolvaren::testing {

/// One sample line of the text format, label values unescaped.
struct ParsedSample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
  std::string value_text;
};

struct ParsedFamily {
  std::string name;
  std::string help;
  std::string type;
  std::vector<ParsedSample> samples;
};

/// A strict reader of the text exposition format 0.0.4 as the relay writes
/// it: every family is "# HELP", "# TYPE", then at least one sample of that
/// family; no other comments, no blank lines, '\n' after every line; label
/// values and help texts with only the escapes the format defines; names
/// unique; a histogram series as buckets with rising `le` ending in "+Inf",
/// then `_sum`, then `_count` equal to the "+Inf" bucket; a summary series as
/// quantiles, `_sum`, `_count`. Fails with the line number and the fault.
platform::Result<std::vector<ParsedFamily>> ParseTextFormat(
    std::string_view text);

/// Every sample as "name{a=\"x\",b=\"y\"}" (labels in written order) to its
/// value text, for comparing whole expositions.
std::map<std::string, std::string> SampleMap(
    const std::vector<ParsedFamily>& families);

}  // namespace tolvaren::testing
