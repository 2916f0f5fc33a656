#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <zlib.h>

#include <stdexcept>

#include "tests/testing/gunzip.h"
#include "tests/web/metrics_text_parser.h"
#include "web/exposition.h"
#include "web/text_format.h"

namespace tolvaren {
namespace {

using testing::Gunzip;

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Sources = std::vector<std::shared_ptr<const prometheus::Collectable>>;

constexpr char kDelimited[] =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";

TEST(NegotiateFormat, FollowsAcceptPreference) {
  struct Case {
    const char* accept;
    ExpositionFormat want;
  } cases[] = {
      {"", ExpositionFormat::kText},
      {"*/*", ExpositionFormat::kText},
      {"text/plain", ExpositionFormat::kText},
      {"text/plain;version=0.0.4", ExpositionFormat::kText},
      {kDelimited, ExpositionFormat::kProtoDelimited},
      {"application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding="
       "text",
       ExpositionFormat::kProtoText},
      {"application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=compact-text",
       ExpositionFormat::kProtoCompactText},
      // Wrong proto message or unknown encoding: not a match.
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited",
       ExpositionFormat::kText},
      {"application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding="
       "json",
       ExpositionFormat::kText},
      // Higher q wins over order.
      {"text/plain;version=0.0.4;q=0.3,"
       "application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited;q=0.7",
       ExpositionFormat::kProtoDelimited},
      {"application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited;q=0.2,text/plain;q=0.9",
       ExpositionFormat::kText},
      // Equal q: order decides.
      {"text/plain, "
       "application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       ExpositionFormat::kText},
      // Prometheus asking for OpenMetrics first: text.
      {"application/openmetrics-text;version=1.0.0,application/"
       "openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       ExpositionFormat::kText},
      // Another text version is not ours, so the later protobuf entry matches.
      {"text/plain;version=1.0.0, application/vnd.google.protobuf; "
       "proto=io.prometheus.client.MetricFamily; encoding=delimited",
       ExpositionFormat::kProtoDelimited},
      {"garbage/with/slashes;;;=, ,", ExpositionFormat::kText},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NegotiateFormat(c.accept), c.want) << c.accept;
  }
  EXPECT_EQ(ContentType(ExpositionFormat::kText),
            "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ContentType(ExpositionFormat::kProtoDelimited), kDelimited);
}

TEST(AcceptsGzip, MatchesGzipEntriesOnly) {
  struct Case {
    const char* header;
    bool want;
  } cases[] = {
      {"gzip", true},
      {"deflate, gzip", true},
      {"br,  gzip ;q=1.0", false},  // "gzip ;..." is neither form
      {"identity, gzip;q=0.5", true},
      {"\tgzip\t", true},
      {"", false},
      {"x-gzip", false},
      {"gzipped", false},
      {"GZIP", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AcceptsGzip(c.header), c.want) << c.header;
}

TEST(Gzip, RoundTrips) {
  for (std::string data :
       {std::string(), std::string("x"), std::string(200000, 'a')}) {
    auto packed = Gzip(data);
    ASSERT_TRUE(packed);
    ASSERT_GE(packed->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*packed)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*packed)[1]), 0x8b);
    EXPECT_EQ(Gunzip(*packed), data);
  }
}

TEST(GzipStream, PiecesDecodeToTheirConcatenation) {
  // Incompressible bytes outgrow the room given per piece, so deflate has
  // to be called again for the same piece.
  std::string noise(300000, '\0');
  unsigned state = 12345;
  for (char& c : noise) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 23);
  }
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"x"},
      {std::string(200000, 'a'), "", noise, "tail"},
  };
  for (const auto& pieces : cases) {
    GzipStream stream;
    std::string whole;
    for (const auto& piece : pieces) {
      stream.Add(piece);
      whole += piece;
    }
    auto packed = stream.Finish();
    ASSERT_TRUE(packed);
    EXPECT_EQ(Gunzip(*packed), whole) << pieces.size() << " pieces";
  }
}

