#pragma once

#include <zlib.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace tolvaren {

/// Whether an Accept-Encoding header, split at commas and trimmed, has an
/// entry "gzip" or one starting with "gzip;".
bool AcceptsGzip(std::string_view accept_encoding);

/// `data` as a gzip member compressed at zlib's default level.
platform::Result<std::string> Gzip(std::string_view data);

/// One gzip member compressed piece by piece, for a body too large to build
/// whole first: only the compressed bytes are kept. Owned by one request;
/// not safe across threads.
class GzipStream {
 public:
  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  /// Compresses `data` onto what came before. After a failure, later calls
  /// do nothing and Finish reports it.
  void Add(std::string_view data);
  /// The compressed bytes so far, handed over; the member goes on.
  std::string TakeOutput() { return std::exchange(out_, std::string()); }
  std::size_t output_size() const { return out_.size(); }
  /// The first error, or empty.
  const std::string& error() const { return error_; }
  /// Ends the member and hands over the compressed bytes not taken yet, or
  /// the first error.
  platform::Result<std::string> Finish();

 private:
  void deflateInto(std::string_view data, int flush);

  z_stream zs_{};
  bool ready_ = false;
  std::string error_;
  std::string out_;
};

}  // namespace tolvaren
