#include "client/poller.h"

#include <algorithm>
#include <array>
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
#include <span>

#include "client/backoff.h"
#include "client/error_response.h"
#include "client/repeat_filter.h"
#include "client/scraper.h"
#include "platform/text/quote.h"
#include "protocol/poll_reply_reader.h"
#include "protocol/push_writer.h"
#include "protocol/scrape_timeout.h"

namespace tolvaren::client {

namespace asio = boost::asio;
using protocol::FormatPushHead;
using protocol::ParseScrapeRequest;

namespace {

// A push is held by the relay at most for the scrape's timeout; this is the
// slack on top of it.
constexpr auto kPushSlack = std::chrono::seconds(10);
constexpr auto kInFlightRecheck = std::chrono::milliseconds(50);
// Short waits in a row for a relay that says it is stopping; after them it
// is failing like any other.
constexpr int kStoppingPolls = 3;
// A page up to this size is read whole before it is pushed.
constexpr std::size_t kWholePush = 256 * 1024;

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

std::vector<std::string> relayNames(const PollerConfig& config) {
  std::vector<std::string> names;
  for (const RelayUrl& url : config.relays) names.push_back(url.text);
  return names;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

Poller::Poller(asio::any_io_executor executor, PollerConfig config,
               const platform::log::Logger& logger)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      own_metrics_(config_.metrics
                       ? nullptr
                       : std::make_unique<Metrics>(relayNames(config_))),
      metrics_(config_.metrics ? *config_.metrics : *own_metrics_),
      logger_(logger) {
  for (std::size_t i = 0; i < config_.relays.size(); ++i) {
    relays_.push_back(std::make_unique<Relay>(
        config_.relays[i], config_.tls, metrics_.relay_connected(i),
        static_cast<int>(config_.fqdns.size())));
  }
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
  const std::size_t names = config_.fqdns.size();
  auto ends = std::make_shared<Ends>(
      Ends{asio::steady_timer(executor, asio::steady_timer::time_point::max()),
           relays_.size() * names, nullptr});
  for (std::size_t i = 0; i < relays_.size(); ++i) {
    for (std::size_t j = 0; j < names; ++j) {
      asio::co_spawn(
          asio::make_strand(executor_),
          pollLoop(*relays_[i], config_.fqdns[j], seed_ + i * names + j),
          [ends, executor](std::exception_ptr e) {
            asio::post(executor, [ends, e] {
              --ends->running;
              if (e && !ends->failure) ends->failure = e;
              ends->signal.cancel();
            });
          });
    }
  }
  while (ends->running > 0 && !ends->failure)
    co_await ends->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ends->failure) std::rethrow_exception(ends->failure);
}

// What one relay's loop carries from one poll to the next.
struct Poller::LoopState {
  LoopState(const PollerConfig& config, const std::string& fqdn,
            std::uint64_t seed)
      : fqdn(fqdn),
        backoff(config.retry_initial, config.retry_max, seed),
        stopping(config.retry_initial, config.retry_initial, seed + 1) {}

  const std::string& fqdn;  // polled for; the Poller's
  // Whether the latest poll reached the relay.
  bool connected = false;
  Backoff backoff;
  // A stopping relay is polled again after a short wait that does not grow;
  // jittered, so that its clients do not return all at once. Only a few
  // times in a row: a relay that keeps saying so is treated as failing.
  Backoff stopping;
  int stopping_polls = 0;
  // Set from the first failed poll until a poll succeeds: an outage is
  // logged once, its retries only at debug level.
  bool failing = false;
  RepeatFilter repeats;

