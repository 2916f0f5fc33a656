#include "web/password_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvaren {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A check that passes only "right", and that runs one call at a time when
// the test lets it: the order of the checks is the test's to see.
class GatedCheck {
 public:
  bool operator()(std::string_view user, std::string_view password) {
    std::unique_lock lock(mu_);
    order_.emplace_back(user);
    cv_.notify_all();
    cv_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
    return password == "right";
  }
  void Allow(int n) {
    std::lock_guard lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  // Waits (bounded) until `n` checks have begun.
  bool Begun(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return order_.size() >= n; });
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int permits_ = 0;
  std::vector<std::string> order_;
};

// A loop on a thread of its own that callers' coroutines run on, and what
// each call was answered.
class Callers {
 public:
  Callers() : thread_([this] { ioc_.run(); }) {}
  ~Callers() {
    work_.reset();
    thread_.join();
  }
  // Starts a check of user:password from `source`, answered later under
  // `name`.
  void Check(PasswordPool& pool, std::string name, std::string source,
             std::string user, std::string password) {
    asio::co_spawn(
        ioc_,
        [&pool, this, name, source, user,
         password]() mutable -> asio::awaitable<void> {
          BasicCredentials c(std::move(user));
          c.password = std::move(password);
          const std::optional<bool> r =
              co_await pool.Check(std::move(source), std::move(c));
          std::lock_guard lock(mu_);
          answers_[name] = !r ? "refused" : *r ? "passed" : "failed";
          cv_.notify_all();
        },
        asio::detached);
  }
  // Waits (bounded) for the answer to `name`.
  std::string Answer(const std::string& name) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return answers_.count(name) != 0; });
    return answers_.count(name) ? answers_[name] : "no answer";
  }
  std::size_t Answered() {
    std::lock_guard lock(mu_);
    return answers_.size();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{
      ioc_.get_executor()};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> answers_;
  std::thread thread_;
};

// One source floods; another's check goes ahead of all but one of its
// waiting checks, and only the flooding source is refused.
TEST(PasswordPoolTest, SourcesTakeTurns) {
  GatedCheck gate;
  PasswordPool pool([&](auto u, auto p) { return gate(u, p); },
                    {.threads = 1, .per_source = 4, .max_queued = 64});
  Callers callers;
  for (int i = 0; i < 4; ++i) {
    callers.Check(pool, "flood" + std::to_string(i), "10.0.0.1",
                  "flood" + std::to_string(i), "wrong");
    if (i == 0) {
      ASSERT_TRUE(gate.Begun(1));  // the first one runs
    }
  }
  callers.Check(pool, "flood4", "10.0.0.1", "flood4", "wrong");
  EXPECT_EQ(callers.Answer("flood4"), "refused");
  callers.Check(pool, "prom", "10.0.0.2", "prom", "right");
  callers.Check(pool, "flood5", "10.0.0.1", "flood5", "wrong");
  EXPECT_EQ(callers.Answer("flood5"), "refused");

  gate.Allow(100);
  EXPECT_EQ(callers.Answer("prom"), "passed");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(callers.Answer("flood" + std::to_string(i)), "failed");
  }
  // The running check, the flood's next turn, then the newcomer.
  const std::vector<std::string> want = {"flood0", "flood1", "prom", "flood2",
                                         "flood3"};
  EXPECT_EQ(gate.Order(), want);
}

// The same credentials from one source share a check, past the source's
// bound; a source's bound and the bound of all are each kept.
TEST(PasswordPoolTest, SameCredentialsShareACheckAndBoundsHold) {
  GatedCheck gate;
  PasswordPool pool([&](auto u, auto p) { return gate(u, p); },
                    {.threads = 1, .per_source = 2, .max_queued = 3});
  Callers callers;
  callers.Check(pool, "a0", "10.0.0.1", "prom", "right");
  ASSERT_TRUE(gate.Begun(1));
  for (int i = 1; i < 10; ++i) {
    callers.Check(pool, "a" + std::to_string(i), "10.0.0.1", "prom", "right");
  }
  callers.Check(pool, "a-other", "10.0.0.1", "ops", "wrong");
  callers.Check(pool, "a-third", "10.0.0.1", "x", "wrong");
  EXPECT_EQ(callers.Answer("a-third"), "refused");  // the source's bound
  callers.Check(pool, "b", "10.0.0.2", "b", "wrong");
  callers.Check(pool, "c", "10.0.0.3", "c", "wrong");
  EXPECT_EQ(callers.Answer("c"), "refused");  // the bound of all
  // The same credentials from elsewhere are a check of their own.
  callers.Check(pool, "b-prom", "10.0.0.2", "prom", "right");
  EXPECT_EQ(callers.Answer("b-prom"), "refused");  // still the bound of all

  gate.Allow(100);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(callers.Answer("a" + std::to_string(i)), "passed") << i;
  }
  EXPECT_EQ(callers.Answer("a-other"), "failed");
  EXPECT_EQ(callers.Answer("b"), "failed");
  // Each source in its turn: the first's second check came before b.
  const std::vector<std::string> want = {"prom", "ops", "b"};
  EXPECT_EQ(gate.Order(), want);

  // Bounds are of checks waiting or running: once done, a source may again.
  callers.Check(pool, "again", "10.0.0.3", "c", "right");
  EXPECT_EQ(callers.Answer("again"), "passed");
}

// Many sources that flood together fill every place: a newcomer takes the
// newest waiting check of the source with most, and a source that lost one
// cannot take it back.
TEST(PasswordPoolTest, AFloodFromManySourcesLeavesANewcomerRoom) {
  GatedCheck gate;
  PasswordPool pool([&](auto u, auto p) { return gate(u, p); },
                    {.threads = 1, .per_source = 4, .max_queued = 8});
  Callers callers;
  for (int source = 1; source <= 2; ++source) {
    for (int i = 0; i < 4; ++i) {
      const std::string name =
          "flood" + std::to_string(source) + std::to_string(i);
      callers.Check(pool, name, "10.0.0." + std::to_string(source), name,
                    "wrong");
      if (source == 1 && i == 0) {
        ASSERT_TRUE(gate.Begun(1));
      }
    }
  }
  callers.Check(pool, "prom", "10.0.0.3", "prom", "right");
  // The second flood had the most waiting: its newest gives way.
  EXPECT_EQ(callers.Answer("flood23"), "refused");
  callers.Check(pool, "again", "10.0.0.2", "again", "wrong");
  EXPECT_EQ(callers.Answer("again"), "refused");

  gate.Allow(100);
  EXPECT_EQ(callers.Answer("prom"), "passed");
  for (const char* flood : {"flood10", "flood11", "flood12", "flood13",
                            "flood20", "flood21", "flood22"}) {
    EXPECT_EQ(callers.Answer(flood), "failed") << flood;
  }
  EXPECT_EQ(callers.Answered(), 10u);
  const std::vector<std::string> want = {"flood10", "flood11", "flood20",
                                         "prom",    "flood12", "flood21",
                                         "flood13", "flood22"};
  EXPECT_EQ(gate.Order(), want);
}

TEST(PasswordPoolTest, SourceOfARemoteAddress) {
  const struct {
    const char* remote;
    const char* source;
  } cases[] = {
      {"192.0.2.7:41000", "192.0.2.7"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::9]:1", "2001:db8:1:2::/64"},
      {"[::1]:8080", "::/64"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PasswordPool::SourceOf(c.remote), c.source) << c.remote;
  }
}

}  // namespace
}  // namespace tolvaren
