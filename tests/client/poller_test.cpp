#include "client/poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/parser.hpp>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "tests/client/test_server.h"
#include "tests/testing/run_until.h"

namespace tolvaren::client {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testing::Answer;
using ::testing::HasSubstr;
using testing::TestServer;
using tolvaren::testing::Eventually;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

StringResponse reply(unsigned status, std::string body) {
  StringResponse r(static_cast<http::status>(status), 11);
  r.body() = std::move(body);
  return r;
}

/// The relay's side of the wire protocol, scripted: each poll gets the next
/// queued answer (waiting while there is none); each push is recorded and
/// gets the next queued push answer, or 200.
class FakeRelay {
 public:
  explicit FakeRelay(std::string prefix = "", bool discard_pushes = false)
      : prefix_(std::move(prefix)),
        server_(
            [this](StringRequest r, int connection) {
              return handle(std::move(r), connection);
            },
            discard_pushes) {}

  void Queue(unsigned status, std::string body) {
    Queue(reply(status, std::move(body)));
  }
  void Queue(Answer answer) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(answer));
  }
  // The `n`th poll (from 1) is held this long before it gets its answer.
  void HoldPoll(std::size_t n, std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    holds_[n] = d;
  }
  // From now on every answer closes its connection.
  void CloseEveryConnection() { close_all_ = true; }
  // While held, pushes are recorded but not answered.
  void HoldPushes(bool hold) { hold_pushes_ = hold; }
  void QueuePushAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    push_replies_.push_back(std::move(answer));
  }
  std::string url() const { return server_.url() + prefix_; }
  const TestServer& server() const { return server_; }
  std::size_t PushCount() {
    std::lock_guard lock(mu_);
    return pushes_.size();
  }
  std::vector<StringRequest> Pushes() {
    std::lock_guard lock(mu_);
    return pushes_;
  }
  std::vector<StringRequest> Polls() {
    std::lock_guard lock(mu_);
    return polls_;
  }
  // The connection that carried each poll, in order.
  std::vector<int> PollConnections() {
    std::lock_guard lock(mu_);
    return poll_connections_;
  }

 private:
  asio::awaitable<Answer> handle(StringRequest request, int connection) {
    Answer answer = co_await answerFor(std::move(request), connection);
    if (close_all_) answer.response.keep_alive(false);
    co_return answer;
  }

  asio::awaitable<Answer> answerFor(StringRequest request, int connection) {
    if (request.target() == prefix_ + "/push") {
      {
        std::lock_guard lock(mu_);
        pushes_.push_back(std::move(request));
      }
      while (hold_pushes_) co_await pause(10ms);
      std::lock_guard lock(mu_);
      if (push_replies_.empty()) co_return reply(200, "");
      Answer a = std::move(push_replies_.front());
      push_replies_.pop_front();
      co_return a;
    }
    if (request.target() != prefix_ + "/poll")
      co_return reply(404, "404 page not found\n");
    std::chrono::milliseconds hold{0};
    {
      std::lock_guard lock(mu_);
      polls_.push_back(request);
      poll_connections_.push_back(connection);
      if (auto it = holds_.find(polls_.size()); it != holds_.end())
        hold = it->second;
    }
    if (hold.count() > 0) co_await pause(hold);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!replies_.empty()) {
          Answer a = std::move(replies_.front());
          replies_.pop_front();
          co_return a;
        }
      }
      co_await pause(10ms);
    }
  }

  std::string prefix_;
  std::atomic<bool> close_all_{false};
  std::atomic<bool> hold_pushes_{false};
  std::mutex mu_;
  std::deque<Answer> replies_;
  std::map<std::size_t, std::chrono::milliseconds> holds_;
  std::deque<Answer> push_replies_;
  std::vector<StringRequest> pushes_;
  std::vector<StringRequest> polls_;
  std::vector<int> poll_connections_;
  TestServer server_;
};

/// The scraped host: "/slow" answers after three seconds, "/close" with
/// "Connection: close", a path given to Serve with those bytes, anything
/// else at once with a small page. Queued actions apply to the next
/// requests, in order.
class FakeTarget {
 public:
  void Serve(std::string path, Answer answer) {
    std::lock_guard lock(mu_);
    raw_.emplace(std::move(path), std::move(answer));
  }
  FakeTarget()
      : server_([this](StringRequest r, int connection) {
          return handle(std::move(r), connection);
        }) {}

  std::string host() const {
    return "127.0.0.1:" + std::to_string(server_.port());
  }
  const TestServer& server() const { return server_; }
  void QueueAction(Answer::Then then) {
    std::lock_guard lock(mu_);
    actions_.push_back(then);
  }
  std::vector<StringRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<int> Connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  asio::awaitable<Answer> handle(StringRequest request, int connection) {
    Answer::Then then = Answer::Then::kReply;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      connections_.push_back(connection);
      if (!actions_.empty()) {
        then = actions_.front();
        actions_.pop_front();
      }
    }
    {
      std::lock_guard lock(mu_);
      auto it = raw_.find(std::string(request.target()));
      if (it != raw_.end()) co_return it->second;
    }
    if (request.target() == "/slow") co_await pause(3000ms);
    StringResponse r = reply(200, "up 1\n");
    r.set(http::field::content_type, "text/plain; version=0.0.4");
    if (request.target() == "/close") r.keep_alive(false);
    co_return Answer(std::move(r), then);
  }

  std::mutex mu_;
  std::map<std::string, Answer> raw_;
  std::deque<Answer::Then> actions_;
  std::vector<StringRequest> requests_;
  std::vector<int> connections_;
  TestServer server_;
};