  // The relay answered as it should: logs the recovery from an outage and
  // starts the backoff over.
  void Recover(const platform::log::Logger& logger, const std::string& relay) {
    if (backoff.failures() > 0) {
      logger.Info({"msg", "Polling recovered", "relay", relay, "failures",
                   backoff.failures()});
    }
    backoff.Reset();
    failing = false;
    stopping_polls = 0;
  }
};

void Poller::markConnected(Relay& relay, LoopState& state, bool connected) {
  if (state.connected == connected) return;
  state.connected = connected;
  std::lock_guard lock(relay.connected_mu);
  relay.unconnected += connected ? -1 : 1;
  relay.connected.Set(relay.unconnected == 0 ? 1 : 0);
}

asio::awaitable<void> Poller::pollLoop(Relay& relay, const std::string& fqdn,
                                       std::uint64_t seed) {
  LoopState state(config_, fqdn, seed);
  while (!stopped_.load()) {
    // The one handler of this task: whatever escapes a poll is logged, and
    // the loop goes on after a backoff.
    bool failed = false;
    try {
      co_await pollOnce(relay, state);
    } catch (const std::exception& e) {
      logger_.Error(
          {"msg", "Poll loop failed:", "relay", relay.name, "err", e.what()});
      failed = true;
    }
    if (failed) co_await sleep(state.backoff.Next());
  }
}

asio::awaitable<void> Poller::pollOnce(Relay& relay, LoopState& state) {
  // Taken scrapes wait for a slot; past twice the slots none are taken, and
  // new ones wait in the relay.
  while (relay.tasks.load() >= 2 * config_.max_in_flight && !stopped_.load())
    co_await sleep(kInFlightRecheck);
  if (stopped_.load()) co_return;
  std::chrono::steady_clock::time_point sent{};
  auto reply = co_await relay.client.Poll(
      state.fqdn, &sent, [&] { markConnected(relay, state, true); });
  const auto now = std::chrono::steady_clock::now();
  // The relay took the poll and held it: whatever ends it, the relay was
  // there, and the next failure starts the backoff over.
  if (sent != std::chrono::steady_clock::time_point{} &&
      now - sent >= config_.poll_held) {
    state.Recover(logger_, relay.name);
  }
  // Logs a line of the loop's own unless it only repeats the one before.
  auto note = [&](platform::log::Level level, std::string_view msg,
                  const std::string& err, Duration wait) {
    int skipped = 0;
    if (!state.repeats.Allow(std::string(msg) + '\n' + err, now, skipped))
      return;
    const std::string retry = waitText(wait);
    if (skipped > 0) {
      logger_.Log(level,
                  {"msg", msg, "relay", relay.name, "err", err, "retry_in",
                   retry, "repeated", skipped},
                  std::source_location::current());
    } else {
      logger_.Log(
          level,
          {"msg", msg, "relay", relay.name, "err", err, "retry_in", retry},
          std::source_location::current());
    }
  };

  if (reply && !*reply && ++state.stopping_polls > kStoppingPolls) {
    reply = platform::Error{"relay is still stopping after " +
                            std::to_string(kStoppingPolls) + " polls"};
  }
  if (!reply) {
    metrics_.CountPoll(PollOutcome::kError);
    markConnected(relay, state, false);
    const Duration wait = state.backoff.Next();
    logger_.Log(state.failing ? platform::log::Level::kDebug
                              : platform::log::Level::kError,
                {"msg", "Error polling:", "relay", relay.name, "err",
                 reply.error().message, "retry_in", waitText(wait)},
                std::source_location::current());
    state.failing = true;
    co_await sleep(wait);
    co_return;
  }
  if (!*reply) {
    metrics_.CountPoll(PollOutcome::kStopping);
    const Duration wait = state.stopping.Next();
    logger_.Info({"msg", "Relay is stopping; polling again", "relay",
                  relay.name, "retry_in", waitText(wait)});
    co_await sleep(wait);
    co_return;
  }
  std::string id_seen;
  auto request = ParseScrapeRequest(**reply, &id_seen);
  if (!request) {
    metrics_.CountPoll(PollOutcome::kMalformed);
    // A short wait first, so that a relay that keeps sending garbage is
    // not polled in a tight loop.
    const Duration wait = state.backoff.Next();
    note(platform::log::Level::kError,
         "Malformed poll reply:", request.error().message, wait);
    // With its ID read, the scrape can still be told why it failed.
    if (!id_seen.empty()) {
      ScrapeRequest answer;
      answer.id = id_seen;
      startTask(relay, std::move(answer), std::nullopt,
                Refusal{400, request.error().message});
    }
    co_await sleep(wait);
    co_return;
  }
  metrics_.CountPoll(PollOutcome::kScrape);
  auto checked = CheckScrape(*request, state.fqdn);
  if (auto* refusal = std::get_if<Refusal>(&checked)) {
    // Refused scrapes count as failures: a relay that sends nothing else is
    // not polled in a tight loop.
    const Duration wait = state.backoff.Next();
    note(platform::log::Level::kError, "Refused scrape:", refusal->text, wait);
    startTask(relay, std::move(*request), std::nullopt, std::move(*refusal));
    co_await sleep(wait);
    co_return;
  }
  state.Recover(logger_, relay.name);
  auto& target = std::get<protocol::ScrapeTarget>(checked);
  // Outside what the operator allows: answered, not performed. Not a fault of
  // the relay's, so no backoff: the other scrapes go on as before.
  if (auto refusal = CheckPolicy(config_.policy, *request, target)) {
    int skipped = 0;
    if (state.repeats.Allow(refusal->text, now, skipped)) {
      logger_.Log(platform::log::Level::kWarn,
                  {"msg", "Refused scrape:", "relay", relay.name, "scrape_id",
                   request->id, "err", refusal->text},
                  std::source_location::current());
    }
    startTask(relay, std::move(*request), std::nullopt, std::move(*refusal));
    co_return;
  }
  startTask(relay, std::move(*request), std::move(target), Refusal{});
}

void Poller::startTask(Relay& relay, ScrapeRequest request,
                       std::optional<protocol::ScrapeTarget> target,
                       Refusal refusal) {
  ++relay.tasks;
  // The scrape's time runs from here: a wait for a slot counts.
  const Deadline received = std::chrono::steady_clock::now();
  asio::co_spawn(asio::make_strand(executor_),
                 handleScrape(relay, std::move(request), std::move(target),
                              std::move(refusal), received),
                 [](std::exception_ptr) {});
}

asio::awaitable<void> Poller::handleScrape(
    Relay& relay, ScrapeRequest request,
    std::optional<protocol::ScrapeTarget> target, Refusal refusal,
    Deadline received) {
  // Counted down at the end, never from a destructor: a frame destroyed at
  // shutdown may outlive the Poller.
  bool holding = false;
  try {
    const Duration timeout = protocol::ScrapeTimeout(
        request.timeout_header,
        {.fallback = config_.default_timeout, .max = config_.max_timeout});
    const std::string timeout_text = request.timeout_header.empty()
                                         ? seconds(timeout)
                                         : request.timeout_header;
    const Duration push_timeout =
        std::max(timeout, Duration::zero()) + kPushSlack;
    if (!target) {
      metrics_.CountScrape(ScrapeOutcome::kRefused, since(received));
      co_await pushError(relay, request, refusal.status,
                         std::move(refusal.text), timeout_text, push_timeout);
      --relay.tasks;
      co_return;
    }
    logger_.Info(
        {"msg", "Scraping", "scrape_id", request.id, "url", request.url});
    const Deadline deadline =
        received +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::max(timeout, Duration::zero()));
    // A slot, unless the scrape's time runs out first: then it is answered
    // at once rather than performed for a Prometheus that gave up.
    for (;;) {
      int busy = relay.busy.load();
      if (busy < config_.max_in_flight &&
          relay.busy.compare_exchange_weak(busy, busy + 1)) {
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        const std::string err = "no free slot before the scrape's timeout: " +
                                std::to_string(config_.max_in_flight) +
                                " scrapes in flight (--scrape.slots)";
        logger_.Error({"msg", "Error scraping:", "scrape_id", request.id, "url",
                       request.url, "err", err});
        metrics_.CountScrape(ScrapeOutcome::kTimeout, since(received));
        co_await pushError(
            relay, request, 503,
            "Error scraping " + platform::text::Quote(request.url) + ": " + err,
            timeout_text, push_timeout);
        --relay.tasks;
        co_return;
      }
      co_await sleep(std::min<Duration>(kInFlightRecheck, deadline - now));
    }
    holding = true;
    co_await scrapeAndPush(relay, request, *target, received, deadline,
                           timeout_text, push_timeout);
  } catch (const std::exception& e) {
    logger_.Error({"msg", "Scrape task failed:", "scrape_id", request.id, "err",
                   e.what()});
  }
  if (holding) --relay.busy;
  --relay.tasks;
}

namespace {

// A page pushed piece by piece as the target sends it, each piece a chunk
// of the push request. The message inside keeps the target's length when
// the target stated one; otherwise its body is chunked as well. When the
// target breaks off, or a page of unknown length outgrows the push, the push
// request still ends properly but the message inside does not (its length
// unmet, or its last chunk missing), so the relay sees a message cut short,
// never a whole-looking page.
class PageStream : public BodySource {
 public:
  // `page` holds the body read so far; `budget` is what the push may carry
  // after the message's head; `length` is the target's, if stated.
  PageStream(TargetResponse& response, std::string& page, std::uint64_t budget,
             std::optional<std::uint64_t> length, std::string too_large)
      : response_(response),
        page_(page),
        budget_(budget),
        chunked_(!length),
        too_large_(std::move(too_large)) {}

