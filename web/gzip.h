#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvaren {

/// Whether an Accept-Encoding header, split at commas and trimmed, has an
/// entry "gzip" or one starting with "gzip;".
bool AcceptsGzip(std::string_view accept_encoding);

/// `data` as a gzip member compressed at zlib's default level.
platform::Result<std::string> Gzip(std::string_view data);

}  // namespace tolvaren
