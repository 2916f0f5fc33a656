/*
 * Moves a password check from the calling coroutine to the pool's thread and brings the answer
 * back to the caller's executor. One atomic counter covers a check from before it is posted until
 * the checker returns, so waiting and running checks count against the same limit.
 */
#include "proxy/password_pool.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace tolvaren {

namespace asio = boost::asio;

PasswordPool::PasswordPool(PasswordChecker& checker, std::size_t max_queued)
    : checker_(checker), max_queued_(max_queued) {}

// Waits for the posted checks to finish, as they reach the checker and the counter through `this`.
PasswordPool::~PasswordPool() { threads_.join(); }

asio::awaitable<std::optional<bool>> PasswordPool::Check(
    BasicCredentials credentials) {
  // The value before the increment decides: with a limit of 64, callers that see 0 to 63 go on,
  // and one that sees 64 takes its increment back. Adding before comparing keeps two callers from
  // both taking the last place.
  if (queued_.fetch_add(1, std::memory_order_relaxed) >= max_queued_) {
    queued_.fetch_sub(1, std::memory_order_relaxed);
    co_return std::nullopt;
  }
  const bool ok =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
          [this](auto handler, BasicCredentials credentials) {
            asio::post(threads_, [this, handler = std::move(handler),
                                  credentials =
                                      std::move(credentials)]() mutable {
              const bool ok =
                  checker_.Check(credentials.user, credentials.password);
              // Given back before the caller resumes, so a caller that asks again at once does not
              // find its own place still taken.
              queued_.fetch_sub(1, std::memory_order_relaxed);
              // The caller resumes on its own executor, never on this thread.
              auto ex = asio::get_associated_executor(handler);
              asio::dispatch(ex, [handler = std::move(handler), ok]() mutable {
                std::move(handler)(ok);
              });
            });
          },
          asio::use_awaitable, std::move(credentials));
  co_return ok;
}

}  // namespace tolvaren