  // Why the page was cut short, or empty.
  const std::string& failure() const { return failure_; }

  asio::awaitable<std::span<const asio::const_buffer>> Next() override {
    if (finished_) co_return std::span<const asio::const_buffer>();
    if (!first_) page_.clear();
    first_ = false;
    while (page_.empty() && !response_.done()) {
      if (auto err = co_await response_.Read(page_, kReadSize)) {
        failure_ = err->message;
        co_return last();
      }
    }
    if (page_.empty()) {
      finished_ = true;
      // The message's last chunk inside the request's, then the request's.
      static constexpr std::string_view kEnd = "5\r\n0\r\n\r\n\r\n0\r\n\r\n";
      const std::string_view end = chunked_ ? kEnd : kEnd.substr(10);
      pieces_[0] = asio::buffer(end.data(), end.size());
      co_return std::span(pieces_.data(), 1);
    }
    char inner[24] = "";
    int m = 0;
    if (chunked_)
      m = std::snprintf(inner, sizeof inner, "%zx\r\n", page_.size());
    const std::size_t framed =
        static_cast<std::size_t>(m) + page_.size() + (chunked_ ? 2 : 0);
    // Room for the message's last chunk must stay.
    if (used_ + framed + (chunked_ ? 5 : 0) > budget_) {
      failure_ = too_large_;
      co_return last();
    }
    used_ += framed;
    const int o =
        std::snprintf(prefix_, sizeof prefix_, "%zx\r\n%s", framed, inner);
    pieces_[0] = asio::buffer(prefix_, static_cast<std::size_t>(o));
    pieces_[1] = asio::buffer(page_);
    pieces_[2] =
        chunked_ ? asio::buffer("\r\n\r\n", 4) : asio::buffer("\r\n", 2);
    co_return std::span(pieces_.data(), 3);
  }

