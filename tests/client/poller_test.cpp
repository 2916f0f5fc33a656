#include "client/poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/parser.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/client/test_server.h"

namespace tolvaren::client {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TestServer;
using testing::WaitFor;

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
/// queued reply (waiting while there is none); each push is recorded.
class FakeRelay {
 public:
  explicit FakeRelay(std::string prefix = "")
      : prefix_(std::move(prefix)),
        server_([this](StringRequest r) { return handle(std::move(r)); }) {}

  void Queue(unsigned status, std::string body) {
    std::lock_guard lock(mu_);
    replies_.push_back(reply(status, std::move(body)));
  }
  std::string url() const { return server_.url() + prefix_; }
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

 private:
  asio::awaitable<StringResponse> handle(StringRequest request) {
    if (request.target() == prefix_ + "/push") {
      std::lock_guard lock(mu_);
      pushes_.push_back(std::move(request));
      co_return reply(200, "");
    }
    if (request.target() != prefix_ + "/poll")
      co_return reply(404, "404 page not found\n");
    {
      std::lock_guard lock(mu_);
      polls_.push_back(request);
    }
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!replies_.empty()) {
          StringResponse r = std::move(replies_.front());
          replies_.pop_front();
          co_return r;
        }
      }
      co_await pause(10ms);
    }
  }

  std::string prefix_;
  std::mutex mu_;
  std::deque<StringResponse> replies_;
  std::vector<StringRequest> pushes_;
  std::vector<StringRequest> polls_;
  TestServer server_;
};

/// The scraped host: "/slow" answers after three seconds, anything else at
/// once.
class FakeTarget {
 public:
  FakeTarget()
      : server_([this](StringRequest r) { return handle(std::move(r)); }) {}

  std::string host() const {
    return "127.0.0.1:" + std::to_string(server_.port());
  }
  std::vector<StringRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  asio::awaitable<StringResponse> handle(StringRequest request) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    if (request.target() == "/slow") co_await pause(3000ms);
    StringResponse r = reply(200, "up 1\n");
    r.set(http::field::content_type, "text/plain; version=0.0.4");
    co_return r;
  }

  std::mutex mu_;
  std::vector<StringRequest> requests_;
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

std::optional<StringResponse> pushFor(FakeRelay& relay, std::string_view id) {
  for (const auto& p : relay.Pushes()) {
    auto r = pushed(p);
    if (r["Id"] == id) return r;
  }
  return std::nullopt;
}

class PollerTest : public ::testing::Test {
 protected:
  void Start(const std::string& relay_url, std::string fqdn = "127.0.0.1") {
    auto relay = ParseRelayUrl(relay_url);
    ASSERT_TRUE(relay.ok());
    PollerConfig config{.relay = *relay, .fqdn = std::move(fqdn)};
    config.retry_initial = 20ms;
    config.retry_max = 100ms;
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

  // Log lines with this message.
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
                                platform::log::Level::kInfo,
                                [this](std::string_view line) {
                                  std::lock_guard lock(log_mu_);
                                  lines_.emplace_back(line);
                                }};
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

  ASSERT_TRUE(WaitFor([&] { return relay.PushCount() == 1; }));
  auto polls = relay.Polls();
  ASSERT_GE(polls.size(), 2u) << "polls again after taking a scrape";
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
  EXPECT_TRUE(WaitFor([&] { return Logged("Pushed").size() == 1; }));
}

