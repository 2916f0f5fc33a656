#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/log/logger.h"

namespace tolvaren::platform::process {

/// The orderly stop both programs share. The first SIGTERM or SIGINT calls
/// `begin` with the signal's name; `begin` logs its "Stopping" line and
/// returns the work that ends the stop (draining), which then runs on `ioc`;
/// when it is done "Stopped" is logged and `ioc` stops. A second signal logs
/// "Stopping at once" and stops `ioc` then and there. The returned set must be
/// kept while `ioc` runs; `logger` must outlive it.
std::unique_ptr<boost::asio::signal_set> OnStopSignals(
    boost::asio::io_context& ioc, const log::Logger& logger,
    std::function<boost::asio::awaitable<void>(std::string_view signal)> begin);

/// As above, for a program of several event loops: `stop` stops them all,
/// where the form above stops `ioc`, on which the signals are handled.
std::unique_ptr<boost::asio::signal_set> OnStopSignals(
    boost::asio::io_context& ioc, const log::Logger& logger,
    std::function<boost::asio::awaitable<void>(std::string_view signal)> begin,
    std::function<void()> stop);

}  // namespace tolvaren::platform::process
