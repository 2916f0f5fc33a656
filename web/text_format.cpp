/*
 * Turns metric families into Prometheus text by appending to one string that the caller owns.
 * EncodeText sizes that string and hands the families one by one to AppendTextFamily, which checks
 * a family, writes its HELP and TYPE lines and picks a sample writer by the family's type. A
 * sample line is built in three steps whose order matters: appendSeries writes name, labels and a
 * space, then comes the value, then endSample adds an optional timestamp and the line feed.
 * Nothing is kept between calls.
 */
#include "web/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace tolvaren {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

void appendUint(std::string& out, std::uint64_t value) {
  // The longest 64-bit value has 20 digits, so to_chars cannot run out of room; it writes no
  // terminating null, hence the append by range.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

void appendInt(std::string& out, std::int64_t value) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

// HELP text escapes only the backslash and the line feed; label values also
// the double quote.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      // A raw line feed would end the HELP or sample line early.
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

// Writes `name``suffix`{labels...,extra_name="extra_value"} and the space
// before the value. The extra label (le, quantile) comes last, as in the
// reference encoder.
void appendSeries(std::string& out, std::string_view name,
                  std::string_view suffix, const ClientMetric& metric,
                  std::string_view extra_name = {},
                  std::string_view extra_value = {}) {
  out.append(name);
  out.append(suffix);
  // With neither labels nor an extra label the braces are left out altogether, giving "name
  // value".
  if (!metric.label.empty() || !extra_name.empty()) {
    out += '{';
    bool first = true;
    for (const auto& label : metric.label) {
      if (!first) out += ',';
      first = false;
      out.append(label.name);
      out += "=\"";
      appendEscaped(out, label.value, true);
      out += '"';
    }
    if (!extra_name.empty()) {
      if (!first) out += ',';
      out.append(extra_name);
      out += "=\"";
      // Goes out unescaped: the callers pass formatted numbers or "+Inf", which hold nothing to
      // escape.
      out.append(extra_value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
}

void endSample(std::string& out, const ClientMetric& metric) {
  // A timestamp of 0 counts as unset, so a sample stamped exactly at the epoch is written without
  // one.
  if (metric.timestamp_ms != 0) {
    out += ' ';
    appendInt(out, metric.timestamp_ms);
  }
  out += '\n';
}

void appendFloatSample(std::string& out, std::string_view name,
                       std::string_view suffix, const ClientMetric& metric,
                       double value) {
  appendSeries(out, name, suffix, metric);
  AppendSampleValue(out, value);
  endSample(out, metric);
}

// Counts go through appendUint, not AppendSampleValue, so 1000000 stays "1000000" instead of
// becoming "1e+06" and large counts keep all their digits.
void appendCountSample(std::string& out, std::string_view name,
                       const ClientMetric& metric, std::uint64_t count) {
  appendSeries(out, name, "_count", metric);
  appendUint(out, count);
  endSample(out, metric);
}

void appendHistogram(std::string& out, std::string_view name,
                     const ClientMetric& metric) {
  const auto& h = metric.histogram;
  // Reused across buckets to hold the formatted bound, since appendSeries takes the label value as
  // text.
  std::string le;
  bool has_inf = false;
  for (const auto& bucket : h.bucket) {
    le.clear();
    AppendSampleValue(le, bucket.upper_bound);
    appendSeries(out, name, "_bucket", metric, "le", le);
    appendUint(out, bucket.cumulative_count);
    endSample(out, metric);
    // Overwritten on each pass, so after the loop it tells about the last bucket alone; a bound of
    // -Inf does not count.
    has_inf = std::isinf(bucket.upper_bound) && bucket.upper_bound > 0;
  }
  // The closing bucket is made from sample_count, because every observation is at or below +Inf. A
  // histogram without buckets and with 7 samples thus still gets one bucket line, le="+Inf" with
  // the value 7.
  if (!has_inf) {
    appendSeries(out, name, "_bucket", metric, "le", "+Inf");
    appendUint(out, h.sample_count);
    endSample(out, metric);
  }
  appendFloatSample(out, name, "_sum", metric, h.sample_sum);
  appendCountSample(out, name, metric, h.sample_count);
}

void appendSummary(std::string& out, std::string_view name,
                   const ClientMetric& metric) {
  const auto& s = metric.summary;
  std::string q;
  for (const auto& quantile : s.quantile) {
    q.clear();
    AppendSampleValue(q, quantile.quantile);
    appendSeries(out, name, "", metric, "quantile", q);
    AppendSampleValue(out, quantile.value);
    endSample(out, metric);
  }
  appendFloatSample(out, name, "_sum", metric, s.sample_sum);
  appendCountSample(out, name, metric, s.sample_count);
}

}  // namespace

const char* MetricTypeName(prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter:
      return "counter";
    case prometheus::MetricType::Gauge:
      return "gauge";
    case prometheus::MetricType::Summary:
      return "summary";
    case prometheus::MetricType::Untyped:
      return "untyped";
    case prometheus::MetricType::Histogram:
      return "histogram";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer;
  // AppendTextFamily turns the null into an error.
  return nullptr;
}

void AppendSampleValue(std::string& out, double value) {
  // NaN and the infinities must leave first: to_chars spells them without an exponent, and the
  // parsing below relies on finding one.
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Leaving here drops the sign of -0, which the path below would write as "-0".
  if (value == 0) {  // also -0
    out += '0';
    return;
  }
  // The shortest round-trip digits, as d[.ddd]e±XX.
  char sci[32];
  auto end =
      std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific)
          .ptr;
  std::string_view text(sci, end - sci);
  auto e = text.find('e');
  int exponent = 0;
  // Starts two characters past the 'e' because from_chars rejects a plus sign; the minus is
  // applied separately on the next line.
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);
  if (text[e + 1] == '-') exponent = -exponent;
  if (exponent < -4 || exponent >= 6) {
    out.append(text);
    return;
  }
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // Holds the significant digits without the point; the shortest form of a double needs at most
  // 17.
  char digits[24];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  // 0.005 arrives as "5e-03": the exponent -3 gives two zeros after "0.", then the digit 5.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, n);
    return;
  }
  // The number of digits before the point. 100000 is "1e+05", so int_len is 6 and five zeros pad
  // the single digit; 1234.5 has the digits 12345 and int_len 4, so the point goes after the
  // fourth.
  auto int_len = static_cast<std::size_t>(exponent) + 1;
  if (n <= int_len) {
    out.append(digits, n);
    out.append(int_len - n, '0');
  } else {
    out.append(digits, int_len);
    out += '.';
    out.append(digits + int_len, n - int_len);
  }
}

