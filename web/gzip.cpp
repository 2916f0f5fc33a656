#include "web/gzip.h"

#include <zlib.h>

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

}  // namespace tolvaren