std::string scrapeRequest(std::string_view method, std::string_view url,
                          std::string_view id, std::string_view timeout,
                          std::string_view body = "") {
  std::string m =
      std::string(method) + " " + std::string(url) + " HTTP/1.1\r\n";
  m += "Host: " + std::string(url.substr(7, url.find('/', 7) - 7)) + "\r\n";
  m += "Accept: text/plain\r\nX-Custom: a\r\nX-Custom: b\r\n";
  m += "Id: " + std::string(id) + "\r\n";
  m += "X-Prometheus-Scrape-Timeout-Seconds: " + std::string(timeout) + "\r\n";
  if (!body.empty())
    m += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return m + "\r\n" + std::string(body);
}

// The response message that a push carries.
StringResponse pushed(const StringRequest& push) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(asio::buffer(push.body()), ec);
  EXPECT_FALSE(ec) << ec.message() << " in " << push.body();
  EXPECT_TRUE(parser.is_done()) << push.body();
  return parser.release();
}

bool unfinished(const StringRequest& push);

std::optional<StringResponse> pushFor(FakeRelay& relay, std::string_view id) {
  for (const auto& p : relay.Pushes()) {
    if (unfinished(p)) continue;
    auto r = pushed(p);
    if (r["Id"] == id) return r;
  }
  return std::nullopt;
}

// The wait a log line names in its retry_in key, in milliseconds.
double retryMs(const std::string& line) {
  const std::size_t at = line.find("retry_in=");
  if (at == std::string::npos) return -1;
  std::size_t end = 0;
  const double n = std::stod(line.substr(at + 9), &end);
  return line.compare(at + 9 + end, 2, "ms") == 0 ? n : n * 1000;
}

// Whether a pushed message is cut short: a response parser still wants more
// of it at its end.
bool unfinished(const StringRequest& push) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  parser.put(asio::buffer(push.body()), ec);
  return !parser.is_done() && (!ec || ec == http::error::need_more);
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// The process's memory in use now, in KiB: under AddressSanitizer its live
// heap (its resident size also holds every freed block it keeps back to
// catch use after free), else its resident size.
long memoryKiB() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
#endif
}

class PollerTest : public ::testing::Test {
 protected:
  void Start(const std::string& relay_url, std::string fqdn = "127.0.0.1") {
    Start(std::vector<std::string>{relay_url}, std::move(fqdn));
  }
  void Start(const std::vector<std::string>& relay_urls,
             std::string fqdn = "127.0.0.1") {
    PollerConfig config;
    config.fqdns = {std::move(fqdn)};
    config.policy = policy_;
    // Some scrapes here are POSTs, to see a body forwarded.
    config.policy.methods.push_back("POST");
    config.metrics = metrics_;
    for (const auto& url : relay_urls) {
      auto relay = ParseRelayUrl(url);
      ASSERT_TRUE(relay.ok()) << url;
      config.relays.push_back(*relay);
    }
    config.retry_initial = 20ms;
    config.retry_max = 100ms;
    config.max_in_flight = max_in_flight_;
    config.max_body = max_body_;
    config.poll_held = 300ms;
    poller_ = std::make_unique<Poller>(ioc_.get_executor(), config, logger_);
    asio::co_spawn(
        asio::make_strand(ioc_), poller_->Run(),
        [](std::exception_ptr e) { EXPECT_FALSE(e) << "the poll loop threw"; });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  void TearDown() override {
    if (poller_) poller_->Stop();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    poller_.reset();
  }

  // Queues each scrape request once the client has finished pushing the one
  // before it, so that connections are taken and given back in a known
  // order.
  void ScrapeInTurn(FakeRelay& relay,
                    const std::vector<std::string>& requests) {
    auto finished = [&] {
      return Logged("Pushed").size() + Logged("Error pushing:").size();
    };
    for (const auto& r : requests) {
      std::size_t before = finished();
      relay.Queue(200, r);
      ASSERT_TRUE(Eventually([&] { return finished() > before; }));
    }
  }

  // Log lines with this message at this level.
  std::vector<std::string> LoggedAt(std::string_view level,
                                    std::string_view msg) {
    std::vector<std::string> found;
    for (auto& l : Logged(msg)) {
      if (l.find("level=" + std::string(level) + " ") != std::string::npos)
        found.push_back(std::move(l));
    }
    return found;
  }

  // Log lines with this message, at any level.
  std::vector<std::string> Logged(std::string_view msg) {
    std::string key =
        "msg=" + std::string(msg.find(' ') == std::string_view::npos
                                 ? std::string(msg)
                                 : "\"" + std::string(msg) + "\"");
    std::lock_guard lock(log_mu_);
    std::vector<std::string> found;
    for (const auto& l : lines_) {
      if (l.find(" " + key + " ") != std::string::npos ||
          l.ends_with(" " + key + "\n")) {
        found.push_back(l);
      }
    }
    return found;
  }

  std::mutex log_mu_;
  std::vector<std::string> lines_;
  platform::log::Logger logger_{platform::log::Format::kLogfmt,
                                platform::log::Level::kDebug,
                                [this](std::string_view line) {
                                  std::lock_guard lock(log_mu_);
                                  lines_.emplace_back(line);
                                }};
  int max_in_flight_ = 64;
  std::uint64_t max_body_ = 64 * 1024 * 1024;
  ScrapePolicy policy_;
  Metrics* metrics_ = nullptr;
  asio::io_context ioc_;
  std::unique_ptr<Poller> poller_;
  std::vector<std::thread> threads_;
};

TEST_F(PollerTest, ScrapesAsAskedAndPushesTheWholeResponse) {
  FakeRelay relay("/relay");
  FakeTarget target;
  std::string url = "http://" + target.host() + "/metrics?x=1";
  relay.Queue(200, scrapeRequest("POST", url, "id-1", "5", "q=1"));
  Start(relay.url());

  ASSERT_TRUE(Eventually([&] { return relay.PushCount() == 1; }));
  // The next poll may go out after the push: the loop and the scrape run
  // side by side.
  ASSERT_TRUE(Eventually([&] { return relay.Polls().size() >= 2; }))
      << "polls again after taking a scrape";
  auto polls = relay.Polls();
  EXPECT_EQ(polls[0].method(), http::verb::post);
  EXPECT_EQ(polls[0].body(), "127.0.0.1");

  auto seen = target.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method(), http::verb::post);
  EXPECT_EQ(seen[0].target(), "/metrics?x=1");
  EXPECT_EQ(seen[0]["Host"], target.host());
  EXPECT_EQ(seen[0].count("Id"), 0u);
  EXPECT_EQ(seen[0].count("X-Custom"), 2u);
  EXPECT_EQ(seen[0].body(), "q=1");

