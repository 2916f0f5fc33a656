#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "web/gather.h"
#include "web/gzip.h"

namespace tolvaren {

/// Exposition formats a scraper may ask for. Only kText is offered; the
/// protocol-buffer ones are recognised so that asking for them falls back to
/// text by choice, not by accident.
enum class ExpositionFormat {
  kText,
  kProtoDelimited,
  kProtoText,
  kProtoCompactText
};

/// The format that an Accept header asks for: entries by preference (higher q
/// first, a specific type before a wildcard), the first protocol-buffer entry
/// for io.prometheus.client.MetricFamily with a known encoding or the first
/// "text/plain" entry of version 0.0.4 (or none) wins; kText without a match.
ExpositionFormat NegotiateFormat(std::string_view accept);

/// The Content-Type of `format`.
std::string_view ContentType(ExpositionFormat format);

/// The exposition endpoint over a fixed list of metric sources: gathers,
/// encodes in the negotiated format and gzips on request. Made once and
/// read-only; safe across threads (each source guards its own collection).
class Exposition {
 public:
  explicit Exposition(
      std::vector<std::shared_ptr<const prometheus::Collectable>> sources);

  /// Answers one scrape; a failure to gather or encode becomes a 500 reply
  /// "An error has occurred while serving metrics:\n\n" plus the error.
  void Serve(platform::http::ResponseWriter& w,
             const platform::http::Request& r) const;

 private:
  std::vector<std::shared_ptr<const prometheus::Collectable>> sources_;
};

}  // namespace tolvaren
