#pragma once

#include <string_view>

#include "protocol/push_writer.h"

namespace tolvaren::client {

using protocol::ScrapeResponse;

/// A plain-text response that reports why a scrape produced no response of
/// its own: `text` and a line feed as the body.
ScrapeResponse ErrorResponse(int status, std::string_view text);

}  // namespace tolvaren::client