  auto push = relay.Pushes()[0];
  EXPECT_EQ(push.method(), http::verb::post);
  auto r = pushed(push);
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(r["Id"], "id-1");
  EXPECT_EQ(r["X-Prometheus-Scrape-Timeout-Seconds"], "5");
  EXPECT_EQ(r["Content-Type"], "text/plain; version=0.0.4");
  EXPECT_EQ(r.body(), "up 1\n");
  EXPECT_EQ(Logged("Scraping").size(), 1u);
  // Logged once the relay has answered the push.
  EXPECT_TRUE(Eventually([&] { return Logged("Pushed").size() == 1; }));
}

// The value of the series of `family` with label outcome=`outcome`.
double counted(Metrics& metrics, std::string_view family,
               std::string_view outcome) {
  for (const auto& f : metrics.registry().Collect()) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      for (const auto& l : m.label) {
        if (l.name == "outcome" && l.value == outcome) return m.counter.value;
      }
    }
  }
  return -1;
}

TEST_F(PollerTest, FailedOrRefusedScrapesArePushedAsErrorsAndCounted) {
  FakeRelay relay;
  FakeTarget target;
  // A port that nothing listens on: bind one, then let it go.
  std::string closed;
  std::uint16_t closed_port = 0;
  {
    asio::io_context tmp;
    asio::ip::tcp::acceptor a(tmp, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
    closed = "127.0.0.1:" + std::to_string(closed_port);
  }
  const std::uint16_t target_port = static_cast<std::uint16_t>(
      std::stoi(target.host().substr(target.host().rfind(':') + 1)));
  policy_.allow = {
      {target_port, "/slow"}, {target_port, "/metrics"}, {closed_port, ""}};
  Metrics metrics({relay.url()});
  metrics_ = &metrics;
  struct Case {
    std::string id, url, timeout;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {"other-host", "http://10.1.2.3:9100/metrics", "5", 403,
       "is not this client's FQDN"},
      {"metadata", "http://169.254.169.254/latest/meta-data", "5", 403,
       "refusing to scrape"},
      {"down", "http://" + closed + "/metrics", "5", 502, "connect"},
      {"too-slow", "http://" + target.host() + "/slow", "0.5", 502,
       "timed out"},
      {"not-allowed", "http://" + target.host() + "/admin", "5", 403,
       "port " + std::to_string(target_port) +
           " and path \"/admin\" are not allowed by --scrape.allow"},
      {"fine", "http://" + target.host() + "/metrics", "5", 200, ""},
  };
  for (const auto& c : cases)
    relay.Queue(200, scrapeRequest("GET", c.url, c.id, c.timeout));
  Start(relay.url());

  ASSERT_TRUE(
      Eventually([&] { return relay.PushCount() == std::size(cases); }));
  for (const auto& c : cases) {
    auto r = pushFor(relay, c.id);
    ASSERT_TRUE(r) << c.id;
    EXPECT_EQ(r->result_int(), c.status) << c.id;
    EXPECT_EQ((*r)["X-Prometheus-Scrape-Timeout-Seconds"], c.timeout) << c.id;
    if (c.status == 200) continue;
    EXPECT_THAT(r->body(), HasSubstr(c.text)) << c.id;
    EXPECT_THAT(r->body(), HasSubstr(c.url)) << c.id;
  }
  // Refused requests never leave the client.
  for (const auto& seen : target.Requests())
    EXPECT_THAT(seen.target(), ::testing::AnyOf("/slow", "/metrics"));
  EXPECT_EQ(Logged("Refused scrape:").size(), 3u);
  // Outside the allow-list is the operator's word, not the relay's fault.
  EXPECT_EQ(LoggedAt("warn", "Refused scrape:").size(), 1u);
  EXPECT_EQ(Logged("Error scraping:").size(), 2u);

  const std::string scrapes = "tolvaren_client_scrapes_total";
  EXPECT_EQ(counted(metrics, scrapes, "ok"), 1);
  EXPECT_EQ(counted(metrics, scrapes, "refused"), 3);
  EXPECT_EQ(counted(metrics, scrapes, "target_error"), 1);
  EXPECT_EQ(counted(metrics, scrapes, "timeout"), 1);
  EXPECT_EQ(counted(metrics, "tolvaren_client_pushes_total", "ok"), 6);
  EXPECT_EQ(counted(metrics, "tolvaren_client_polls_total", "scrape"), 6);
  EXPECT_EQ(metrics.relay_connected(0).Value(), 1);
}

TEST_F(PollerTest, SlowScrapeDoesNotHoldUpTheNext) {
  FakeRelay relay;
  FakeTarget target;
  relay.Queue(200, scrapeRequest("GET", "http://" + target.host() + "/slow",
                                 "slow", "10"));
  relay.Queue(200, scrapeRequest("GET", "http://" + target.host() + "/fast",
                                 "fast", "10"));
  Start(relay.url());

  ASSERT_TRUE(Eventually([&] { return relay.PushCount() >= 1; }));
  EXPECT_TRUE(pushFor(relay, "fast")) << "the fast scrape is pushed first";
  ASSERT_TRUE(Eventually([&] { return relay.PushCount() == 2; }));
  auto slow = pushFor(relay, "slow");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->result_int(), 200u);
}

