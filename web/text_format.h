#pragma once

#include <prometheus/metric_family.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tolvaren {

/// Content type of the Prometheus text exposition format 0.0.4.
inline constexpr char kTextContentType[] =
    "text/plain; version=0.0.4; charset=utf-8";

/// Appends a sample value the way Prometheus' reference encoder does: "+Inf",
/// "-Inf", "NaN"; otherwise the shortest text that reads back to the same
/// double, in exponent form ("1e+06", "2.5e-05") when the decimal exponent is
/// below -4 or at least 6, else in plain decimal ("0", "42", "0.005").
void AppendSampleValue(std::string& out, double value);

/// The type's name in the text format ("counter", ...), or null for a type
/// the format does not know.
const char* MetricTypeName(prometheus::MetricType type);

/// Appends `family` in the text format 0.0.4: "# HELP", "# TYPE", then one
/// line per sample; a histogram series writes its cumulative buckets with the
/// label `le` (ending in "+Inf"), then `_sum`, then `_count`; a summary its
/// quantiles, `_sum` and `_count`. Labels are written in the order given.
/// Fails, leaving `out` as it was, on a family without name, without series,
/// or of a type that the format does not know.
std::optional<platform::Error> AppendTextFamily(
    std::string& out, const prometheus::MetricFamily& family);

/// The whole exposition of `families`, in the order given; stops at the first
/// family that fails to encode.
platform::Result<std::string> EncodeText(
    const std::vector<prometheus::MetricFamily>& families);

}  // namespace tolvaren
