#include "client/relay_client.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstdio>

#include "client/http_exchange.h"
#include "client/relay_reply.h"

namespace tolvaren::client {

namespace asio = boost::asio;
using platform::Error;
using platform::Result;

namespace {

// Connecting to the relay and sending a poll must not hang; the wait for the
// poll's reply has no limit (the relay answers when a scrape comes).
constexpr auto kSendTimeout = std::chrono::seconds(10);
// A poll reply carries one request; a bound keeps a broken relay from filling
// memory.
constexpr std::uint64_t kMaxPollReply = 16 * 1024 * 1024 + 64 * 1024;

// A 503 that only a stopping relay (or one that names its own retry time)
// sends; any other, from a load balancer or an overloaded relay, is an error
// with the usual backoff.
bool Stopping(const StringResponse& reply) {
  if (reply.result_int() != 503) return false;
  if (reply.find("Retry-After") != reply.end()) return true;
  return std::string_view(reply.body()).find("relay is stopping") !=
         std::string_view::npos;
}

}  // namespace

// tls_ stays null for an http relay, and also for an https relay given no context; Poll and Push
// refuse to run in the second case.
RelayClient::RelayClient(RelayUrl relay, ReloadingTlsContext* tls)
    : relay_(std::move(relay)) {
  if (relay_.tls && tls != nullptr)
    tls_ = std::make_unique<RelayTls>(*tls, relay_.host);
}

asio::awaitable<Result<std::optional<std::string>>> RelayClient::Poll(
    std::string_view fqdn, std::chrono::steady_clock::time_point* sent,
    std::function<void()> on_sent) {
  const std::string head = RelayRequestHead(relay_, "poll", fqdn.size());
  const std::array request{asio::buffer(head), asio::buffer(fqdn)};
  const Exchange exchange{
      .host = relay_.host,
      .port = relay_.port,
      .request = request,
      .send_deadline = std::chrono::steady_clock::now() + kSendTimeout,
      .body_limit = kMaxPollReply,
      .probe_idle = true,
      .tls = tls_.get(),
      .sent = sent,
      .on_sent = &on_sent};
  if (relay_.tls && !tls_) co_return Error{"no TLS set-up for an https relay"};
  auto reply = co_await RoundTrip(connections_, exchange);
  if (!reply) co_return reply.error();
  Result<std::optional<std::string>> result{std::nullopt};  // stopping
  if (!Stopping(*reply)) {
    if (auto err = ReplyError(*reply)) co_return *err;
    result = std::optional<std::string>(std::move(reply->body()));
  }
  co_return result;
}

asio::awaitable<std::optional<Error>> RelayClient::Push(std::string_view head,
                                                        std::string_view body,
                                                        Duration timeout) {
  const std::string request_head =
      RelayRequestHead(relay_, "push", head.size() + body.size());
  const std::array request{asio::buffer(request_head), asio::buffer(head),
                           asio::buffer(body)};
  co_return co_await push(request, nullptr, timeout);
}

asio::awaitable<std::optional<Error>> RelayClient::PushStreamed(
    std::string_view head, BodySource& body, Duration timeout) {
  const std::string request_head =
      RelayRequestHead(relay_, "push", std::nullopt);
  char size[24];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", head.size());
  const std::array request{
      asio::buffer(request_head),
      asio::const_buffer(size, static_cast<std::size_t>(n)), asio::buffer(head),
      asio::buffer("\r\n", 2)};
  co_return co_await push(request, &body, timeout);
}

asio::awaitable<std::optional<Error>> RelayClient::push(
    std::span<const asio::const_buffer> request, BodySource* body,
    Duration timeout) {
  const Deadline deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  const Exchange exchange{.host = relay_.host,
                          .port = relay_.port,
                          .request = request,
                          .body_source = body,
                          .send_deadline = deadline,
                          .reply_deadline = deadline,
                          .body_limit = kMaxRelayReplyError,
                          .probe_idle = true,
                          .tls = tls_.get()};
  if (relay_.tls && !tls_) co_return Error{"no TLS set-up for an https relay"};
  auto reply = co_await RoundTrip(connections_, exchange);
  if (!reply) co_return reply.error();
  co_return ReplyError(*reply);
}

}  // namespace tolvaren::client
