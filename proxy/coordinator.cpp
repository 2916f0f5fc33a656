#include "proxy/coordinator.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "platform/memory/heap_tuning.h"
#include "platform/random/uuid.h"
#include "platform/text/quote.h"
#include "protocol/client_fqdn.h"
#include "protocol/fields.h"
#include "protocol/scrape_timeout.h"

namespace tolvaren {

namespace asio = boost::asio;
using platform::Error;
using platform::Result;

namespace {

// Offered to waiting polls when the relay stops; no scrape is ever it.
const Coordinator::RequestPtr& StopRequest() {
  static const Coordinator::RequestPtr request =
      std::make_shared<platform::http::Request>();
  return request;
}

// Handed to scrapes still waiting for their push when the grace ends; no
// push is ever it.
const Coordinator::ResponsePtr& StopResponse() {
  static const Coordinator::ResponsePtr response =
      std::make_shared<platform::http::Response>();
  return response;
}

}  // namespace

std::shared_ptr<Coordinator> Coordinator::NewCoordinator(
    asio::any_io_executor ex, const platform::log::Logger& logger,
    const Timeouts& timeouts, prometheus::Gauge& clients, Clock clock,
    std::chrono::nanoseconds gc_interval) {
  std::shared_ptr<Coordinator> c(
      new Coordinator(logger, timeouts, clients, std::move(clock)));
  // The task holds the Coordinator weakly: it ends at the first tick after
  // the Coordinator is gone, which in the relay is never. A failed pass is
  // logged and the next one comes as usual; the task never throws out of the
  // loop that runs it.
  asio::co_spawn(ex, gc(c, gc_interval), [&logger](std::exception_ptr e) {
    if (e) {
      logger.Error({"msg", "The expiry task of clients ended", "err",
                    platform::ExceptionText(e)});
    }
  });
  return c;
}

Coordinator::Coordinator(const platform::log::Logger& logger,
                         const Timeouts& timeouts, prometheus::Gauge& clients,
                         Clock clock)
    : logger(logger),
      timeouts_(timeouts),
      registry_(timeouts.registration, clients, std::move(clock)) {}

asio::awaitable<Result<Coordinator::ResponsePtr>> Coordinator::DoScrape(
    TokenPtr token, RequestPtr request) {
  if (Stopping()) co_return Error{std::string(kStopping)};
  auto id = platform::random::NewUUID();
  if (!id) co_return id.error();
  if (logger.Enabled(platform::log::Level::kInfo)) {  // spares the URL text
    logger.Info(
        {"msg", "DoScrape", "scrape_id", *id, "url", request->url.Redacted()});
  }
  request->headers.Add(protocol::kScrapeIdKey, *id);
  std::string fqdn(protocol::ClientFQDN(request->url.host));
  Shard& by_id = shardOf(*id);
  if (keep_scrape_fqdns_) {
    std::lock_guard lock(by_id.mu);
    by_id.scrape_fqdns.emplace(*id, fqdn);
  }
  // Made before the scrape is offered, so that its push finds it from the
  // moment a client may know the ID: during a stop, a push that finds no
  // channel of a scrape is one that no scrape can take.
  const std::shared_ptr<ResponseChannel> channel =
      getResponseChannel(*id, true).channel;
  // Whatever way the scrape ends, its ID no longer names an FQDN or a
  // channel.
  struct Forget {
    bool kept;
    Shard& shard;
    const std::string& id;
    ~Forget() {
      std::lock_guard lock(shard.mu);
      if (kept) shard.scrape_fqdns.erase(id);
      shard.responses.erase(id);
    }
  } forget{keep_scrape_fqdns_, by_id, *id};

  {
    RequestChannelLease lease = getRequestChannel(fqdn);
    bool taken = co_await lease.channel().Offer(request, token);
    if (!taken) {
      co_return Error{"Timeout reached for " +
                      platform::text::Quote(request->url.Redacted()) + ": " +
                      std::string(token->Error())};
    }
  }

  std::optional<ResponsePtr> response = co_await channel->Take(token);
  // Stop takes a scrape that no poll took, and cancels it; the end of the
  // grace ends a scrape that waits for its push.
  if ((!response && Stopping() && token->Error() == "context canceled") ||
      (response && *response == StopResponse()))
    co_return Error{std::string(kStopping)};
  if (!response) co_return Error{std::string(token->Error())};
  co_return std::move(*response);
}

asio::awaitable<Result<Coordinator::RequestPtr>>
Coordinator::WaitForScrapeInstruction(std::string fqdn, TokenPtr token) {
  logger.Info({"msg", "WaitForScrapeInstruction", "fqdn", fqdn});
  if (Stopping()) co_return Error{std::string(kStopping)};
  registry_.Seen(fqdn);
  RequestChannelLease lease = getRequestChannel(fqdn);
  // Displaces the older poll of this client that has waited longest, if any.
  lease.channel().TryOffer(nullptr);
  for (;;) {
    // A poll whose connection has closed must not take a scrape that the
    // client's next poll could still serve.
    if (token && token->Done()) co_return Error{std::string(token->Error())};
    std::optional<RequestPtr> request = co_await lease.channel().Take(token);
    if (!request) co_return Error{std::string(token->Error())};
    if (*request == nullptr) co_return Error{"request is expired"};
    if (*request == StopRequest()) co_return Error{std::string(kStopping)};
    // Its scrape has given up already and fails on its own token.
    if ((*request)->token && (*request)->token->Done()) continue;
    co_return std::move(*request);
  }
}

asio::awaitable<std::optional<Error>> Coordinator::ScrapeResult(
    ResponsePtr response) {
  std::string id(response->headers.Get(protocol::kScrapeIdKey));
  logger.Info({"msg", "ScrapeResult", "scrape_id", id});
  auto timeout = ScrapeTimeout(response->headers);
  response->headers.Del(protocol::kScrapeIdKey);
  response->headers.Del(protocol::kScrapeTimeoutKey);

  auto [channel, scrape] = getResponseChannel(id, false);
  // Its scrape is nearly always waiting already: then the push needs no
  // timer (making, arming and cancelling one was about 3% of a scrape).
  if (channel->TryOffer(response)) co_return std::nullopt;
  // A push whose scrape is not in flight waits for its timeout, in case the
  // ID comes late; once the relay stops no scrape can come, and it fails at
  // once (the stop fires its wait).
  if (!scrape && Stopping()) {
    removeResponseChannel(id);
    co_return Error{std::string(kStopping)};
  }
  // The timer runs on the pusher's own loop: no other thread is woken for it.
  // (The parent is made apart: GCC 12 destroys a temporary twice in a full
  // expression with a co_await.)
  const TokenPtr parent = scrape ? nullptr : stop_token_;
  auto ex = co_await asio::this_coro::executor;
  auto token = platform::sync::CancelToken::WithTimeout(ex, parent, timeout);
  bool taken = co_await channel->Offer(std::move(response), token);
  std::optional<Error> result;
  if (!taken) {
    // A scrape's own channel goes with the scrape.
    if (!scrape) removeResponseChannel(id);
    result = Error{!scrape && Stopping() ? std::string(kStopping)
                                         : std::string(token->Error())};
  }
  token->Cancel();  // its timer must not outlive the call
  co_return result;
}

std::optional<std::string> Coordinator::ScrapeFqdn(const std::string& id) {
  Shard& shard = shardOf(id);
  std::lock_guard lock(shard.mu);
  auto it = shard.scrape_fqdns.find(id);
  if (it == shard.scrape_fqdns.end()) return std::nullopt;
  return it->second;
}

std::chrono::nanoseconds Coordinator::ScrapeTimeout(
    const platform::http::HeaderSet& headers) const {
  return protocol::GetScrapeTimeout(
      headers,
      {.fallback = timeouts_.scrape_default, .max = timeouts_.scrape_max});
}

void Coordinator::Stop() {
  stopping_.store(true, std::memory_order_release);
  stop_token_->Cancel();
  std::vector<std::shared_ptr<RequestChannel>> channels;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (const auto& [fqdn, entry] : shard.waiting) {
      channels.push_back(entry.channel);
    }
  }
  // Without the locks: a poll that the offer resumes here takes it on its way
  // out.
  for (const auto& channel : channels) {
    while (channel->TryOffer(StopRequest())) {
    }
    while (std::optional<RequestPtr> scrape = channel->TryTake()) {
      if (*scrape && (*scrape)->token) (*scrape)->token->Cancel();
    }
  }
}

