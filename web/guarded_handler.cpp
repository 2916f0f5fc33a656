/*
 * Puts a web config's reply headers and password check in front of another handler. A request goes
 * through tests of rising cost: whether it needs a password at all, whether its password passed
 * before, and last a full check on the pool, during which the request is suspended. One that fails
 * gets a 401 challenge, one that the pool refuses a 503.
 */
#include "web/guarded_handler.h"

#include <memory>
#include <optional>
#include <utility>

#include "web/auth_replies.h"
#include "web/basic_credentials.h"

namespace tolvaren {

namespace asio = boost::asio;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

asio::awaitable<void> challenge(ResponseWriter& w) {
  const AuthChallenge c = ChallengeFor(RequestForm::kPath, kRealm);
  w.Header().Set(c.field, c.value);
  platform::http::Error(w, c.body, c.status);
  co_return;
}

// The credentials come by value because the caller's copy is gone once it has returned the
// awaitable; the coroutine frame has to own them.
asio::awaitable<void> checkThenServe(const WebSecurity& security,
                                     const platform::http::Handler& inner,
                                     ResponseWriter& w, Request& r,
                                     BasicCredentials credentials) {
  const std::optional<bool> ok = co_await security.pool->Check(
      PasswordPool::SourceOf(r.remote_address), std::move(credentials));
  // An empty result means that no check ran, so the reply must not call the password wrong.
  if (!ok) {
    platform::http::Error(
        w, "503 Service Unavailable: too many password checks in flight", 503);
    co_return;
  }
  if (!*ok) {
    co_await challenge(w);
    co_return;
  }
  co_await inner(w, r);
}

}  // namespace

platform::http::Handler GuardedHandler(const WebSecurity* security,
                                       platform::http::Handler inner) {
  if (security == nullptr) return inner;
  auto shared = std::make_shared<platform::http::Handler>(std::move(inner));
  return [security, shared](ResponseWriter& w,
                            Request& r) -> asio::awaitable<void> {
    // Set before any branch, so that 401 and 503 replies carry these headers too.
    for (const auto& [name, value] : security->headers)
      w.Header().Set(name, value);
    if (security->passwords == nullptr || r.peer_identity)
      return (*shared)(w, r);
    const auto values = r.headers.GetAll(CredentialsField(RequestForm::kPath));
    // A field given twice counts as none.
    std::optional<BasicCredentials> credentials;
    if (values.size() == 1) credentials = ParseBasicCredentials(values.front());
    if (!credentials) return challenge(w);
    if (security->passwords->CheckCached(credentials->user,
                                         credentials->password)) {
      return (*shared)(w, r);
    }
    return checkThenServe(*security, *shared, w, r, std::move(*credentials));
  };
}

}  // namespace tolvaren
