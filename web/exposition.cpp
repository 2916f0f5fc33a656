/*
 * Answers a metrics scrape over HTTP. Serve gathers the families, picks a format from the Accept
 * header, encodes them as text and compresses the result if the scraper takes gzip. The whole body
 * is ready before the success headers are set, so a failure at any of these steps can still become
 * a 500 reply.
 */
#include "web/exposition.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <exception>
#include <iterator>
#include <utility>

#include "platform/http/accept.h"
#include "platform/text/ascii.h"
#include "platform/text/quote.h"
#include "web/gather.h"
#include "web/gzip.h"
#include "web/text_format.h"

namespace tolvaren {

namespace {

constexpr std::string_view kProtoProtocol = "io.prometheus.client.MetricFamily";

// Serve always calls EncodeText, so admitting another format here also needs an encoder there;
// otherwise Content-Type would not match the body.
constexpr bool offered(ExpositionFormat format) {
  return format == ExpositionFormat::kText;
}

}  // namespace

ExpositionFormat NegotiateFormat(std::string_view accept) {
  for (const auto& entry : platform::http::ParseAccept(accept)) {
    if (entry.Is("application", "vnd.google.protobuf") &&
        entry.param("proto") == kProtoProtocol) {
      // An unknown encoding matches none of these and the loop goes on to the next entry, so a
      // later text/plain can still win.
      auto encoding = entry.param("encoding");
      if (encoding == "delimited") return ExpositionFormat::kProtoDelimited;
      if (encoding == "text") return ExpositionFormat::kProtoText;
      if (encoding == "compact-text")
        return ExpositionFormat::kProtoCompactText;
    }
    if (entry.Is("text", "plain")) {
      auto version = entry.param("version");
      if (version.empty() || version == "0.0.4") return ExpositionFormat::kText;
    }
  }
  return ExpositionFormat::kText;
}

std::string_view ContentType(ExpositionFormat format) {
  switch (format) {
    case ExpositionFormat::kText:
      // Leaves the switch for the shared return below, which also covers a value outside the
      // enumerators.
      break;
    case ExpositionFormat::kProtoDelimited:
      return "application/vnd.google.protobuf; "
             "proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited";
    case ExpositionFormat::kProtoText:
      return "application/vnd.google.protobuf; "
             "proto=io.prometheus.client.MetricFamily; "
             "encoding=text";
    case ExpositionFormat::kProtoCompactText:
      return "application/vnd.google.protobuf; "
             "proto=io.prometheus.client.MetricFamily; "
             "encoding=compact-text";
  }
  return kTextContentType;
}

Exposition::Exposition(
    std::vector<std::shared_ptr<const prometheus::Collectable>> sources)
    : sources_(std::move(sources)) {}

void Exposition::Serve(platform::http::ResponseWriter& w,
                       const platform::http::Request& r) const {
  auto fail = [&w](const platform::Error& error) {
    // The error text is sent uncompressed, so it must not carry a gzip label.
    w.Header().Del("Content-Encoding");
    platform::http::Error(
        w, "An error has occurred while serving metrics:\n\n" + error.message,
        500);
  };
  auto families = Gather(sources_);
  if (!families) return fail(families.error());

  ExpositionFormat format = NegotiateFormat(r.headers.Get("Accept"));
  // A scraper that asks for a format not offered gets the text format.
  if (!offered(format)) format = ExpositionFormat::kText;
  auto body = EncodeText(*families);
  if (!body) return fail(body.error());
  bool gzip = AcceptsGzip(r.headers.Get("Accept-Encoding"));
  if (gzip) {
    // The compressed bytes replace the text in body, so the write below serves both cases.
    body = Gzip(*body);
    if (!body) return fail(body.error());
  }

  w.Header().Set("Content-Type", std::string(ContentType(format)));
  if (gzip) w.Header().Set("Content-Encoding", "gzip");
  w.Write(std::move(*body));
}

}  // namespace tolvaren
