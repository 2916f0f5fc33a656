#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/response_writer.h"
#include "platform/http/router.h"
#include "platform/log/logger.h"
#include "proxy/coordinator.h"
#include "proxy/metrics.h"
#include "web/basic_credentials.h"
#include "web/web_security.h"

namespace tolvaren {

/// The front door: the server's only handler. Proxy-form requests go to the
/// scrape proxy, everything else to the path router with the relay's own
/// endpoints. With a web config, it first asks for credentials (unless the
/// connection's certificate was verified) and binds polls and pushes to the
/// certificate's names; where certificates are verified, a poll or push
/// without one is refused whatever its credentials. Counts the requests whose
/// replies are not written yet, for an orderly stop. Built once at start-up,
/// read-only afterwards (but for that count), so safe across threads.
class httpHandler {
 public:
  httpHandler(const platform::log::Logger& logger, Coordinator& coordinator,
              std::unique_ptr<platform::http::Router> mux,
              const WebSecurity* security = nullptr);

  /// Checks the request's credentials when a web config asks for them, then
  /// dispatches on the URL's host alone. Once the Coordinator is stopping,
  /// every reply closes its connection.
  boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w,
                                         platform::http::Request& r);

  /// Requests whose replies are not written yet: all those begun before the
  /// Coordinator began stopping, and the pushes (which scrapes in flight wait
  /// for) begun since.
  int Unfinished() const { return unfinished_.load(std::memory_order_acquire); }

  boost::asio::awaitable<void> handlePush(platform::http::ResponseWriter& w,
                                          platform::http::Request& r);
  boost::asio::awaitable<void> handlePoll(platform::http::ResponseWriter& w,
                                          platform::http::Request& r);
  boost::asio::awaitable<void> handleListClients(
      platform::http::ResponseWriter& w, platform::http::Request& r);
  boost::asio::awaitable<void> handleProxy(platform::http::ResponseWriter& w,
                                           platform::http::Request& r);

  const platform::log::Logger& logger;
  Coordinator& coordinator;
  std::unique_ptr<platform::http::Router> mux;
  platform::http::Handler proxy;

 private:
  boost::asio::awaitable<void> dispatch(platform::http::ResponseWriter& w,
                                        platform::http::Request& r);
  boost::asio::awaitable<void> checkThenDispatch(
      platform::http::ResponseWriter& w, platform::http::Request& r,
      BasicCredentials credentials, bool proxied);
  // A push whose body streams: passes its page on to its scrape as it
  // arrives. False when it is to be read as a whole push after all (its
  // whole body is then in the request).
  boost::asio::awaitable<bool> streamPush(platform::http::ResponseWriter& w,
                                          platform::http::Request& r);
  bool refuseUncertified(platform::http::ResponseWriter& w,
                         const platform::http::Request& r) const;
  bool refuseLongFqdn(platform::http::ResponseWriter& w,
                      const platform::http::Request& r) const;
  bool refuseFqdn(platform::http::ResponseWriter& w,
                  const platform::http::Request& r,
                  std::string_view fqdn) const;
  void answerPoll(
      platform::http::ResponseWriter& w,
      const platform::Result<std::shared_ptr<platform::http::Request>>& request)
      const;
  void answerScrape(
      platform::http::ResponseWriter& w,
      platform::Result<std::shared_ptr<platform::http::Response>>& response,
      const platform::http::Request& scrape,
      const boost::asio::any_io_executor& executor) const;

  friend std::unique_ptr<httpHandler> newHTTPHandler(
      const platform::log::Logger&, Coordinator&,
      std::unique_ptr<platform::http::Router>, Metrics&, const WebSecurity*);
  // Static: a process has one front door, and the count must outlive the
  // connections, which tests may end after the front door is gone.
  static std::atomic<int> unfinished_;
  const WebSecurity* security_;
};

/// Builds the front door and registers the endpoint table, each endpoint
/// inside its instrumentation, on `mux`. `security` (may be null) must
/// outlive it.
std::unique_ptr<httpHandler> newHTTPHandler(
    const platform::log::Logger& logger, Coordinator& coordinator,
    std::unique_ptr<platform::http::Router> mux, Metrics& metrics,
    const WebSecurity* security = nullptr);

/// Copies a pushed response to the reply: every header field (replacing what
/// the reply held under that name), the status, then the body.
void copyHTTPResponse(platform::http::Response& response,
                      platform::http::ResponseWriter& w);

/// Whether an Accept header asks for JSON: names application/json or
/// application/*.
bool AcceptsJson(const platform::http::HeaderSet& headers);

}  // namespace tolvaren
