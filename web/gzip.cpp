#include "web/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>

#include "platform/text/ascii.h"

namespace tolvaren {

bool AcceptsGzip(std::string_view accept_encoding) {
  bool gzip = false;
  platform::text::ForEachPart(accept_encoding, ',', [&](std::string_view part) {
    part = platform::text::TrimBlanks(part);
    if (part == "gzip" || part.starts_with("gzip;")) gzip = true;
  });
  return gzip;
}

platform::Result<std::string> Gzip(std::string_view data) {
  if (data.size() > UINT_MAX / 2)
    return platform::Error{"gzip: body too large"};
  // Setting zlib up costs far more than compressing a scrape, so each thread
  // keeps one compressor and resets it for every body.
  struct Deflater {
    z_stream zs{};
    bool ready;
    // 16 + 15: a gzip wrapper around a deflate stream with the largest window.
    Deflater()
        : ready(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8,
                             Z_DEFAULT_STRATEGY) == Z_OK) {}
    ~Deflater() {
      if (ready) deflateEnd(&zs);
    }
  };
  thread_local Deflater deflater;
  if (!deflater.ready)
    return platform::Error{"gzip: cannot initialise the compressor"};
  z_stream& zs = deflater.zs;
  if (deflateReset(&zs) != Z_OK)
    return platform::Error{"gzip: cannot reset the compressor"};
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) {
    return platform::Error{
        std::string("gzip: ") +
        (zs.msg != nullptr ? zs.msg : "compression did not finish")};
  }
  out.resize(zs.total_out);
  return out;
}

GzipStream::GzipStream()
    : ready_(deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8,
                          Z_DEFAULT_STRATEGY) == Z_OK) {
  if (!ready_) error_ = "gzip: cannot initialise the compressor";
}

GzipStream::~GzipStream() {
  if (ready_) deflateEnd(&zs_);
}

void GzipStream::Add(std::string_view data) {
  if (error_.empty() && !data.empty()) deflateInto(data, Z_NO_FLUSH);
}

platform::Result<std::string> GzipStream::Finish() {
  if (error_.empty()) deflateInto({}, Z_FINISH);
  if (!error_.empty()) return platform::Error{error_};
  out_.shrink_to_fit();
  return std::move(out_);
}

void GzipStream::deflateInto(std::string_view data, int flush) {
  // zlib counts in 32 bits; larger pieces go in slices.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  do {
    const std::size_t take = std::min(data.size(), kSlice);
    const bool last = take == data.size();
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(take);
    const int mode = last ? flush : Z_NO_FLUSH;
    for (;;) {
      // Room for this slice's share of output: the bound grows with what is
      // fed, so the output buffer grows about as the compressed text does.
      const std::size_t room =
          std::max<std::size_t>(deflateBound(&zs_, zs_.avail_in) / 4, 16384);
      const std::size_t used = out_.size();
      out_.resize(used + room);
      zs_.next_out = reinterpret_cast<Bytef*>(out_.data() + used);
      zs_.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&zs_, mode);
      out_.resize(used + room - zs_.avail_out);
      if (rc == Z_STREAM_END) return;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        error_ = std::string("gzip: ") +
                 (zs_.msg != nullptr ? zs_.msg : "compression failed");
        return;
      }
      // Input taken and, short of the end, no output held back: next slice.
      if (zs_.avail_in == 0 && zs_.avail_out != 0 && mode != Z_FINISH) break;
    }
    data.remove_prefix(take);
  } while (!data.empty());
}

}  // namespace tolvaren