TEST_F(PollerTest, RetriesAFailingRelayWithBackoffAndRecovers) {
  FakeRelay relay;
  FakeTarget target;
  for (int i = 0; i < 3; ++i) relay.Queue(502, "relay is busy\n");
  relay.Queue(408, "Error WaitForScrapeInstruction: request is expired\n");
  relay.Queue(200, scrapeRequest("GET", "http://" + target.host() + "/metrics",
                                 "after", "5"));
  Start(relay.url());

  ASSERT_TRUE(Eventually([&] { return relay.PushCount() == 1; }));
  auto errors = Logged("Error polling:");
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_THAT(errors[0],
              HasSubstr("err=\"relay answered 502: relay is busy\""));
  EXPECT_THAT(errors[3], HasSubstr("request is expired"));
  // Ceilings of 20, 40, 80 and 100 ms (the most), each wait drawn from its
  // upper half: the waits grow, and stay within the most.
  EXPECT_LE(retryMs(errors[0]), 20);
  EXPECT_GE(retryMs(errors[2]), 40);
  EXPECT_GE(retryMs(errors[3]), 50);
  EXPECT_LE(retryMs(errors[3]), 100);
  // The outage at error level once, naming the relay; its retries at debug.
  auto first = LoggedAt("error", "Error polling:");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_THAT(first[0], HasSubstr("relay=" + relay.url()));
  EXPECT_EQ(LoggedAt("debug", "Error polling:").size(), 3u);
  auto recovered = Logged("Polling recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_THAT(recovered[0], HasSubstr("relay=" + relay.url()));
  EXPECT_THAT(recovered[0], HasSubstr("failures=4"));
}

// Only a 503 that says the relay is stopping (or names a retry time) is
// polled again soon, and only a few times in a row; any other 503 (a load
// balancer's, the relay's own overload) is an error with the usual backoff.
TEST_F(PollerTest, Only503sOfAStoppingRelayArePolledAgainSoon) {
  FakeRelay relay;
  FakeTarget target;
  StringResponse retry_after = reply(503, "busy\n");
  retry_after.set(http::field::retry_after, "1");
  relay.Queue(503,
              "503 Service Unavailable: too many request bodies in flight");
  relay.Queue(retry_after);
  for (int i = 0; i < 3; ++i)
    relay.Queue(503, "Error WaitForScrapeInstruction: relay is stopping\n");
  relay.Queue(200, scrapeRequest("GET", "http://" + target.host() + "/metrics",
                                 "after", "5"));
  Start(relay.url());

  ASSERT_TRUE(Eventually([&] { return relay.PushCount() == 1; }));
  auto errors = Logged("Error polling:");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], HasSubstr("relay answered 503: 503 Service "
                                   "Unavailable: too many request bodies"));
  // The fourth "stopping" in a row is a failure like any other.
  EXPECT_THAT(errors[1], HasSubstr("relay is still stopping after 3 polls"));
  // Each poll of a stopping relay comes after the initial wait at most: soon,
  // and not sooner each time.
  const auto stopping = Logged("Relay is stopping; polling again");
  ASSERT_EQ(stopping.size(), 3u);
  for (const auto& line : stopping) {
    EXPECT_GE(retryMs(line), 10) << line;
    EXPECT_LE(retryMs(line), 20) << line;
  }
}

TEST_F(PollerTest, UnreachableRelayIsRetried) {
  std::string closed;
  {
    asio::io_context tmp;
    asio::ip::tcp::acceptor a(tmp, {asio::ip::make_address("127.0.0.1"), 0});
    closed = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  Start(closed);
  ASSERT_TRUE(Eventually([&] { return Logged("Error polling:").size() >= 3; }));
  EXPECT_THAT(Logged("Error polling:")[0], HasSubstr("connect"));
}

TEST_F(PollerTest, PollsEveryRelayAndPushesToTheOneThatAsked) {
  FakeRelay a, b("/b");
  FakeTarget target;
  const std::string url = "http://" + target.host() + "/metrics";
  a.Queue(200, scrapeRequest("GET", url, "from-a", "5"));
  b.Queue(200, scrapeRequest("GET", url, "from-b", "5"));
  Start({a.url(), b.url()});

  ASSERT_TRUE(
      Eventually([&] { return a.PushCount() == 1 && b.PushCount() == 1; }));
  EXPECT_TRUE(pushFor(a, "from-a"));
  EXPECT_TRUE(pushFor(b, "from-b"));
  // Each relay polled again after its scrape, under the client's FQDN.
  ASSERT_TRUE(Eventually(
      [&] { return a.Polls().size() >= 2 && b.Polls().size() >= 2; }));
  EXPECT_EQ(b.Polls()[1].body(), "127.0.0.1");
  EXPECT_EQ(a.PushCount(), 1u);
  EXPECT_EQ(b.PushCount(), 1u);
}

TEST_F(PollerTest, RelaysDownOrSilentHoldUpNoOther) {
  FakeRelay silent;  // takes polls and never answers
  FakeRelay working;
  FakeTarget target;
  std::string refusing;  // nothing listens; a password in its URL
  {
    asio::io_context tmp;
    asio::ip::tcp::acceptor a(tmp, {asio::ip::make_address("127.0.0.1"), 0});
    refusing = "http://u:secret@127.0.0.1:" +
               std::to_string(a.local_endpoint().port()) + "/";
  }
  Start({refusing, silent.url(), working.url()});
  const std::string masked = "relay=http://u:xxxxx@127.0.0.1:";

  ASSERT_TRUE(Eventually([&] { return Logged("Error polling:").size() >= 4; }));
  const std::string url = "http://" + target.host() + "/metrics";
  ScrapeInTurn(working, {scrapeRequest("GET", url, "a", "5"),
                         scrapeRequest("GET", url, "b", "5")});
  EXPECT_TRUE(pushFor(working, "a"));
  EXPECT_TRUE(pushFor(working, "b"));
  EXPECT_EQ(silent.Polls().size(), 1u);

  // The refusing relay's outage: one error line, then only debug lines; no
  // line shows the password.
  auto errors = LoggedAt("error", "Error polling:");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr(masked));
  EXPECT_THAT(errors[0], HasSubstr("connect"));
  for (const auto& l : Logged("Error polling:"))
    EXPECT_THAT(l, HasSubstr(masked));
  {
    std::lock_guard lock(log_mu_);
    for (const auto& l : lines_)
      EXPECT_THAT(l, ::testing::Not(HasSubstr("secret")));
  }

  // Connected: the relays that took a poll, the silent one too; the gauge's
  // label masks the password as the log lines do.
  Metrics& metrics = poller_->metrics();
  EXPECT_EQ(metrics.relay_connected(0).Value(), 0);
  EXPECT_EQ(metrics.relay_connected(1).Value(), 1);
  EXPECT_EQ(metrics.relay_connected(2).Value(), 1);
  for (const auto& family : metrics.registry().Collect()) {
    if (family.name != "tolvaren_client_relay_connected") continue;
    ASSERT_EQ(family.metric.size(), 3u);
    int masked_labels = 0;
    for (const auto& m : family.metric) {
      EXPECT_THAT(m.label.at(0).value, ::testing::Not(HasSubstr("secret")));
      if (m.label.at(0).value.starts_with("http://u:xxxxx@127.0.0.1:"))
        ++masked_labels;
    }
    EXPECT_EQ(masked_labels, 1);
  }
  EXPECT_GE(counted(metrics, "tolvaren_client_polls_total", "error"), 1);
}