std::optional<platform::Error> AppendTextFamily(std::string& out,
                                                const MetricFamily& family) {
  // All checks come before the first append, which is what leaves the output untouched on failure.
  if (family.name.empty()) return platform::Error{"MetricFamily has no name"};
  if (family.metric.empty()) {
    return platform::Error{"MetricFamily has no metrics: " + family.name};
  }
  const char* type = MetricTypeName(family.type);
  if (type == nullptr)
    return platform::Error{"unexpected metric type in family " + family.name};

  out += "# HELP ";
  out += family.name;
  out += ' ';
  appendEscaped(out, family.help, false);
  out += "\n# TYPE ";
  out += family.name;
  out += ' ';
  out += type;
  out += '\n';
  for (const auto& metric : family.metric) {
    // The family's type alone decides which member of the metric is read; values set in the others
    // are ignored.
    switch (family.type) {
      case MetricType::Counter:
        appendFloatSample(out, family.name, "", metric, metric.counter.value);
        break;
      case MetricType::Gauge:
        appendFloatSample(out, family.name, "", metric, metric.gauge.value);
        break;
      case MetricType::Untyped:
        appendFloatSample(out, family.name, "", metric, metric.untyped.value);
        break;
      case MetricType::Summary:
        appendSummary(out, family.name, metric);
        break;
      case MetricType::Histogram:
        appendHistogram(out, family.name, metric);
        break;
    }
  }
  return std::nullopt;
}

platform::Result<std::string> EncodeText(
    const std::vector<MetricFamily>& families) {
  std::string out;
  // About 80 bytes a sample line, a few lines a series.
  std::size_t series = 0;
  for (const auto& family : families) series += family.metric.size();
  out.reserve(families.size() * 96 + series * 128);
  for (const auto& family : families) {
    // An error drops the text built so far, so the caller gets either the whole exposition or none
    // of it.
    if (auto err = AppendTextFamily(out, family)) return *err;
  }
  return out;
}

}  // namespace tolvaren
