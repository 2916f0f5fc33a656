#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/relay_url.h"
#include "client/scrape_request.h"
#include "platform/error.h"

namespace tolvaren::client {

/// The POST of a push, its body the whole response message (FormatPushMessage).
boost::asio::awaitable<std::optional<platform::Error>> Push(
    const RelayUrl& relay, std::string message, Duration timeout);

}  // namespace tolvaren::client