TEST_F(PollerTest, PushesStuckOnOneRelayHoldUpNoOther) {
  FakeRelay stuck, other("/other");
  FakeTarget target;
  const std::string url = "http://" + target.host() + "/metrics";
  stuck.HoldPushes(true);
  for (const char* id : {"s1", "s2", "s3"})
    stuck.Queue(200, scrapeRequest("GET", url, id, "5"));
  max_in_flight_ = 2;
  Start({stuck.url(), other.url()});

  // Two scrapes wait for their pushes, so the stuck relay's third waits for
  // a slot; the other relay's scrapes go on.
  ASSERT_TRUE(Eventually([&] { return stuck.PushCount() == 2; }));
  ScrapeInTurn(other, {scrapeRequest("GET", url, "o1", "5"),
                       scrapeRequest("GET", url, "o2", "5"),
                       scrapeRequest("GET", url, "o3", "5")});
  EXPECT_EQ(other.PushCount(), 3u);
  EXPECT_EQ(stuck.PushCount(), 2u);

  stuck.HoldPushes(false);
  ASSERT_TRUE(Eventually([&] { return stuck.PushCount() == 3; }));
  EXPECT_TRUE(pushFor(stuck, "s3"));
}

TEST_F(PollerTest, MalformedPollRepliesAreLoggedAndPollingGoesOn) {
  FakeRelay relay;
  FakeTarget target;
  relay.Queue(200, "garbage");
  relay.Queue(200, "GET http://" + target.host() + "/m HTTP/1.1\r\n\r\n");
  relay.Queue(200, std::string("\0\xff\r\n\r\n", 6));
  // Malformed past its ID: the scrape is told why.
  relay.Queue(200, "GET http://" + target.host() +
                       "/m HTTP/1.1\r\nId: cut\r\nContent-Length: 9\r\n\r\nab");
  relay.Queue(200, scrapeRequest("GET", "http://" + target.host() + "/metrics",
                                 "good", "5"));
  Start(relay.url());

  ASSERT_TRUE(Eventually([&] { return relay.PushCount() == 2; }));
  EXPECT_TRUE(pushFor(relay, "good"));
  auto cut = pushFor(relay, "cut");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->result_int(), 400u);
  EXPECT_THAT(cut->body(), HasSubstr("malformed scrape request"));
  EXPECT_EQ(Logged("Malformed poll reply:").size(), 4u);
}

TEST_F(PollerTest, KeepsConnectionsOpenAcrossPollsPushesAndScrapes) {
  FakeRelay relay;
  FakeTarget target;
  Start(relay.url());
  const std::string url = "http://" + target.host() + "/metrics";
  ScrapeInTurn(relay, {scrapeRequest("GET", url, "a", "5"),
                       scrapeRequest("GET", url, "b", "5"),
                       scrapeRequest("GET", url, "c", "5")});
  ASSERT_TRUE(Eventually([&] { return relay.Polls().size() >= 4; }));
  // Four polls and three pushes: the waiting poll holds one connection, the
  // pushes share the other.
  EXPECT_LE(relay.server().accepted(), 2);
  EXPECT_EQ(target.server().accepted(), 1);
  for (const char* id : {"a", "b", "c"}) {
    auto r = pushFor(relay, id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->result_int(), 200u);
    EXPECT_EQ(r->body(), "up 1\n");
  }
  EXPECT_TRUE(Logged("Error polling:").empty());
  EXPECT_TRUE(Logged("Error pushing:").empty());
}