// A source that hands out prepared families, or throws.
class FixedSource : public prometheus::Collectable {
 public:
  explicit FixedSource(std::vector<MetricFamily> families, bool fail = false)
      : families_(std::move(families)), fail_(fail) {}
  std::vector<MetricFamily> Collect() const override {
    if (fail_) throw std::runtime_error("disk on fire");
    return families_;
  }

 private:
  std::vector<MetricFamily> families_;
  bool fail_;
};

MetricFamily gauge(std::string name,
                   std::vector<std::vector<ClientMetric::Label>> series,
                   std::string help = "h") {
  MetricFamily f{std::move(name), std::move(help), MetricType::Gauge, {}};
  for (auto& labels : series) {
    f.metric.emplace_back();
    f.metric.back().label = std::move(labels);
  }
  return f;
}

TEST(Gather, SortsFamiliesAndSeriesMergesAndDropsEmpty) {
  auto one = std::make_shared<FixedSource>(std::vector<MetricFamily>{
      gauge("zeta", {{}}),
      gauge("alpha", {{{"b", "2"}, {"a", "x"}}, {{"a", "x"}, {"b", "10"}}}),
      gauge("nothing", {}),
  });
  auto two = std::make_shared<FixedSource>(std::vector<MetricFamily>{
      gauge("alpha", {{{"a", "w"}, {"b", "1"}}}),
      gauge("mid", {{{"k", "v"}}}),
  });
  auto gathered = Gather(Sources{one, two});
  ASSERT_TRUE(gathered) << gathered.error().message;
  std::vector<std::string> names;
  for (const auto& f : *gathered) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "mid", "zeta"}));
  // Labels by name, series by label values in that order.
  const auto& alpha = gathered->at(0).metric;
  ASSERT_EQ(alpha.size(), 3u);
  EXPECT_EQ(alpha[0].label,
            (std::vector<ClientMetric::Label>{{"a", "w"}, {"b", "1"}}));
  EXPECT_EQ(alpha[1].label,
            (std::vector<ClientMetric::Label>{{"a", "x"}, {"b", "10"}}));
  EXPECT_EQ(alpha[2].label,
            (std::vector<ClientMetric::Label>{{"a", "x"}, {"b", "2"}}));
}

TEST(Gather, ReportsEveryInconsistency) {
  MetricFamily counter{"alpha", "h", MetricType::Counter, {ClientMetric{}}};
  MetricFamily histogram{"hist", "h", MetricType::Histogram, {ClientMetric{}}};
  histogram.metric[0].label = {{"le", "1"}};
  struct Case {
    std::vector<MetricFamily> families;
    std::string error;
  } cases[] = {
      {{gauge("bad name", {{}})},
       "collected metric family \"bad name\" has an invalid name"},
      {{gauge("a", {{{"0x", "v"}}})},
       "collected metric \"a\" has invalid label name \"0x\""},
      {{gauge("a", {{{"__name__", "v"}}})},
       "collected metric \"a\" has invalid label name \"__name__\""},
      {{histogram}, "collected metric \"hist\" has invalid label name \"le\""},
      {{gauge("a", {{{"k", "1"}, {"k", "2"}}})},
       "collected metric \"a\" has label \"k\" twice"},
      {{gauge("a", {{{"k", "\xff"}}})},
       "collected metric \"a\" has label \"k\" with a value that is not UTF-8: "
       "\"\\xff\""},
      {{gauge("a", {{{"k", "1"}}, {{"k", "1"}}})},
       "collected metric a {k=\"1\"} was collected before with the same name "
       "and label values"},
      {{gauge("alpha", {{}}), counter},
       "gathered metric family alpha has type counter but should have gauge"},
      {{gauge("a", {{{"k", "1"}}}, "one"), gauge("a", {{{"k", "2"}}}, "two")},
       "gathered metric family a has help \"two\" but should have \"one\""},
  };
  for (auto& c : cases) {
    auto gathered = Gather(Sources{std::make_shared<FixedSource>(c.families)});
    ASSERT_FALSE(gathered) << c.error;
    EXPECT_EQ(gathered.error().message, "1 error(s) occurred:\n* " + c.error);
  }

  auto both = Gather(
      Sources{std::make_shared<FixedSource>(std::vector<MetricFamily>{}, true),
              std::make_shared<FixedSource>(cases[0].families)});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message,
            "2 error(s) occurred:\n"
            "* collecting metrics failed: disk on fire\n"
            "* collected metric family \"bad name\" has an invalid name");
}

