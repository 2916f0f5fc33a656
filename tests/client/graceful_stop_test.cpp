// The orderly stop of both programs, through the real binaries: SIGTERM with
// polls waiting and scrapes in flight.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "tests/client/process.h"
#include "tests/testing/run_until.h"

namespace tolvaren::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Process;
using tolvaren::testing::Eventually;

// A loopback port that was free a moment ago.
unsigned short FreePort() {
  // The address starts zeroed, so bind asks for port 0 and the kernel chooses one; getsockname
  // then reads the choice back. Nothing holds the port after the close, so the server under test
  // can bind it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One blocking client connection to 127.0.0.1.
class Conn {
 public:
  // A refused connection is recorded instead of failing the test, which lets StartRelay try again
  // until the relay listens.
  explicit Conn(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Closing ends whatever request is still waiting on this connection, so a test must keep the
  // Conn alive for as long as its poll or scrape should stay open.
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error, where SIGPIPE would kill the test process. An error is
      // not reported here; it shows as status -1 in a later Read.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  struct Reply {
    int status = -1;  // -1: none within the bound
    std::string head;
    std::string body;
  };
  // One reply with a Content-Length body, within `bound`.
  Reply Read(std::chrono::milliseconds bound) {
    Reply r;
    const auto end = Clock::now() + bound;
    // npos means the head is not complete yet, so the head is parsed once even if the body arrives
    // in many pieces.
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = buf_.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          r.head = buf_.substr(0, head_end + 4);
          // In "HTTP/1.1 200 OK" the status code is the three characters from index 9.
          r.status = std::stoi(r.head.substr(9, 3));
          // The name is matched in exactly this spelling and is 16 characters long with its colon
          // and space. Without the header `length` stays 0 and the reply ends at its blank line.
          const auto at = r.head.find("Content-Length: ");
          if (at != std::string::npos)
            length = std::stoul(r.head.substr(at + 16));
        }
      }
      // With the blank line found at offset 36 and a length of 5, the reply is complete at 36 + 4
      // + 5 = 45 bytes.
      if (head_end != std::string::npos &&
          buf_.size() >= head_end + 4 + length) {
        r.body = buf_.substr(head_end + 4, length);
        // Only this reply is removed; bytes after it stay in `buf_` for the next Read on the
        // connection.
        buf_.erase(0, head_end + 4 + length);
        return r;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - Clock::now());
      // poll waits for at most the time left, so the recv below does not block past the bound. A
      // timeout, an error or a close by the peer gives an empty Reply with status -1, even when
      // the head had already arrived.
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 ||
          ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return Reply{};
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return Reply{};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string buf_;
};

std::string Post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The request line carries a full URL, as a client sends it to an HTTP proxy. The 20 seconds
// announced are longer than any grace period used here, so that the stop, and not the scrape's own
// timeout, is what the tests observe.
std::string Scrape(std::string_view host_port) {
  return "GET http://" + std::string(host_port) +
         "/metrics HTTP/1.1\r\nHost: " + std::string(host_port) +
         "\r\nX-Prometheus-Scrape-Timeout-Seconds: 20\r\n\r\n";
}

// Whether GET /clients lists `fqdn`.
bool Lists(unsigned short port, std::string_view fqdn) {
  Conn c(port);
  if (!c.connected()) return false;
  c.Send("GET /clients HTTP/1.1\r\nHost: relay\r\n\r\n");
  // The quotes make the whole name match: a listed "not-idle.example" does not count as
  // "idle.example". A failed read has an empty body and so gives false.
  return c.Read(2s).body.find("\"" + std::string(fqdn) + "\"") !=
         std::string::npos;
}

