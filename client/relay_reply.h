#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "client/http_exchange.h"
#include "client/relay_url.h"
#include "platform/error.h"

namespace tolvaren::client {

/// The most of a push reply that the client reads (it is empty or an error
/// text).
inline constexpr std::uint64_t kMaxRelayReplyError = 64 * 1024;

/// The head of a POST to one of the relay's endpoints whose body is
/// `body_size` bytes long, or chunked when that is unknown; the connection
/// stays open for the next one.
std::string RelayRequestHead(const RelayUrl& relay, std::string_view endpoint,
                             std::optional<std::size_t> body_size);

/// Nothing for a 200 reply; otherwise an error naming the status and the
/// first line of the relay's text.
std::optional<platform::Error> ReplyError(const StringResponse& reply);

}  // namespace tolvaren::client