TEST_F(PollerTest, HonoursConnectionClose) {
  FakeRelay relay;
  FakeTarget target;
  relay.CloseEveryConnection();
  relay.Queue(502, "busy\n");
  Start(relay.url());
  const std::string url = "http://" + target.host() + "/close";
  ScrapeInTurn(relay, {scrapeRequest("GET", url, "a", "5"),
                       scrapeRequest("GET", url, "b", "5")});

  // The test servers would read on: the client must not send again on a
  // connection that was to close, and closes it itself.
  auto connections = relay.PollConnections();
  ASSERT_GE(connections.size(), 3u);
  EXPECT_EQ(std::set<int>(connections.begin(), connections.end()).size(),
            connections.size());
  // Three polls and two pushes answered.
  EXPECT_TRUE(Eventually([&] {
    return relay.server().closed_by_client() == 5;
  })) << relay.server().closed_by_client();
  EXPECT_EQ(target.Connections(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(
      Eventually([&] { return target.server().closed_by_client() == 2; }));
}

// How the relay treats one poll on a connection that an earlier poll
// already used.
struct DroppedPollCase {
  std::string name;
  std::vector<Answer::Then> script;  // the polls after the first
  std::size_t errors;                // "Error polling:" lines, the first's too
  std::vector<int> connections;      // of the polls up to the scrape
};

void PrintTo(const DroppedPollCase& c, std::ostream* os) { *os << c.name; }

class DroppedPollTest : public PollerTest,
                        public ::testing::WithParamInterface<DroppedPollCase> {
};

TEST_P(DroppedPollTest, IsSentAgainOnlyWhenNoReplyCameAndOnlyOnce) {
  const auto& c = GetParam();
  FakeRelay relay;
  FakeTarget target;
  const std::string scrape =
      scrapeRequest("GET", "http://" + target.host() + "/metrics", "s", "5");
  // An error reply first, so that the next poll goes over a used connection.
  relay.Queue(502, "busy\n");
  for (auto then : c.script) relay.Queue(Answer(reply(200, scrape), then));
  Start(relay.url());

  ASSERT_TRUE(Eventually([&] { return relay.PushCount() == 1; }));
  EXPECT_TRUE(pushFor(relay, "s"));
  EXPECT_EQ(Logged("Error polling:").size(), c.errors);
  auto connections = relay.PollConnections();
  ASSERT_GE(connections.size(), c.connections.size());
  connections.resize(c.connections.size());
  EXPECT_EQ(connections, c.connections);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, DroppedPollTest,
    ::testing::Values(
        // Closed as the poll arrived: sent again at once, on a new
        // connection, without an error.
        DroppedPollCase{"ClosedUnanswered",
                        {Answer::Then::kCloseUnanswered, Answer::Then::kReply},
                        1,
                        {1, 1, 2}},
        // The second attempt is the last: its failure is an error and the
        // poll after the backoff is a new one.
        DroppedPollCase{"ClosedUnansweredTwice",
                        {Answer::Then::kCloseUnanswered,
                         Answer::Then::kCloseUnanswered, Answer::Then::kReply},
                        2,
                        {1, 1, 2, 3}},
        // The relay began to answer: the scrape it carried is lost, never
        // asked for again.
        DroppedPollCase{"ClosedMidReply",
                        {Answer::Then::kCloseMidReply, Answer::Then::kReply},
                        2,
                        {1, 1, 2}}),
    [](const auto& info) { return info.param.name; });

TEST_F(PollerTest, PushLostOnAReusedConnectionIsSentAgain) {
  FakeRelay relay;
  FakeTarget target;
  relay.QueuePushAnswer(reply(200, ""));
  relay.QueuePushAnswer(Answer(reply(200, ""), Answer::Then::kCloseUnanswered));
  Start(relay.url());
  const std::string url = "http://" + target.host() + "/metrics";
  ScrapeInTurn(relay, {scrapeRequest("GET", url, "a", "5"),
                       scrapeRequest("GET", url, "b", "5")});

  ASSERT_TRUE(Eventually([&] { return Logged("Pushed").size() == 2; }));
  EXPECT_TRUE(Logged("Error pushing:").empty());
  // The relay read "b" twice: the lost push and the one sent again.
  ASSERT_TRUE(Eventually([&] { return relay.PushCount() == 3; }));
  EXPECT_EQ(pushed(relay.Pushes()[1])["Id"], "b");
  EXPECT_EQ(pushed(relay.Pushes()[2])["Id"], "b");
}

TEST_F(PollerTest,
       ScrapeLostOnAReusedConnectionIsSentAgainUnlessNotIdempotent) {
  FakeRelay relay;
  FakeTarget target;
  target.QueueAction(Answer::Then::kReply);            // GET a
  target.QueueAction(Answer::Then::kCloseUnanswered);  // GET b, first try
  target.QueueAction(Answer::Then::kReply);            // GET b, again
  target.QueueAction(Answer::Then::kCloseUnanswered);  // POST c
  Start(relay.url());
  const std::string url = "http://" + target.host() + "/metrics";
  ScrapeInTurn(relay, {scrapeRequest("GET", url, "a", "5"),
                       scrapeRequest("GET", url, "b", "5"),
                       scrapeRequest("POST", url, "c", "5", "q=1")});

  EXPECT_EQ(pushFor(relay, "a")->result_int(), 200u);
  EXPECT_EQ(pushFor(relay, "b")->result_int(), 200u);
  auto c = pushFor(relay, "c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->result_int(), 502u);
  // b went again on a new connection; c, which may not be sent twice, went
  // once, and not on the idle connection that b left.
  auto seen = target.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].method(), http::verb::post);
  EXPECT_EQ(target.Connections(), (std::vector<int>{1, 1, 2, 3}));
}

// Targets that send what no parser default expects: each scrape is answered
// with a 502 that says why, and the client goes on.
TEST_F(PollerTest, HostileTargetsGetA502SayingWhy) {
  FakeRelay relay;
  FakeTarget target;
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    std::string path;
    Answer answer;
    std::string text;
  };
  const Case cases[] = {
      {"/huge-field",
       Answer::Raw(ok + "X-Big: " + std::string(70000, 'a') +
                   "\r\nContent-Length: 2\r\n\r\nok"),
       "field X-Big is longer than 65533 bytes"},
      {"/huge-head",
       Answer::Raw(ok, "X-Many: " + std::string(1000, 'a') + "\r\n", 4 << 20),
       "head larger than 1048576 bytes"},
      {"/bad-chunk",
       Answer::Raw(ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"),
       "read: "},
      {"/garbage", Answer::Raw(std::string("\x16\x03\x01\0\xff\r\n\r\n", 9)),
       "read: "},
      {"/cut", Answer::Raw(ok + "Content-Length: 100\r\n\r\nshort"),
       "the target closed the connection before the end of the response"},
      {"/too-long",
       Answer::Raw(ok + "Content-Length: 1073741824\r\n\r\n",
                   std::string(65536, 'a'), 1 << 30),
       "response too large to push: more than 67108864 bytes with its head"},
      // The parser bounds neither of these itself.
      {"/endless-chunk-extension",
       Answer::Raw(ok + "Transfer-Encoding: chunked\r\n\r\n5;",
                   std::string(65536, 'e'), 4 << 20),
       "chunk-size line or trailers longer than 1048576 bytes"},
      {"/endless-trailers",
       Answer::Raw(ok + "Transfer-Encoding: chunked\r\n\r\n0\r\n",
                   "X-Trailer: " + std::string(1000, 't') + "\r\n", 4 << 20),
       "chunk-size line or trailers longer than 1048576 bytes"},
      {"/endless-interim",
       Answer::Raw("HTTP/1.1 100 Continue\r\n\r\n",
                   "HTTP/1.1 100 Continue\r\n\r\n", 1 << 20),
       "read: more than 8 interim (1xx) responses"},
  };
  for (const auto& c : cases) {
    target.Serve(c.path, c.answer);
    relay.Queue(200, scrapeRequest("GET", "http://" + target.host() + c.path,
                                   c.path, "5"));
  }
  relay.Queue(200, scrapeRequest("GET", "http://" + target.host() + "/metrics",
                                 "good", "5"));
  Start(relay.url());

  ASSERT_TRUE(
      Eventually([&] { return relay.PushCount() == std::size(cases) + 1; }));
  for (const auto& c : cases) {
    auto r = pushFor(relay, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->result_int(), 502u) << c.path;
    EXPECT_THAT(r->body(), HasSubstr(c.text)) << c.path;
  }
  auto good = pushFor(relay, "good");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->body(), "up 1\n");
}

