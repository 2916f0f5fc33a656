/*
 * Pins down, byte for byte, the text that the encoder in web/text_format.h produces for sample
 * values, metric families and whole expositions. Small builders make a family whose metrics carry
 * only labels; a test then sets the values in place, encodes the family and compares the result
 * with a literal. Several tests also pass the text to ParseTextFormat, so the encoder is checked
 * against an independent reader as well as against fixed strings. That makes the reader's
 * strictness part of the evidence, and the last test feeds it broken expositions to prove it.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "tests/web/metrics_text_parser.h"
#include "web/text_format.h"

namespace tolvaren {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Only the labels are filled in. A test sets the value afterwards through family.metric[i], and a
// value left alone is written as 0, as the code="500" counter below shows.
ClientMetric series(std::vector<ClientMetric::Label> labels) {
  ClientMetric m;
  m.label = std::move(labels);
  return m;
}

MetricFamily family(std::string name, MetricType type,
                    std::vector<ClientMetric> metrics,
                    std::string help = "Help.") {
  return MetricFamily{std::move(name), std::move(help), type,
                      std::move(metrics)};
}

// The message is streamed only when the expectation fails, so err is dereferenced only when it
// holds an error. EXPECT is used because gtest's ASSERT macros need a function returning void.
std::string encode(const MetricFamily& f) {
  std::string out;
  auto err = AppendTextFamily(out, f);
  EXPECT_FALSE(err) << err->message;
  return out;
}

TEST(SampleValue, WritesWhatPrometheusWrites) {
  const double inf = std::numeric_limits<double>::infinity();
  // The table brackets the switches to exponent form: 123456 stays plain while 1e6 becomes 1e+06,
  // and 0.0001 stays plain while 0.00001 becomes 1e-05. Negative zero loses its sign. 0.1 + 0.2
  // needs all 17 digits because it is a different double from 0.3, and the last two finite entries
  // are the smallest and largest positive doubles.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {42, "42"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1712345678.25, "1.71234567825e+09"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {0.005, "0.005"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.5, "2.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-0.000123, "-0.000123"},
      {100.5, "100.5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendSampleValue(out, c.value);
    EXPECT_EQ(out, c.text) << "value " << c.value;
    double back = 0;
    std::from_chars(out.data(), out.data() + out.size(), back);
    // Infinities and NaN are compared as text only: from_chars takes no leading plus sign, and NaN
    // is unequal even to itself. For -0.0 the check still holds, since 0 == -0.0.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(back, c.value) << out;  // no digit lost
    }
  }
}

TEST(TextFamily, CounterAndGaugeLines) {
  auto counter = family(
      "requests_total", MetricType::Counter,
      {series({{"code", "200"}, {"path", "/a"}}), series({{"code", "500"}})},
      "Number of requests.");
  // Just the first series gets a value, so the second must still appear, with 0.
  counter.metric[0].counter.value = 3;
  // An empty help text still yields a HELP line, ending in the space after the name.
  auto gauge = family("clients", MetricType::Gauge, {series({})}, "");
  gauge.metric[0].gauge.value = 0.5;
  gauge.metric[0].timestamp_ms = 1700000000123;

  EXPECT_EQ(encode(counter),
            "# HELP requests_total Number of requests.\n"
            "# TYPE requests_total counter\n"
            "requests_total{code=\"200\",path=\"/a\"} 3\n"
            "requests_total{code=\"500\"} 0\n");
  EXPECT_EQ(encode(gauge),
            "# HELP clients \n"
            "# TYPE clients gauge\n"
            "clients 0.5 1700000000123\n");
}

TEST(TextFamily, EscapesHelpAndLabelValuesSoTheyReadBack) {
  // Help and label values follow different rules: both escape the backslash and the line feed, but
  // a double quote is escaped only in a label value. The input has all three characters in both
  // places.
  const std::string help = "Back\\slash, \"quotes\" and\nnew line.";
  const std::string value = "a\\b \"c\"\nd";
  auto f = family("odd", MetricType::Untyped, {series({{"v", value}})}, help);
  f.metric[0].untyped.value = 7;
  const std::string text = encode(f);
  EXPECT_EQ(text,
            "# HELP odd Back\\\\slash, \"quotes\" and\\nnew line.\n"
            "# TYPE odd untyped\n"
            "odd{v=\"a\\\\b \\\"c\\\"\\nd\"} 7\n");
  // Reading the text back must give the original strings, which shows that the escapes can be
  // undone and not just that they match the literal.
  auto parsed = testing::ParseTextFormat(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->at(0).help, help);
  EXPECT_EQ(parsed->at(0).samples.at(0).labels.at(0).second, value);
}

TEST(TextFamily, HistogramWritesBucketsThenSumThenCount) {
  auto f = family("dur_seconds", MetricType::Histogram,
                  {series({{"path", "/x"}})}, "Time.");
  auto& h = f.metric[0].histogram;
  // Each pair is the cumulative count, then the upper bound: {3, 0.5} comes out as le="0.5" with
  // value 3. The counts include the lower buckets, so the +Inf one equals sample_count, as the
  // parser demands.
  h.bucket = {
      {1, 0.005}, {3, 0.5}, {4, std::numeric_limits<double>::infinity()}};
  h.sample_count = 4;
  h.sample_sum = 12.25;
  const std::string text = encode(f);
  EXPECT_EQ(text,
            "# HELP dur_seconds Time.\n"
            "# TYPE dur_seconds histogram\n"
            "dur_seconds_bucket{path=\"/x\",le=\"0.005\"} 1\n"
            "dur_seconds_bucket{path=\"/x\",le=\"0.5\"} 3\n"
            "dur_seconds_bucket{path=\"/x\",le=\"+Inf\"} 4\n"
            "dur_seconds_sum{path=\"/x\"} 12.25\n"
            "dur_seconds_count{path=\"/x\"} 4\n");
  EXPECT_TRUE(testing::ParseTextFormat(text));
}

TEST(TextFamily, HistogramWithoutInfBucketGetsOne) {
  auto f = family("h", MetricType::Histogram, {series({})});
  // Two of the five observations are at or below 1. With no +Inf bucket given, the encoder must
  // add one whose value is sample_count, here 5.
  f.metric[0].histogram.bucket = {{2, 1}};
  f.metric[0].histogram.sample_count = 5;
  f.metric[0].histogram.sample_sum = 20;
  EXPECT_EQ(
      encode(f),
      "# HELP h Help.\n# TYPE h histogram\n"
      "h_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 5\nh_sum 20\nh_count 5\n");
}

TEST(TextFamily, SummaryWritesQuantilesThenSumThenCount) {
  auto f = family("lat", MetricType::Summary, {series({{"op", "get"}})});
  // Here the pair is the quantile, then its value, so {0.99, 0.2} is written as quantile="0.99"
  // with value 0.2.
  f.metric[0].summary.quantile = {{0.5, 0.01}, {0.99, 0.2}};
  f.metric[0].summary.sample_count = 10;
  f.metric[0].summary.sample_sum = 0.5;
  const std::string text = encode(f);
  EXPECT_EQ(text,
            "# HELP lat Help.\n# TYPE lat summary\n"
            "lat{op=\"get\",quantile=\"0.5\"} 0.01\n"
            "lat{op=\"get\",quantile=\"0.99\"} 0.2\n"
            "lat_sum{op=\"get\"} 0.5\n"
            "lat_count{op=\"get\"} 10\n");
  EXPECT_TRUE(testing::ParseTextFormat(text));
}

TEST(TextFamily, RefusesWhatTheFormatCannotSay) {
  // The text already in the buffer shows that a refused family leaves the output as it was, with
  // no half-written HELP or TYPE line. A true result from AppendTextFamily means an error.
  std::string out = "kept";
  EXPECT_TRUE(
      AppendTextFamily(out, family("", MetricType::Gauge, {series({})})));
  EXPECT_TRUE(AppendTextFamily(out, family("empty", MetricType::Gauge, {})));
  EXPECT_TRUE(AppendTextFamily(
      out, family("odd", static_cast<MetricType>(99), {series({})})));
  EXPECT_EQ(out, "kept");

  // One bad family fails the whole encoding even though family a before it is valid, and the
  // message names the family at fault.
  auto encoded =
      EncodeText({family("a", MetricType::Gauge, {series({})}),
                  family("b", static_cast<MetricType>(99), {series({})})});
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message, "unexpected metric type in family b");
}

// The checker must itself be strict, or the tests that lean on it prove
// nothing.
TEST(TextParser, RejectsMalformedExpositions) {
  // Each entry should be well formed apart from the fault noted beside it. The loop checks only
  // that parsing fails, not why, so a second mistake in an entry would hide a rule that had
  // stopped working.
  const char* bad[] = {
      "# HELP a x\n# TYPE a gauge\na 1",               // no final line feed
      "# HELP a x\n# TYPE a gauge\n\na 1\n",           // blank line
      "# TYPE a gauge\na 1\n",                         // no HELP
      "# HELP a x\n# TYPE a gauge\n",                  // no sample
      "# HELP a x\n# TYPE a gauge\nb 1\n",             // foreign sample
      "# HELP a x\n# TYPE a gauge\na{l=\"v\",} 1\n",   // trailing comma
      "# HELP a x\n# TYPE a gauge\na{l=\"\\t\"} 1\n",  // unknown escape
      "# HELP a x\n# TYPE a gauge\na 1.0.0\n",         // bad value
      "# HELP a x\n# TYPE a gauge\na inf\n",           // Go spells it +Inf
      "# HELP a x\n# TYPE a gauge\na{l=\"1\"} 1\na{l=\"1\"} 2\n",  // repeated
                                                                   // series
      "# HELP a x\n# TYPE a counter\na -1\n",  // falling counter
      "# HELP a x\n# TYPE a gauge\na 1\n# HELP a x\n# TYPE a gauge\na "
      "2\n",  // family twice
      "# HELP h x\n# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum "
      "1\nh_count 1\n",  // no +Inf
      "# HELP h x\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} "
      "1\nh_count 1\nh_sum 1\n",  // order
      "# HELP h x\n# TYPE h histogram\nh_bucket{le=\"2\"} "
      "1\nh_bucket{le=\"1\"} 1\n"
      "h_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",  // le falling
      "# HELP h x\n# TYPE h histogram\nh_bucket{le=\"1\"} "
      "2\nh_bucket{le=\"+Inf\"} 1\n"
      "h_sum 1\nh_count 1\n",  // not cumulative
      "# HELP h x\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum "
      "1\nh_count 1\n",  // count
  };
  for (const char* text : bad) {
    EXPECT_FALSE(testing::ParseTextFormat(text)) << text;
  }
}

}  // namespace
}  // namespace tolvaren
