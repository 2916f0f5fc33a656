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
#include <random>

#include "client/backoff.h"
#include "client/push_message.h"
#include "client/scraper.h"
#include "platform/text/quote.h"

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
      logger_(logger),
      relay_(config_.relay) {}

asio::awaitable<void> Poller::sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Poller::Run() {
  Backoff backoff(config_.retry_initial, config_.retry_max, seed_);
  // A stopping relay is polled again after a short wait that does not grow;
  // jittered, so that its clients do not return all at once.
  Backoff stopping(config_.retry_initial, config_.retry_initial, seed_ + 1);
  while (!stopped_.load()) {
    while (in_flight_.load() >= config_.max_in_flight)
      co_await sleep(kInFlightRecheck);
    auto reply = co_await relay_.Poll(config_.fqdn);
    if (!reply) {
      Duration wait = backoff.Next();
      logger_.Error({"msg", "Error polling:", "err", reply.error().message,
                     "retry_in", waitText(wait)});
      co_await sleep(wait);
      continue;
    }
    if (!*reply) {
      Duration wait = stopping.Next();
      logger_.Info({"msg", "Relay is stopping; polling again", "retry_in",
                    waitText(wait)});
      co_await sleep(wait);
      continue;
    }
    auto request = ParseScrapeRequest(**reply);
    if (!request) {
      // A short wait first, so that a relay that keeps sending garbage is
      // not polled in a tight loop.
      Duration wait = backoff.Next();
      logger_.Error({"msg", "Malformed poll reply:", "err",
                     request.error().message, "retry_in", waitText(wait)});
      co_await sleep(wait);
      continue;
    }
    if (backoff.failures() > 0) {
      logger_.Info(
          {"msg", "Polling recovered", "failures", backoff.failures()});
      backoff.Reset();
    }
    startScrape(std::move(*request));
  }
}

void Poller::startScrape(ScrapeRequest request) {
  ++in_flight_;
  std::string id = request.id;
  asio::co_spawn(asio::make_strand(executor_), handleScrape(std::move(request)),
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

asio::awaitable<void> Poller::handleScrape(ScrapeRequest request) {
  logger_.Info(
      {"msg", "Scraping", "scrape_id", request.id, "url", request.url});
  Duration timeout = ScrapeTimeout(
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
  auto err = co_await relay_.Push(head, response.body(), push_timeout);
  if (err) {
    logger_.Error({"msg", "Error pushing:", "scrape_id", request.id, "err",
                   err->message});
  } else {
    logger_.Info({"msg", "Pushed", "scrape_id", request.id, "status",
                  response.result_int()});
  }
  --in_flight_;
}

}  // namespace tolvaren::client
