#include "client/poller.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <random>
#include <source_location>

#include "client/backoff.h"
#include "client/push_message.h"
#include "client/scraper.h"
#include "platform/text/quote.h"
#include "protocol/scrape_timeout.h"

namespace tolvaren::client {

namespace asio = boost::asio;

namespace {

// A push is held by the relay at most for the scrape's timeout; this is the
// slack on top of it.
constexpr auto kPushSlack = std::chrono::seconds(10);
constexpr auto kInFlightRecheck = std::chrono::milliseconds(50);

// Seconds as a plain decimal number: "15", "2.5".
std::string seconds(Duration d) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g",
                std::chrono::duration<double>(d).count());
  return text;
}

// A wait in the form operators read: "750ms", "12.25s".
std::string waitText(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  return seconds(std::chrono::milliseconds(ms)) + "s";
}

}  // namespace

Poller::Poller(asio::any_io_executor executor, PollerConfig config,
               const platform::log::Logger& logger)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      logger_(logger) {
  for (const RelayUrl& url : config_.relays)
    relays_.push_back(std::make_unique<Relay>(url, config_.tls));
}

asio::awaitable<void> Poller::sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Poller::Run() {
  // Where the loops report their end. Shared with their completion handlers,
  // which may run after Run has returned; touched on Run's strand only.
  struct Ends {
    asio::steady_timer signal;
    std::size_t running;
    std::exception_ptr failure;
  };
  const auto executor = co_await asio::this_coro::executor;
  auto ends = std::make_shared<Ends>(
      Ends{asio::steady_timer(executor, asio::steady_timer::time_point::max()),
           relays_.size(), nullptr});
  for (std::size_t i = 0; i < relays_.size(); ++i) {
    asio::co_spawn(asio::make_strand(executor_),
                   pollLoop(*relays_[i], seed_ + i),
                   [ends, executor](std::exception_ptr e) {
                     asio::post(executor, [ends, e] {
                       --ends->running;
                       if (e && !ends->failure) ends->failure = e;
                       ends->signal.cancel();
                     });
                   });
  }
  while (ends->running > 0 && !ends->failure)
    co_await ends->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ends->failure) std::rethrow_exception(ends->failure);
}

asio::awaitable<void> Poller::pollLoop(Relay& relay, std::uint64_t seed) {
  Backoff backoff(config_.retry_initial, config_.retry_max, seed);
  // A stopping relay is polled again after a short wait that does not grow;
  // jittered, so that its clients do not return all at once.
  Backoff stopping(config_.retry_initial, config_.retry_initial, seed + 1);
  // Set from the first failed poll until a poll succeeds: an outage is
  // logged once, its retries only at debug level.
  bool failing = false;
  while (!stopped_.load()) {
    while (relay.in_flight.load() >= config_.max_in_flight)
      co_await sleep(kInFlightRecheck);
    auto reply = co_await relay.client.Poll(config_.fqdn);
    if (!reply) {
      Duration wait = backoff.Next();
      logger_.Log(
          failing ? platform::log::Level::kDebug : platform::log::Level::kError,
          {"msg", "Error polling:", "relay", relay.name, "err",
           reply.error().message, "retry_in", waitText(wait)},
          std::source_location::current());
      failing = true;
      co_await sleep(wait);
      continue;
    }
    if (!*reply) {
      Duration wait = stopping.Next();
      logger_.Info({"msg", "Relay is stopping; polling again", "relay",
                    relay.name, "retry_in", waitText(wait)});
      co_await sleep(wait);
      continue;
    }
    auto request = ParseScrapeRequest(**reply);
    if (!request) {
      // A short wait first, so that a relay that keeps sending garbage is
      // not polled in a tight loop.
      Duration wait = backoff.Next();
      logger_.Error({"msg", "Malformed poll reply:", "relay", relay.name, "err",
                     request.error().message, "retry_in", waitText(wait)});
      co_await sleep(wait);
      continue;
    }
    if (backoff.failures() > 0) {
      logger_.Info({"msg", "Polling recovered", "relay", relay.name, "failures",
                    backoff.failures()});
      backoff.Reset();
      failing = false;
    }
    startScrape(relay, std::move(*request));
  }
}

void Poller::startScrape(Relay& relay, ScrapeRequest request) {
  ++relay.in_flight;
  std::string id = request.id;
  asio::co_spawn(asio::make_strand(executor_),
                 handleScrape(relay, std::move(request)),
                 [this, id = std::move(id)](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     logger_.Error({"msg", "Scrape task failed:", "scrape_id",
                                    id, "err", ex.what()});
                   }
                 });
}

asio::awaitable<void> Poller::handleScrape(Relay& relay,
                                           ScrapeRequest request) {
  logger_.Info(
      {"msg", "Scraping", "scrape_id", request.id, "url", request.url});
  Duration timeout = protocol::ScrapeTimeout(
      request.timeout_header, config_.default_timeout, config_.max_timeout);
  StringResponse response;
  auto refusal = RefusalReason(request, config_.fqdn);
  if (refusal) {
    logger_.Error({"msg", "Refused scrape:", "scrape_id", request.id, "url",
                   request.url, "err", *refusal});
    response = ErrorResponse(403, *refusal);
  } else {
    auto scraped = co_await PerformScrape(targets_, request, timeout);
    if (scraped) {
      response = std::move(*scraped);
    } else {
      logger_.Error({"msg", "Error scraping:", "scrape_id", request.id, "url",
                     request.url, "err", scraped.error().message});
      response = ErrorResponse(502, "Error scraping " +
                                        platform::text::Quote(request.url) +
                                        ": " + scraped.error().message);
    }
  }
  std::string timeout_text = request.timeout_header.empty()
                                 ? seconds(timeout)
                                 : request.timeout_header;
  Duration push_timeout = std::max(timeout, Duration::zero()) + kPushSlack;
  // The page goes out from the response itself, after the head.
  const std::string head = FormatPushHead(response, request.id, timeout_text);
  // To the relay that handed out the scrape: only it has the scrape waiting.
  auto err = co_await relay.client.Push(head, response.body(), push_timeout);
  if (err) {
    logger_.Error({"msg", "Error pushing:", "relay", relay.name, "scrape_id",
                   request.id, "err", err->message});
  } else {
    logger_.Info({"msg", "Pushed", "scrape_id", request.id, "status",
                  response.result_int()});
  }
  --relay.in_flight;
}

}  // namespace tolvaren::client