platform::http::ResponseWriter serve(const Exposition& e,
                                     const char* accept_encoding = nullptr,
                                     const char* accept = nullptr) {
  platform::http::Request r;
  if (accept_encoding) r.headers.Set("Accept-Encoding", accept_encoding);
  if (accept) r.headers.Set("Accept", accept);
  platform::http::ResponseWriter w;
  e.Serve(w, r);
  return w;
}

class ExpositionServe : public ::testing::Test {
 protected:
  ExpositionServe() {
    auto& c = prometheus::BuildCounter().Name("b_total").Help("B.").Register(
        *registry_);
    c.Add({{"code", "200"}}).Increment(3);
    c.Add({{"code", "404"}});
    prometheus::BuildGauge()
        .Name("a")
        .Help("A \\ \"x\"\nz")
        .Register(*registry_)
        .Add({})
        .Set(-2.5);
  }
  std::shared_ptr<prometheus::Registry> registry_ =
      std::make_shared<prometheus::Registry>();
  Exposition exposition_{Sources{registry_}};
};

TEST_F(ExpositionServe, ServesSortedTextFormat) {
  auto w = serve(exposition_);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_headers().Get("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_FALSE(w.sent_headers().Has("Content-Encoding"));
  EXPECT_EQ(w.body(),
            "# HELP a A \\\\ \"x\"\\nz\n"
            "# TYPE a gauge\n"
            "a -2.5\n"
            "# HELP b_total B.\n"
            "# TYPE b_total counter\n"
            "b_total{code=\"200\"} 3\n"
            "b_total{code=\"404\"} 0\n");
}

TEST_F(ExpositionServe, GzipsOnlyWhenAsked) {
  const std::string plain(serve(exposition_).body());
  auto packed = serve(exposition_, "deflate, gzip;q=0.8");
  EXPECT_EQ(packed.status(), 200);
  EXPECT_EQ(packed.sent_headers().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.sent_headers().Get("Content-Type"), kTextContentType);
  EXPECT_EQ(Gunzip(packed.body()), plain);

  auto unpacked = serve(exposition_, "deflate, br");
  EXPECT_FALSE(unpacked.sent_headers().Has("Content-Encoding"));
  EXPECT_EQ(unpacked.body(), plain);
}

TEST_F(ExpositionServe, AskingForProtocolBuffersGetsText) {
  auto w = serve(exposition_, nullptr, kDelimited);
  EXPECT_EQ(w.sent_headers().Get("Content-Type"), kTextContentType);
  EXPECT_EQ(w.body(), serve(exposition_).body());
}

TEST(ExpositionFailure, RepliesWith500AndNoEncoding) {
  Exposition e(Sources{
      std::make_shared<FixedSource>(std::vector<MetricFamily>{}, true)});
  auto w = serve(e, "gzip");
  EXPECT_EQ(w.status(), 500);
  EXPECT_FALSE(w.sent_headers().Has("Content-Encoding"));
  EXPECT_EQ(w.sent_headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(
      w.body(),
      "An error has occurred while serving metrics:\n\n"
      "1 error(s) occurred:\n* collecting metrics failed: disk on fire\n");
}

TEST(ExpositionFailure, EncodingFailureReplaces200) {
  MetricFamily odd{"odd", "h", static_cast<MetricType>(42), {ClientMetric{}}};
  Exposition e(
      Sources{std::make_shared<FixedSource>(std::vector<MetricFamily>{odd})});
  auto w = serve(e);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(),
            "An error has occurred while serving metrics:\n\n"
            "unexpected metric type in family odd\n");
}

}  // namespace
}  // namespace tolvaren