TEST_F(PollerTest, FailedOrRefusedScrapesArePushedAsErrors) {
  FakeRelay relay;
  FakeTarget target;
  // A port that nothing listens on: bind one, then let it go.
  std::string closed;
  {
    asio::io_context tmp;
    asio::ip::tcp::acceptor a(tmp, {asio::ip::make_address("127.0.0.1"), 0});
    closed = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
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
  };
  for (const auto& c : cases)
    relay.Queue(200, scrapeRequest("GET", c.url, c.id, c.timeout));
  Start(relay.url());

  ASSERT_TRUE(WaitFor([&] { return relay.PushCount() == std::size(cases); }));
  for (const auto& c : cases) {
    auto r = pushFor(relay, c.id);
    ASSERT_TRUE(r) << c.id;
    EXPECT_EQ(r->result_int(), c.status) << c.id;
    EXPECT_THAT(r->body(), HasSubstr(c.text)) << c.id;
    EXPECT_THAT(r->body(), HasSubstr(c.url)) << c.id;
    EXPECT_EQ((*r)["X-Prometheus-Scrape-Timeout-Seconds"], c.timeout) << c.id;
  }
  // Refused requests never leave the client.
  for (const auto& seen : target.Requests()) EXPECT_EQ(seen.target(), "/slow");
  EXPECT_EQ(Logged("Refused scrape:").size(), 2u);
  EXPECT_EQ(Logged("Error scraping:").size(), 2u);
}

TEST_F(PollerTest, SlowScrapeDoesNotHoldUpTheNext) {
  FakeRelay relay;
  FakeTarget target;
  relay.Queue(200, scrapeRequest("GET", "http://" + target.host() + "/slow",
                                 "slow", "10"));
  relay.Queue(200, scrapeRequest("GET", "http://" + target.host() + "/fast",
                                 "fast", "10"));
  Start(relay.url());

  ASSERT_TRUE(WaitFor([&] { return relay.PushCount() >= 1; }));
  EXPECT_TRUE(pushFor(relay, "fast")) << "the fast scrape is pushed first";
  ASSERT_TRUE(WaitFor([&] { return relay.PushCount() == 2; }));
  auto slow = pushFor(relay, "slow");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->result_int(), 200u);
}

TEST_F(PollerTest, RetriesAFailingRelayWithBackoffAndRecovers) {
  FakeRelay relay;
  FakeTarget target;
  for (int i = 0; i < 3; ++i) relay.Queue(503, "relay is busy\n");
  relay.Queue(408, "Error WaitForScrapeInstruction: request is expired\n");
  relay.Queue(200, scrapeRequest("GET", "http://" + target.host() + "/metrics",
                                 "after", "5"));
  Start(relay.url());

  ASSERT_TRUE(WaitFor([&] { return relay.PushCount() == 1; }));
  auto errors = Logged("Error polling:");
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_THAT(errors[0],
              HasSubstr("err=\"relay answered 503: relay is busy\""));
  EXPECT_THAT(errors[0], HasSubstr("retry_in="));
  EXPECT_THAT(errors[3], HasSubstr("request is expired"));
  auto recovered = Logged("Polling recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_THAT(recovered[0], HasSubstr("failures=4"));
}

TEST_F(PollerTest, UnreachableRelayIsRetried) {
  std::string closed;
  {
    asio::io_context tmp;
    asio::ip::tcp::acceptor a(tmp, {asio::ip::make_address("127.0.0.1"), 0});
    closed = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  Start(closed);
  ASSERT_TRUE(WaitFor([&] { return Logged("Error polling:").size() >= 3; }));
  EXPECT_THAT(Logged("Error polling:")[0], HasSubstr("connect"));
}

TEST_F(PollerTest, MalformedPollRepliesAreLoggedAndPollingGoesOn) {
  FakeRelay relay;
  FakeTarget target;
  relay.Queue(200, "garbage");
  relay.Queue(200, "GET /metrics HTTP/1.1\r\nHost: x\r\nId: a\r\n\r\n");
  relay.Queue(200, "GET http://" + target.host() + "/m HTTP/1.1\r\n\r\n");
  relay.Queue(200, std::string("\0\xff\r\n\r\n", 6));
  relay.Queue(200, scrapeRequest("GET", "http://" + target.host() + "/metrics",
                                 "good", "5"));
  Start(relay.url());

  ASSERT_TRUE(WaitFor([&] { return relay.PushCount() == 1; }));
  EXPECT_TRUE(pushFor(relay, "good"));
  EXPECT_EQ(Logged("Malformed poll reply:").size(), 4u);
}

}  // namespace
}  // namespace tolvaren::client
