#include "platform/http/read_deadlines.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tolvaren::platform::http {
namespace {

using namespace std::chrono_literals;

// Records its name when it expires.
class Named : public ReadDeadlines::Entry {
 public:
  Named(std::string name, std::vector<std::string>& log)
      : name_(std::move(name)), log_(log) {}

 private:
  void Expired() override { log_.push_back(name_); }
  std::string name_;
  std::vector<std::string>& log_;
};

class ReadDeadlinesTest : public testing::Test {
 protected:
  // Runs the loop until `n` entries have expired (or 10 s have passed).
  void RunUntil(std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (expired_.size() < n && std::chrono::steady_clock::now() < give_up) {
      io_.restart();
      io_.run_one_for(50ms);
    }
  }

  boost::asio::io_context io_{1};
  ReadDeadlines& deadlines_ = ReadDeadlines::Of(io_.get_executor());
  std::vector<std::string> expired_;
};

// Deadlines of two bounds expire in the order they fall, each once; cleared,
// replaced, unbounded and destroyed ones never do.
TEST_F(ReadDeadlinesTest, ExpireInTheOrderTheyFallAndOnlyWhileArmed) {
  Named slow("slow", expired_), fast("fast", expired_),
      fast2("fast2", expired_), cleared("cleared", expired_),
      moved("moved", expired_), unbounded("unbounded", expired_);
  auto destroyed = std::make_unique<Named>("destroyed", expired_);
  deadlines_.Arm(slow, 2s);
  deadlines_.Arm(fast, 30ms);  // armed after slow, falls before it
  deadlines_.Arm(fast2, 30ms);
  deadlines_.Arm(cleared, 30ms);
  deadlines_.Arm(moved, 30ms);
  deadlines_.Arm(*destroyed, 30ms);
  deadlines_.Arm(unbounded, 30ms);
  ReadDeadlines::Clear(cleared);
  deadlines_.Arm(moved, 1h);  // replaces its first deadline
  deadlines_.Arm(unbounded, 0ns);
  destroyed.reset();

  RunUntil(2);
  EXPECT_EQ(expired_, (std::vector<std::string>{"fast", "fast2"}));
  RunUntil(3);
  io_.restart();
  io_.run_for(100ms);
  EXPECT_EQ(expired_, (std::vector<std::string>{"fast", "fast2", "slow"}));
}

// The lane's timer keeps going after its list empties and fills again, and an
// entry may be armed again once it has expired.
TEST_F(ReadDeadlinesTest, ArmsAgainAfterTheListEmptied) {
  Named a("a", expired_);
  deadlines_.Arm(a, 20ms);
  RunUntil(1);
  ASSERT_EQ(expired_.size(), 1u);
  deadlines_.Arm(a, 20ms);
  RunUntil(2);
  EXPECT_EQ(expired_, (std::vector<std::string>{"a", "a"}));
}

}  // namespace
}  // namespace tolvaren::platform::http