void Coordinator::EndScrapes() {
  std::vector<std::shared_ptr<ResponseChannel>> channels;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (const auto& [id, entry] : shard.responses) {
      if (entry.scrape) channels.push_back(entry.channel);
    }
  }
  for (const auto& channel : channels) {
    while (channel->TryOffer(StopResponse())) {
    }
  }
}

asio::awaitable<void> Coordinator::gc(std::weak_ptr<Coordinator> self,
                                      std::chrono::nanoseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += interval;
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto coordinator = self.lock();
    if (!coordinator) co_return;
    try {
      coordinator->expireClients();
    } catch (...) {
      coordinator->logger.Error(
          {"msg", "GC of clients failed", "err",
           platform::ExceptionText(std::current_exception())});
    }
  }
}

void Coordinator::expireClients() {
  const ClientRegistry::Pass pass = registry_.Expire();
  logger.Info({"msg", "GC of clients completed", "deleted", pass.deleted,
               "remaining", pass.remaining});
  // The entries freed lie between live blocks, where the heap never gives
  // them back by itself: after a pass that frees a good share of the
  // registry, hand the free pages back (25-110 ms, off the loop, at a
  // million entries; bench/coordinator_bench).
  if (pass.deleted >= kGiveBackAfter && pass.deleted >= pass.remaining / 8) {
    platform::memory::GiveBackFreeMemoryInBackground();
  }
}

Coordinator::RequestChannelLease Coordinator::getRequestChannel(
    const std::string& fqdn) {
  Shard& shard = shardOf(fqdn);
  std::lock_guard lock(shard.mu);
  auto [it, made] = shard.waiting.try_emplace(fqdn);
  if (made) it->second.channel = std::make_shared<RequestChannel>();
  ++it->second.parties;
  return RequestChannelLease(shared_from_this(), shard, &*it);
}

Coordinator::RequestChannelLease::~RequestChannelLease() {
  std::lock_guard lock(shard_.mu);
  if (--entry_->second.parties == 0) {
    shard_.waiting.erase(shard_.waiting.find(entry_->first));
  }
}

Coordinator::ResponseEntry Coordinator::getResponseChannel(
    const std::string& id, bool scrape) {
  Shard& shard = shardOf(id);
  std::lock_guard lock(shard.mu);
  ResponseEntry& entry = shard.responses[id];
  if (!entry.channel) entry.channel = std::make_shared<ResponseChannel>();
  if (scrape) entry.scrape = true;
  return entry;
}

void Coordinator::removeResponseChannel(const std::string& id) {
  Shard& shard = shardOf(id);
  std::lock_guard lock(shard.mu);
  shard.responses.erase(id);
}

}  // namespace tolvaren
