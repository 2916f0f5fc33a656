#pragma once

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

/// A POST to one of the relay's endpoints, `body` as its body, closing the
/// connection after the reply.
StringRequest RelayRequest(const RelayUrl& relay, std::string_view endpoint,
                           std::string body);

/// Nothing for a 200 reply; otherwise an error naming the status and the
/// first line of the relay's text.
std::optional<platform::Error> ReplyError(const StringResponse& reply);

}  // namespace tolvaren::client
