#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <initializer_list>
#include <thread>

namespace tolvaren::testing {

/// Runs the contexts in turn until `done` holds or a generous bound passes;
/// whether `done` holds. For tests that drive their own io_contexts.
template <typename Pred>
bool RunUntil(std::initializer_list<boost::asio::io_context*> contexts,
              Pred done) {
  const auto limit =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < limit) {
    for (auto* ctx : contexts) {
      ctx->run_one_for(std::chrono::milliseconds(2));
      if (ctx->stopped()) ctx->restart();
    }
  }
  return done();
}

template <typename Pred>
bool RunUntil(boost::asio::io_context& ctx, Pred done) {
  return RunUntil({&ctx}, done);
}

/// Waits until `done` holds, checked every millisecond, for at most `limit`
/// (generous by default); whether it holds. For state that other threads or
/// processes change.
template <typename Pred>
bool Eventually(Pred done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace tolvaren::testing