 private:
  // The request's last chunk alone: the message inside stays unfinished.
  std::span<const asio::const_buffer> last() {
    finished_ = true;
    pieces_[0] = asio::buffer("0\r\n\r\n", 5);
    return std::span(pieces_.data(), 1);
  }

  TargetResponse& response_;
  std::string& page_;
  const std::uint64_t budget_;
  const bool chunked_;
  const std::string too_large_;
  std::uint64_t used_ = 0;
  bool first_ = true;
  bool finished_ = false;
  std::string failure_;
  char prefix_[48];
  std::array<asio::const_buffer, 3> pieces_;
};

}  // namespace

asio::awaitable<void> Poller::scrapeAndPush(
    Relay& relay, const ScrapeRequest& request,
    const protocol::ScrapeTarget& target, Deadline received, Deadline deadline,
    const std::string& timeout_text, Duration push_timeout) {
  const std::string url_text = platform::text::Quote(request.url);
  // A failure once the scrape's time is up is its timeout, whatever failed.
  auto failure = [&] {
    return std::chrono::steady_clock::now() >= deadline
               ? ScrapeOutcome::kTimeout
               : ScrapeOutcome::kTargetError;
  };
  auto failed = [&](const std::string& err) {
    metrics_.CountScrape(failure(), since(received));
    logger_.Error({"msg", "Error scraping:", "scrape_id", request.id, "url",
                   request.url, "err", err});
    return pushError(relay, request, 502,
                     "Error scraping " + url_text + ": " + err, timeout_text,
                     push_timeout);
  };
  auto opened =
      co_await TargetResponse::Open(targets_, request, target, deadline);
  if (!opened) {
    co_await failed(opened.error().message);
    co_return;
  }
  TargetResponse& response = **opened;
  const std::string too_large = TooLargeText(config_.max_body);
  auto tooLarge = [&] { return failed(too_large); };
  // A page that says it will not fit is not read at all.
  if (const auto length = response.content_length();
      length && !response.done()) {
    const std::size_t head =
        FormatPushHead(response.head(), request.id, timeout_text, *length)
            .size();
    if (*length > config_.max_body || head > config_.max_body - *length) {
      co_await tooLarge();
      co_return;
    }
  }
  // A page that comes whole within this goes in one push of known length
  // (which may go again if a kept connection fails it); a larger one streams.
  std::string page;
  while (!response.done() && page.size() < kWholePush) {
    if (auto err = co_await response.Read(page, kWholePush - page.size())) {
      co_await failed(err->message);
      co_return;
    }
  }
  const unsigned status = response.head().result_int();
  if (response.done()) {
    response.Keep();
    const std::string head =
        FormatPushHead(response.head(), request.id, timeout_text, page.size());
    if (head.size() + page.size() > config_.max_body) {
      co_await tooLarge();
      co_return;
    }
    metrics_.CountScrape(ScrapeOutcome::kOk, since(received));
    const auto started = std::chrono::steady_clock::now();
    auto err = co_await relay.client.Push(head, page, push_timeout);
    logPushed(relay, request, status, err, started);
    co_return;
  }
  const auto length = response.content_length();
  const std::string head =
      FormatPushHead(response.head(), request.id, timeout_text, length);
  if (head.size() + 5 > config_.max_body) {
    co_await tooLarge();
    co_return;
  }
  PageStream stream(response, page, config_.max_body - head.size(), length,
                    too_large);
  const auto started = std::chrono::steady_clock::now();
  auto err = co_await relay.client.PushStreamed(head, stream, push_timeout);
  response.Keep();
  metrics_.CountScrape(
      stream.failure().empty() ? ScrapeOutcome::kOk : failure(),
      since(received));
  if (!stream.failure().empty()) {
    logger_.Error({"msg", "Error scraping:", "scrape_id", request.id, "url",
                   request.url, "err", stream.failure()});
  }
  logPushed(relay, request, status, err, started);
}

asio::awaitable<void> Poller::pushError(Relay& relay,
                                        const ScrapeRequest& request,
                                        unsigned status, std::string text,
                                        const std::string& timeout_text,
                                        Duration push_timeout) {
  const StringResponse response = ErrorResponse(static_cast<int>(status), text);
  const std::string head = FormatPushHead(response, request.id, timeout_text);
  // To the relay that handed out the scrape: only it has the scrape waiting.
  const auto started = std::chrono::steady_clock::now();
  auto err = co_await relay.client.Push(head, response.body(), push_timeout);
  logPushed(relay, request, status, err, started);
}

void Poller::logPushed(Relay& relay, const ScrapeRequest& request,
                       unsigned status,
                       const std::optional<platform::Error>& err,
                       std::chrono::steady_clock::time_point started) {
  metrics_.CountPush(!err, since(started));
  if (err) {
    logger_.Error({"msg", "Error pushing:", "relay", relay.name, "scrape_id",
                   request.id, "err", err->message});
  } else {
    logger_.Info({"msg", "Pushed", "scrape_id", request.id, "status", status});
  }
}

}  // namespace tolvaren::client