class GracefulStopTest : public ::testing::Test {
 protected:
  // Test name, program and process id together keep parallel runs apart. A leftover file is
  // removed first, so that searches in the log see this run's output only.
  std::string LogPath(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto path = std::filesystem::temp_directory_path() /
                ("tolvaren-stop-" + std::string(info->name()) + "-" + name +
                 "-" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(path);
    return path.string();
  }

  std::unique_ptr<Process> StartRelay(const std::string& grace) {
    auto relay = std::make_unique<Process>(
        std::vector<std::string>{
            TOLVAREN_PROXY_BIN,
            "--web.listen-address=127.0.0.1:" + std::to_string(port_),
            "--web.shutdown-grace=" + grace},
        LogPath("relay"));
    // Returns once the relay accepts connections, so tests can send straight away. This is EXPECT
    // and not ASSERT because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(Eventually([&] { return Conn(port_).connected(); }))
        << relay->Log();
    return relay;
  }

  // GoogleTest builds a new fixture for each test, so each one picks its own port.
  const unsigned short port_ = FreePort();
};

TEST_F(GracefulStopTest, RelayAnswersPollsAtOnceAndFinishesScrapesInFlight) {
  auto relay = StartRelay("10s");

  // An idle client's poll, and a busy one's that takes a scrape.
  Conn idle(port_), busy(port_);
  idle.Send(Post("/poll", "idle.example"));
  busy.Send(Post("/poll", "busy.example"));
  // Both polls must be registered before the scrape is sent and the signal follows, or the test
  // would not catch the relay with waiting polls.
  ASSERT_TRUE(Eventually([&] {
    return Lists(port_, "idle.example") && Lists(port_, "busy.example");
  }));
  Conn prometheus(port_);
  prometheus.Send(Scrape("busy.example:9100"));
  // The reply to the busy client's poll carries the scrape request as its body. Its Id is needed
  // for the push below, which names the scrape it answers.
  const Conn::Reply scrape_request = busy.Read(5s);
  ASSERT_EQ(scrape_request.status, 200) << relay->Log();
  const auto id_at = scrape_request.body.find("Id: ");
  ASSERT_NE(id_at, std::string::npos) << scrape_request.body;
  const std::string id = scrape_request.body.substr(id_at + 4, 36);
  // A scrape for a client that never polls waits for a poll.
  Conn unserved(port_);
  unserved.Send(Scrape("nobody.example:9100"));
  // The unserved scrape gives no sign that it has arrived, so a short pause lets the relay take it
  // in before the signal.
  std::this_thread::sleep_for(200ms);

  const auto stop = Clock::now();
  relay->Signal(SIGTERM);
  const Conn::Reply poll_reply = idle.Read(2s);
  EXPECT_EQ(poll_reply.status, 503) << relay->Log();
  EXPECT_NE(poll_reply.body.find("relay is stopping"), std::string::npos);
  EXPECT_NE(poll_reply.head.find("Connection: close"), std::string::npos);
  EXPECT_EQ(unserved.Read(2s).status, 503);
  // Counted from before the signal and over both replies; far below the ten second grace period,
  // so neither was held until its end.
  EXPECT_LT(Clock::now() - stop, 1s);

  // New polls and scrapes are refused at once; the scrape in flight goes on.
  Conn late(port_);
  // The relay has to go on accepting connections while it stops, since the busy client's push also
  // comes over a new one.
  ASSERT_TRUE(late.connected());
  late.Send(Post("/poll", "late.example"));
  EXPECT_EQ(late.Read(2s).status, 503);
  EXPECT_TRUE(relay->Running());

  // The busy client pushes its result over a new connection.
  const std::string page = "up 1\n";
  // A whole HTTP response travels as the body of the POST, so there are two Content-Length values:
  // the inner one is 5 for "up 1\n", and Post adds the outer one for the entire text.
  const std::string pushed =
      "HTTP/1.1 200 OK\r\nId: " + id +
      "\r\nContent-Type: text/plain\r\nContent-Length: " +
      std::to_string(page.size()) + "\r\n\r\n" + page;
  Conn push(port_);
  push.Send(Post("/push", pushed));
  const Conn::Reply scraped = prometheus.Read(5s);
  EXPECT_EQ(scraped.status, 200) << relay->Log();
  EXPECT_EQ(scraped.body, page);
  EXPECT_EQ(push.Read(5s).status, 200);

  // With the last scrape answered the relay has nothing to wait for, so it must end well before
  // its ten seconds are up.
  ASSERT_TRUE(relay->WaitForExit(3000)) << relay->Log();
  EXPECT_EQ(relay->status(), 0) << relay->Log();
  EXPECT_LT(Clock::now() - stop, 5s);
  const std::string log = relay->Log();
  EXPECT_NE(log.find("msg=Stopping signal=SIGTERM grace=10s"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=Stopped"), std::string::npos) << log;
}

TEST_F(GracefulStopTest, RelayEndsAfterTheGracePeriod) {
  auto relay = StartRelay("1s");
  Conn busy(port_);
  busy.Send(Post("/poll", "busy.example"));
  ASSERT_TRUE(Eventually([&] { return Lists(port_, "busy.example"); }));
  Conn prometheus(port_);
  prometheus.Send(Scrape("busy.example:9100"));
  // Reading the request proves that the scrape has been handed out and is in flight when the
  // signal comes; without that the relay could end at once.
  ASSERT_EQ(busy.Read(5s).status, 200);

  const auto stop = Clock::now();
  relay->Signal(SIGTERM);
  // No push comes: the relay waits out its grace period, then ends.
  ASSERT_TRUE(relay->WaitForExit(5000)) << relay->Log();
  const auto took = Clock::now() - stop;
  EXPECT_EQ(relay->status(), 0);
  // The lower bound shows that the relay did wait for the scrape, with 100 ms of slack below the
  // one second grace period. The upper bound shows that it did not wait much longer.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_NE(relay->Log().find("Grace period over"), std::string::npos)
      << relay->Log();
}

// A target that answers one scrape after a delay.
class SlowExporter {
 public:
  explicit SlowExporter(std::chrono::milliseconds delay)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    // The socket already listens, so a connection made before the thread reaches accept waits in
    // the queue. The thread gives up after 20 seconds without one, which bounds the join in the
    // destructor.
    thread_ = std::thread([this, delay] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ::recv(c, buf, sizeof buf, 0);
      // Set before the delay, so that a test can act while the scrape is still unanswered. It is
      // atomic because the test's thread reads it.
      asked_ = true;
      std::this_thread::sleep_for(delay);
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
          "10\r\nConnection: close\r\n\r\nslow_up 1\n";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // The shutdown wakes a thread that still waits for a connection. The descriptor is closed only
  // after the join, so the thread cannot use a number that has been given to another file. If a
  // scrape is being answered, the join waits for its delay to pass.
  ~SlowExporter() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  unsigned short port() const { return port_; }
  bool asked() const { return asked_; }

 private:
  int fd_;
  unsigned short port_ = 0;
  std::atomic<bool> asked_{false};
  std::thread thread_;
};

TEST_F(GracefulStopTest, ClientFinishesItsScrapeInFlight) {
  auto relay = StartRelay("10s");
  // The one second delay leaves time to send the signal in mid-scrape, yet is far shorter than the
  // client's ten second grace period.
  SlowExporter exporter(1s);
  Process client({TOLVAREN_CLIENT_BIN,
                  "--proxy-url=http://127.0.0.1:" + std::to_string(port_) + "/",
                  "--fqdn=127.0.0.1", "--shutdown-grace=10s"},
                 LogPath("client"));
  ASSERT_TRUE(Eventually([&] { return Lists(port_, "127.0.0.1"); }))
      << client.Log();
  Conn prometheus(port_);
  prometheus.Send(Scrape("127.0.0.1:" + std::to_string(exporter.port())));
  // Without this wait the signal could reach the client before it has begun the scrape, and the
  // count of one in its log would not hold.
  ASSERT_TRUE(Eventually([&] { return exporter.asked(); })) << client.Log();

  const auto stop = Clock::now();
  client.Signal(SIGTERM);
  const Conn::Reply scraped = prometheus.Read(5s);
  EXPECT_EQ(scraped.status, 200) << client.Log();
  EXPECT_EQ(scraped.body, "slow_up 1\n");
  ASSERT_TRUE(client.WaitForExit(3000)) << client.Log();
  EXPECT_EQ(client.status(), 0) << client.Log();
  EXPECT_LT(Clock::now() - stop, 3s);
  const std::string log = client.Log();
  EXPECT_NE(
      log.find("msg=Stopping signal=SIGTERM grace=10s scrapes_in_flight=1"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=Stopped"), std::string::npos) << log;
}

TEST_F(GracefulStopTest, IdleClientStopsAtOnce) {
  auto relay = StartRelay("10s");
  Process client({TOLVAREN_CLIENT_BIN,
                  "--proxy-url=http://127.0.0.1:" + std::to_string(port_) + "/",
                  "--fqdn=idle.example"},
                 LogPath("client"));
  ASSERT_TRUE(Eventually([&] { return Lists(port_, "idle.example"); }));
  const auto stop = Clock::now();
  // This test uses SIGINT where the others send SIGTERM, so both signals are covered. The client
  // has only a waiting poll, which must not delay its exit.
  client.Signal(SIGINT);
  ASSERT_TRUE(client.WaitForExit(2000)) << client.Log();
  EXPECT_EQ(client.status(), 0);
  EXPECT_LT(Clock::now() - stop, 1s);
}

TEST_F(GracefulStopTest, ClientPollsAgainSoonWhenTheRelayStops) {
  auto relay = StartRelay("2s");
  Process client({TOLVAREN_CLIENT_BIN,
                  "--proxy-url=http://127.0.0.1:" + std::to_string(port_) + "/",
                  "--fqdn=steady.example"},
                 LogPath("client"));
  ASSERT_TRUE(Eventually([&] { return Lists(port_, "steady.example"); }));
  relay->Signal(SIGTERM);
  // The client's waiting poll is what tells it about the stop, so the message has to appear within
  // two seconds of the signal.
  ASSERT_TRUE(Eventually(
      [&] {
        return client.Log().find("msg=\"Relay is stopping; polling again\"") !=
               std::string::npos;
      },
      2s))
      << client.Log();
  ASSERT_TRUE(relay->WaitForExit(3000)) << relay->Log();
  EXPECT_EQ(relay->status(), 0);
  // Checked after the relay has exited: losing its relay must not end the client.
  EXPECT_TRUE(client.Running());
}

}  // namespace
}  // namespace tolvaren::client