// A target that honours a forwarded "Expect: 100-continue", or sends early
// hints, answers with interim responses first: the final one is pushed.
TEST_F(PollerTest, InterimResponsesOfATargetAreSkipped) {
  FakeRelay relay;
  FakeTarget target;
  target.Serve(
      "/interim",
      Answer::Raw("HTTP/1.1 100 Continue\r\n\r\n"
                  "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                  "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nup 1\n"));
  relay.Queue(200, scrapeRequest("GET", "http://" + target.host() + "/interim",
                                 "interim", "5"));
  Start(relay.url());

  ASSERT_TRUE(
      Eventually([&] { return pushFor(relay, "interim").has_value(); }));
  auto r = pushFor(relay, "interim");
  EXPECT_EQ(r->result_int(), 200u);
  EXPECT_EQ(r->body(), "up 1\n");
}

// Pages larger than one read pass through as they come. One that breaks
// off, or outgrows the push, leaves the pushed message unfinished, so that
// the relay cannot take a cut page for a whole one.
TEST_F(PollerTest, LargePagesStreamAndACutOneStaysUnfinished) {
  FakeRelay relay;
  FakeTarget target;
  max_body_ = 700 * 1024;
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string page(500 * 1024, 'p');
  StringResponse chunked = reply(200, page);
  chunked.chunked(true);
  target.Serve("/length", Answer(reply(200, page)));
  target.Serve("/chunked", Answer(std::move(chunked)));
  target.Serve("/endless",
               Answer::Raw(ok + "Transfer-Encoding: chunked\r\n\r\n",
                           "1000\r\n" + std::string(4096, 'e') + "\r\n",
                           std::uint64_t{1} << 40));
  target.Serve("/breaks", Answer::Raw(ok + "Content-Length: 600000\r\n\r\n",
                                      std::string(4096, 'b'), 400000));
  for (const char* path : {"/length", "/chunked", "/endless", "/breaks"}) {
    relay.Queue(
        200, scrapeRequest("GET", "http://" + target.host() + path, path, "5"));
  }
  Start(relay.url());

  ASSERT_TRUE(Eventually([&] { return relay.PushCount() == 4; }));
  for (const char* path : {"/length", "/chunked"}) {
    auto r = pushFor(relay, path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->result_int(), 200u);
    EXPECT_EQ(r->body(), page) << path;
  }
  for (const auto& push : relay.Pushes()) {
    const std::string_view body = push.body();
    if (body.find("Id: /endless") == std::string_view::npos &&
        body.find("Id: /breaks") == std::string_view::npos) {
      continue;
    }
    EXPECT_TRUE(body.starts_with(ok)) << body.substr(0, 200);
    EXPECT_TRUE(unfinished(push)) << body.substr(0, 200);
    EXPECT_LE(body.size(), max_body_);
  }
  ASSERT_TRUE(
      Eventually([&] { return Logged("Error scraping:").size() == 2; }));
  std::string errors;
  for (const auto& l : Logged("Error scraping:")) errors += l;
  EXPECT_THAT(errors, HasSubstr("response too large to push: more than " +
                                std::to_string(max_body_)));
  EXPECT_THAT(errors, HasSubstr("closed the connection before the end"));
}

TEST_F(PollerTest, MemoryStaysBoundedWhileAHugePageStreams) {
  FakeRelay relay("", /*discard_pushes=*/true);
  FakeTarget target;
  constexpr std::uint64_t kPage = 200 << 20;
  target.Serve("/huge", Answer::Raw("HTTP/1.1 200 OK\r\nContent-Length: " +
                                        std::to_string(kPage) + "\r\n\r\n",
                                    std::string(64 * 1024, 'a'), kPage));
  max_body_ = 256 << 20;
  relay.Queue(200, scrapeRequest("GET", "http://" + target.host() + "/huge",
                                 "huge", "120"));
  const long before = memoryKiB();
  long peak = before;
  Start(relay.url());

  ASSERT_TRUE(Eventually(
      [&] {
        peak = std::max(peak, memoryKiB());
        return !Logged("Pushed").empty();
      },
      std::chrono::seconds(120)));
  EXPECT_GE(relay.server().discarded(), kPage);
  // The page passes through buffers of a few hundred KiB.
  EXPECT_LT(peak - before, 32 * 1024)
      << "memory grew from " << before << " KiB to " << peak << " KiB";
}

// Waiting for a slot counts against the scrape's timeout: once it is over,
// the scrape is answered at once and never performed late.
TEST_F(PollerTest,
       AScrapeWhoseTimeoutPassesWhileItWaitsForASlotIsNotPerformed) {
  FakeRelay relay;
  FakeTarget target;
  max_in_flight_ = 1;
  relay.Queue(200, scrapeRequest("GET", "http://" + target.host() + "/slow",
                                 "slow", "10"));
  relay.Queue(200, scrapeRequest("GET", "http://" + target.host() + "/late",
                                 "late", "0.3"));
  Start(relay.url());

  ASSERT_TRUE(Eventually([&] { return pushFor(relay, "late").has_value(); }));
  auto late = pushFor(relay, "late");
  EXPECT_EQ(late->result_int(), 503u);
  EXPECT_THAT(late->body(),
              HasSubstr("no free slot before the scrape's timeout: 1 scrapes "
                        "in flight (--scrape.slots)"));
  ASSERT_TRUE(Eventually([&] { return relay.PushCount() == 2; }));
  EXPECT_EQ(pushFor(relay, "slow")->result_int(), 200u);
  auto seen = target.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target(), "/slow");
}

// A relay that sends nothing but scrapes the client refuses is polled with a
// growing wait, and the refusals are logged a few times, not for each one.
TEST_F(PollerTest, RefusedScrapesBackOffAndTheirLinesAreLimited) {
  FakeRelay relay;
  for (int i = 0; i < 6; ++i) {
    relay.Queue(200, scrapeRequest("GET", "http://10.1.2.3:9100/metrics",
                                   "r" + std::to_string(i), "5"));
  }
  Start(relay.url());

  ASSERT_TRUE(Eventually([&] { return relay.PushCount() == 6; }));
  for (const auto& p : relay.Pushes()) EXPECT_EQ(pushed(p).result_int(), 403u);
  auto lines = Logged("Refused scrape:");
  ASSERT_EQ(lines.size(), 3u);
  // Ceilings of 20, 40 and 80 ms, each wait drawn from its upper half.
  EXPECT_LE(retryMs(lines[0]), 20);
  EXPECT_GE(retryMs(lines[2]), 40);
}

// A poll that the relay took and held shows the relay is back, whatever ends
// it: the next failure waits the initial time again.
TEST_F(PollerTest, APollHeldByTheRelayStartsTheBackoffOver) {
  FakeRelay relay;
  FakeTarget target;
  for (int i = 0; i < 4; ++i) relay.Queue(502, "relay is busy\n");
  relay.HoldPoll(4, 600ms);
  relay.Queue(200, scrapeRequest("GET", "http://" + target.host() + "/metrics",
                                 "after", "5"));
  Start(relay.url());

  ASSERT_TRUE(Eventually([&] { return relay.PushCount() == 1; }));
  auto errors = Logged("Error polling:");
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_GE(retryMs(errors[2]), 40);
  EXPECT_LE(retryMs(errors[3]), 20);
  auto recovered = Logged("Polling recovered");
  ASSERT_FALSE(recovered.empty());
  EXPECT_THAT(recovered[0], HasSubstr("failures=3"));
  // An outage after the recovery is logged at error level again.
  EXPECT_EQ(LoggedAt("error", "Error polling:").size(), 2u);
}

// What a broken or hostile relay may answer to a poll: each is an error
// that is logged and backed off, and polling goes on.
TEST_F(PollerTest, HostilePollRepliesAreLoggedAndBackedOff) {
  FakeRelay relay;
  FakeTarget target;
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    Answer answer;
    std::string text;
  };
  const Case cases[] = {
      {Answer::Raw(ok + "X-Big: " + std::string(70000, 'a') +
                   "\r\nContent-Length: 2\r\n\r\nok"),
       "field X-Big is longer than 65533 bytes"},
      {Answer::Raw(ok, "X-Many: " + std::string(1000, 'a') + "\r\n", 4 << 20),
       "head larger than 1048576 bytes"},
      {Answer::Raw(ok + "Content-Length: 1073741824\r\n\r\n",
                   std::string(65536, 'a'), 1 << 30),
       "response body larger than"},
      {Answer::Raw(ok + "Transfer-Encoding: chunked\r\n\r\n",
                   "1000\r\n" + std::string(4096, 'e') + "\r\n",
                   std::uint64_t{1} << 40),
       "response body larger than"},
      {Answer::Raw(ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"), "read: "},
      {Answer::Raw(std::string("\x16\x03\x01\0\xff\r\n\r\n", 9)), "read: "},
      {Answer::Raw(ok + "Transfer-Encoding: chunked\r\n\r\n5;",
                   std::string(65536, 'e'), 4 << 20),
       "chunk-size line or trailers longer than 1048576 bytes"},
      // A scrape request with a field the client cannot forward.
      {Answer(reply(200,
                    "GET http://127.0.0.1/m HTTP/1.1\r\nId: big\r\n"
                    "X-Big: " +
                        std::string(70000, 'a') + "\r\n\r\n")),
       ""},
  };
  for (const auto& c : cases) relay.Queue(c.answer);
  relay.Queue(200, scrapeRequest("GET", "http://" + target.host() + "/metrics",
                                 "good", "5"));
  Start(relay.url());

  ASSERT_TRUE(Eventually([&] { return pushFor(relay, "good").has_value(); }));
  auto errors = Logged("Error polling:");
  ASSERT_EQ(errors.size(), std::size(cases) - 1);
  for (std::size_t i = 0; i + 1 < std::size(cases); ++i)
    EXPECT_THAT(errors[i], HasSubstr(cases[i].text)) << i;
  auto big = pushFor(relay, "big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->result_int(), 431u);
  EXPECT_THAT(big->body(), HasSubstr("field X-Big is longer than 65533 bytes"));
}

}  // namespace
}  // namespace tolvaren::client
