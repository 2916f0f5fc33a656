#include "platform/http/server.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/connection.h"
#include "platform/http/reply.h"
#include "platform/http/router.h"
#include "platform/log/logger.h"
#include "tests/testing/run_until.h"

namespace tolvaren::platform::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Reply = bhttp::response<bhttp::string_body>;

// Every wait of the tests is bounded by this; none is expected to come close.
constexpr int kWaitMs = 10'000;

// A blocking loopback client speaking raw bytes, with bounded waits.
class Client {
 public:
  // Takes only the port from the endpoint and connects to IPv4 loopback, so it also works when the
  // server is bound to the unspecified address. A failed connect is recorded for the test to
  // check.
  explicit Client(const tcp::endpoint& ep) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ep.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { Close(); }

  bool connected() const { return connected_; }

  // The server's socket of this connection as the kernel sees it: bytes it
  // has not read yet, and bytes it wrote that this end has not taken.
  struct ServerSide {
    std::uint64_t unread = 0;
    std::uint64_t unsent = 0;
  };
  std::optional<ServerSide> Server() const {
    sockaddr_in local{}, peer{};
    socklen_t size = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0)
      return std::nullopt;
    size = sizeof peer;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &size) != 0)
      return std::nullopt;
    // Seen from the server: its address is this end's peer, and the reverse.
    char want[64];
    std::snprintf(want, sizeof want, "%08X:%04X %08X:%04X",
                  peer.sin_addr.s_addr, ntohs(peer.sin_port),
                  local.sin_addr.s_addr, ntohs(local.sin_port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
      const std::size_t at = line.find(want);
      if (at == std::string::npos) continue;
      // "<local> <remote> <state> <tx_queue>:<rx_queue> ..."
      std::istringstream fields(line.substr(at + std::strlen(want)));
      std::string state, queues;
      fields >> state >> queues;
      const std::size_t colon = queues.find(':');
      if (colon == std::string::npos) return std::nullopt;
      return ServerSide{
          .unread = std::stoull(queues.substr(colon + 1), nullptr, 16),
          .unsent = std::stoull(queues.substr(0, colon), nullptr, 16)};
    }
    return std::nullopt;
  }

  // Whether the server has read all that this end sent: none of it waits
  // here unacknowledged, nor in the server's socket unread.
  bool ServerReadAll() const {
    int waiting = 0;
    if (::ioctl(fd_, SIOCOUTQ, &waiting) != 0 || waiting != 0) return false;
    const std::optional<ServerSide> server = Server();
    return server && server->unread == 0;
  }

  // Sends everything; false once the server no longer takes bytes.
  bool Send(std::string_view data) {
    // send may take only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a
    // write to a closed connection into an error; without it SIGPIPE would end the whole test
    // program.
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response (an interim 1xx counts as one); nothing on a timeout,
  // a close or bytes that are no response.
  std::optional<Reply> Read(bool head = false) {
    // The parser is new for each reply, while buf_ lives on in the client: bytes that arrived
    // behind one reply are the start of the next.
    bhttp::response_parser<bhttp::string_body> parser;
    // Beast caps response bodies by default, and the tests read replies of several megabytes.
    parser.body_limit(boost::none);
    // Without eager, put stops after the header even when the body is already in the buffer.
    parser.eager(true);
    // A reply to HEAD may declare a length but carries no body. The parser cannot know the
    // request's method, so without this it would wait for bytes that do not come.
    if (head) parser.skip(true);
    for (;;) {
      if (!buf_.empty()) {
        boost::system::error_code ec;
        const size_t used = parser.put(asio::buffer(buf_), ec);
        buf_.erase(0, used);
        if (parser.is_done()) return parser.release();
        // need_more means that the buffer ends inside an element. The unused bytes stay in buf_
        // and are offered again with what Fill appends.
        if (ec && ec != bhttp::error::need_more) return std::nullopt;
        // Progress was made, so the rest of the buffer is tried before waiting on the socket.
        if (!ec && used > 0) continue;
      }
      if (!Fill()) {
        // A body without a declared length ends with the input, so the reply may be complete now.
        // One cut short of its declared length gives an error here.
        boost::system::error_code ec;
        parser.put_eof(ec);
        if (!ec && parser.is_done()) return parser.release();
        return std::nullopt;
      }
    }
  }

  // True when the server closes the connection with no further bytes.
  bool ClosedByPeer() {
    // Unparsed bytes count as further output, so they make this false. eof_ tells a close from a
    // timeout, in which Fill fails too but leaves eof_ unset; a reset connection counts as closed.
    return buf_.empty() && !Fill() && buf_.empty() && eof_;
  }

  // Ends only the sending side, so the server sees the end of input while replies can still be
  // read.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    // Close may run before the destructor does. The -1 keeps the second call from closing a
    // descriptor number that may by then belong to another socket.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Appends what arrives within the bound; false on a close, error or timeout.
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    // recv has no time limit of its own, so poll supplies the bound.
    if (::poll(&p, 1, kWaitMs) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  // Set by Fill when recv reports an end or an error, and not on a timeout.
  bool eof_ = false;
  // Bytes received but not yet taken by a parser; may hold several pipelined replies.
  std::string buf_;
};

// Collects texts from handlers running on server threads.
class Recorder {
 public:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Hands texts out in the order they were added and removes them. The wait checks the queue
  // itself, so a text added before the call is not missed. A timeout gives nullopt, which compares
  // unequal to any expected text.
  std::optional<std::string> Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                      [&] { return !items_.empty(); })) {
      return std::nullopt;
    }
    std::string s = std::move(items_.front());
    items_.pop_front();
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
};

// Waits on the caller's strand until `flag` is set (bounded).
asio::awaitable<void> WaitFor(const std::atomic<bool>& flag) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // Polls every 5 ms for at most 2000 rounds, 10000 / 5. Awaiting a timer leaves the thread free,
  // so the server can go on reading the connection while the handler waits. Running out of rounds
  // is not reported; the handler simply goes on.
  for (int i = 0; i < kWaitMs / 5 && !flag.load(); ++i) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(Handler handler, ConnectionLimits limits = {}) {
    server_ = std::make_unique<Server>(loops_, std::move(handler), limits);
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // real port is read back into endpoint_ afterwards.
    auto err = server_->Listen("127.0.0.1:0");
    ASSERT_FALSE(err) << err->message;
    endpoint_ = server_->local_endpoint();
    // Serve is queued before the threads start. A client may connect at once, because the socket
    // is already listening; its connection waits until Serve accepts it. How Serve ends is of no
    // interest to the tests.
    asio::co_spawn(server_->io_context(), server_->Serve(),
                   [](std::exception_ptr, platform::Error) {});
    loops_.RunInBackground();
  }

  // Answers with the method, target and body, and records the request's view
  // of URL host, host and Host field.
  void StartEcho() {
    // The body awaits nothing, so the co_return is what makes this lambda a coroutine. The
    // recorder entry is added before the reply is written, so a client that has its reply finds
    // the entry there.
    Start([this](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      recorder_.Add("url.host=" + r.url.host + " host=" + r.host +
                    " has_host_field=" + (r.headers.Has("Host") ? "1" : "0") +
                    " chunked=" + (r.body_chunked ? "1" : "0"));
      w.Header().Set("Content-Type", "text/plain");
      w.Write(r.method + " " + r.raw_target + " " + r.body);
      co_return;
    });
  }

  void TearDown() override {
    // The order matters: Stop asks the loops to end, Join waits until no thread runs a handler any
    // more, and only then may the server go.
    loops_.Stop();
    loops_.Join();
    server_.reset();
  }

  // Outlives the server's connections; made by the tests that log.
  std::optional<log::Logger> logger_;
  // Two loops: consecutive connections of a test land on different threads.
  platform::runtime::EventLoops loops_{2};
  // Declared after loops_, on which it is built, so it would also be destroyed first without
  // TearDown.
  std::unique_ptr<Server> server_;
  tcp::endpoint endpoint_;
  // Filled on the server's threads and read on the test's thread.
  Recorder recorder_;
};

TEST_F(ServerTest, KeepsTheConnectionAliveAcrossRequests) {
  StartEcho();
  Client c(endpoint_);
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        c.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
    auto reply = c.Read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->result_int(), 200);
    EXPECT_EQ(reply->body(), "POST /a abc");
    // "POST /a abc" has 4 + 1 + 2 + 1 + 3 = 11 bytes.
    EXPECT_EQ((*reply)[bhttp::field::content_length], "11");
    EXPECT_FALSE((*reply)[bhttp::field::date].empty());
    EXPECT_TRUE(reply->keep_alive());
  }
}

TEST_F(ServerTest, AnswersPipelinedRequestsInOrder) {
  StartEcho();
  Client c(endpoint_);
  // All three requests go out before any reply is read. The last one asks for the close that the
  // end of the test waits for.
  ASSERT_TRUE(
      c.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
             "POST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
             "GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // The echo puts a space before the body, so a request without one still ends in a space.
  for (const char* want : {"GET /1 ", "POST /2 body", "GET /3 "}) {
    auto reply = c.Read();
    ASSERT_TRUE(reply) << want;
    EXPECT_EQ(reply->body(), want);
  }
  EXPECT_TRUE(c.ClosedByPeer());
}

// A large body is read straight into the request, up to its last byte; a
// request already waiting behind it is still found.
TEST_F(ServerTest, AnswersARequestSentRightBehindALargeBody) {
  StartEcho();
  Client c(endpoint_);
  const std::string body(200 << 10, 'b');
  ASSERT_TRUE(c.Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body +
                     "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = c.Read();
  ASSERT_TRUE(first);
  // A plain comparison keeps a failure from printing both 200 KiB texts.
  EXPECT_TRUE(first->body() == "POST /big " + body);
  auto second = c.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body(), "GET /next ");
}

// A reply larger than the socket takes at once is written in parts as the
// peer reads, and the connection goes on with the next request.
TEST_F(ServerTest, WritesRepliesLargerThanTheSocketTakesWhole) {
  std::string big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + i % 26);
  }
  Start([&big](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    w.Header().Set("Content-Type", "text/plain");
    w.Write(r.raw_target == "/big" ? big : std::string("small"));
    co_return;
  });
  Client c(endpoint_);
  ASSERT_TRUE(
      c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Not reading yet: the server's first write fills the socket and stops.
  ASSERT_TRUE(testing::Eventually([&] {
    const auto server = c.Server();
    return server && server->unsent > 0;
  }));
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body().size(), big.size());
  EXPECT_TRUE(first->body() == big);
  auto second = c.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body(), "small");
}

TEST_F(ServerTest, ParsesRequestsThatArriveInPieces) {
  StartEcho();
  const std::string bytes =
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  // Piece sizes that split the request line, a field, the blank line, the
  // body and the chunk framing, and join the end of one request to the next.
  for (std::size_t piece : {1, 2, 7, 40}) {
    Client c(endpoint_);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      ASSERT_TRUE(c.Send(bytes.substr(at, piece)));
      ASSERT_TRUE(testing::Eventually([&] { return c.ServerReadAll(); }));
    }
    for (const char* want : {"POST /a hello", "POST /b abcde"}) {
      auto reply = c.Read();
      ASSERT_TRUE(reply) << piece << " " << want;
      EXPECT_EQ(reply->body(), want) << piece;
    }
  }
}

// A large body is read straight into its place in pieces, then, near its
// end, through the read buffer: every byte lands where it belongs.
TEST_F(ServerTest, ReadsALargeBodyThatArrivesInPiecesWhole) {
  StartEcho();
  std::string body(100 << 10, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = 'a' + i % 23;
  const std::string head = "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  // With the head; then pieces read straight in, leaving room behind them;
  // then the last ones, below the size worth a direct read.
  const std::size_t cuts[] = {20 << 10, 50 << 10, 70 << 10,
                              90 << 10, 95 << 10, 100 << 10};
  Client c(endpoint_);
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    ASSERT_TRUE(c.Send((at == 0 ? head : "") + body.substr(at, cut - at)));
    at = cut;
    ASSERT_TRUE(testing::Eventually([&] { return c.ServerReadAll(); }));
  }
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body() == "POST /big " + body);
}

TEST_F(ServerTest, ClosesAfterRepliesThatEndTheConnection) {
  StartEcho();
  struct Case {
    const char* request;
    bool keep_alive;
  };
  // HTTP/1.0 closes unless asked to keep the connection, HTTP/1.1 keeps it unless asked to close.
  // The last case shows that Connection is a list whose words match in any letter case, and that
  // close wins over keep-alive.
  const Case cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Close\r\n\r\n",
       false},
  };
  for (const Case& c : cases) {
    Client client(endpoint_);
    ASSERT_TRUE(client.Send(c.request));
    auto reply = client.Read();
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->body(), "GET / ");
    if (c.keep_alive) {
      EXPECT_EQ((*reply)[bhttp::field::connection], "keep-alive") << c.request;
      // The header alone proves little; a second request on the same connection shows that it was
      // really kept.
      ASSERT_TRUE(client.Send(c.request));
      EXPECT_TRUE(client.Read()) << c.request;
    } else {
      EXPECT_EQ((*reply)[bhttp::field::connection], "close") << c.request;
      EXPECT_TRUE(client.ClosedByPeer()) << c.request;
    }
  }
}

TEST_F(ServerTest, HonoursAHandlersConnectionClose) {
  Start([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    // Of the three fields only Connection is the handler's to decide. The length and the transfer
    // coding follow from the body written, so 999 becomes 3 and chunked disappears.
    w.Header().Set("Connection", "close");
    w.Header().Set("Content-Length", "999");
    w.Header().Set("Transfer-Encoding", "chunked");
    w.Write("abc");
    co_return;
  });
  Client c(endpoint_);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "abc");
  EXPECT_EQ((*reply)[bhttp::field::content_length], "3");
  EXPECT_EQ(reply->count(bhttp::field::transfer_encoding), 0u);
  EXPECT_EQ((*reply)[bhttp::field::connection], "close");
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(ServerTest, AnswersExpectContinueBeforeTheBody) {
  StartEcho();
  Client c(endpoint_);
  // Only the head is sent. The body is held back until the interim reply is read, so a server that
  // waited for the body first would leave both sides waiting until the bound.
  ASSERT_TRUE(
      c.Send("POST /up HTTP/1.1\r\nHost: x\r\nExpect: "
             "100-continue\r\nContent-Length: 5\r\n\r\n"));
  // A 1xx reply has no body, so the parser is done after its header and the final reply is read
  // separately.
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->result_int(), 100);
  ASSERT_TRUE(c.Send("hello"));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 200);
  EXPECT_EQ(reply->body(), "POST /up hello");
}

TEST_F(ServerTest, ReadsChunkedBodiesWhole) {
  StartEcho();
  Client c(endpoint_);
  // The chunks of 5 and 7 bytes join to "hello, world". Neither the extension behind the second
  // size nor the trailer reaches the body.
  ASSERT_TRUE(c.Send(
      "POST /push HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nTrailer: t\r\n\r\n"));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "POST /push hello, world");
  // The Host field is moved into the request's host and no longer appears among its headers. The
  // target names no host, so the URL's host is empty.
  EXPECT_EQ(recorder_.Next(), "url.host= host=x has_host_field=0 chunked=1");
}

TEST_F(ServerTest, FillsTheUrlHostOnlyFromTheTarget) {
  StartEcho();
  struct Case {
    const char* request;
    const char* seen;
  };
  // A host in the target goes into both url.host and host, and it beats the Host field: "other" is
  // not seen in the second case. With a plain path the Host field fills host alone.
  const Case cases[] = {
      {"GET /poll HTTP/1.1\r\nHost: node1.example.com:9100\r\n\r\n",
       "url.host= host=node1.example.com:9100 has_host_field=0 chunked=0"},
      {"GET http://node1.example.com:9100/metrics HTTP/1.1\r\nHost: "
       "other\r\n\r\n",
       "url.host=node1.example.com:9100 host=node1.example.com:9100 "
       "has_host_field=0 chunked=0"},
      {"CONNECT node1.example.com:443 HTTP/1.1\r\nHost: "
       "node1.example.com:443\r\n\r\n",
       "url.host=node1.example.com:443 host=node1.example.com:443 "
       "has_host_field=0 chunked=0"},
  };
  Client c(endpoint_);
  for (const Case& cs : cases) {
    ASSERT_TRUE(c.Send(cs.request));
    ASSERT_TRUE(c.Read()) << cs.request;
    EXPECT_EQ(recorder_.Next(), cs.seen);
  }
}

TEST_F(ServerTest, RejectsMalformedRequestsAndCloses) {
  StartEcho();
  // The faults sit in different places: the request line, a field name, the target, a repeated
  // Host, two lengths that disagree, an unknown transfer coding, a chunk size that is no hex
  // number, and the protocol version.
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /a HTTP/1.1\r\nBad Field: x\r\n\r\n",
      "GET poll HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: "
      "2\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET / HTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1x\r\nHost: x\r\n\r\n",
  };
  for (const char* request : cases) {
    // Each rejection closes its connection, so each case needs a new one.
    Client c(endpoint_);
    ASSERT_TRUE(c.Send(request));
    auto reply = c.Read();
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(reply->result_int(), 400) << request;
    EXPECT_EQ(reply->body(), "400 Bad Request\n");
    EXPECT_EQ((*reply)[bhttp::field::connection], "close");
    EXPECT_TRUE(c.ClosedByPeer()) << request;
  }
}

TEST_F(ServerTest, RejectsWhatItCannotServeAndCloses) {
  StartEcho();
  // Among the 1.x versions 1.2 is refused as well. The last request never sends its one body byte,
  // so the 417 has to come from the head alone.
  const std::pair<const char*, int> cases[] = {
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"GET / HTTP/0.9\r\nHost: x\r\n\r\n", 505},
      {"GET / HTTP/1.2\r\nHost: x\r\n\r\n", 505},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\nContent-Length: "
       "1\r\n\r\n",
       417},
  };
  for (const auto& [request, status] : cases) {
    Client c(endpoint_);
    ASSERT_TRUE(c.Send(request));
    auto reply = c.Read();
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(reply->result_int(), status) << request;
    EXPECT_TRUE(c.ClosedByPeer()) << request;
  }
}

TEST_F(ServerTest, RejectsAnOversizedHeaderBlockWith431) {
  StartEcho();
  Client c(endpoint_);
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: ";
  // The value by itself is as long as the limit, so the request line and the field names push the
  // block over it.
  request.append(kMaxHeaderBytes, 'a');
  request.append("\r\n\r\n");
  c.Send(request);  // the server may stop reading before the end
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 431);
  EXPECT_EQ(reply->body(), "431 Request Header Fields Too Large\n");
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(ServerTest, RejectsAnOversizedBodyWith413) {
  StartEcho();
  // The first two cases announce a body that is too large and then send three bytes. The 413 must
  // come from the announced size, not from counting what arrives.
  const std::string cases[] = {
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
          std::to_string(kMaxBodyBytes + 1) + "\r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n4000001\r\nabc",
      // The limit holds for the sum of the chunks too.
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3ffffff\r\n",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Client c(endpoint_);
    ASSERT_TRUE(c.Send(cases[i]));
    // The first chunk has 0x3ffffff bytes, 64 MiB less one, and is sent in full. The next chunk's
    // 2 bytes bring the sum to 0x4000001, the size that the second case announces in one chunk.
    // The result of the send is ignored, because the server may close before it has taken
    // everything.
    if (i == 2) {
      c.Send(std::string((64 << 20) - 1, 'a') + "\r\n2\r\nab\r\n0\r\n\r\n");
    }
    auto reply = c.Read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->result_int(), 413) << i;
    EXPECT_EQ(reply->body(), "http: request body too large\n");
    EXPECT_EQ((*reply)[bhttp::field::content_type],
              "text/plain; charset=utf-8");
    EXPECT_TRUE(c.ClosedByPeer()) << i;
  }
}

TEST_F(ServerTest, BodyLimitIsTheConfiguredOne) {
  Start(
      [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        w.Write(std::to_string(r.body.size()));
        co_return;
      },
      {.max_body = 100});
  const std::string body(100, 'b');
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + body, 200},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n" + body + "b",
       413},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n64\r\n" +
           body + "\r\n0\r\n\r\n",
       200},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n64\r\n" +
           body + "\r\n1\r\nb\r\n0\r\n\r\n",
       413},
  };
  for (const Case& c : cases) {
    Client client(endpoint_);
    ASSERT_TRUE(client.Send(c.request));
    auto reply = client.Read();
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->result_int(), c.status) << c.request;
    if (c.status == 200) {
      EXPECT_EQ(reply->body(), "100");
    }
  }
}

// Once the header is in, only a chunk-size line or the trailers can stay
// unparsed; without a bound an endless one grew the server's memory.
TEST_F(ServerTest, RejectsEndlessChunkLinesAndTrailersWith400) {
  StartEcho();
  const std::string head =
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Longer than the header limit and without a line end, so the parser cannot finish the line it
  // is in.
  const std::string endless(kMaxHeaderBytes + 1024, 'a');
  // The first text never gets past a chunk's size line. The second has a complete body and then a
  // trailer without an end.
  const std::string cases[] = {
      head + "5;ext=" + endless,
      head + "5\r\nhello\r\n0\r\nX-Trailer: " + endless,
  };
  for (const std::string& request : cases) {
    Client c(endpoint_);
    c.Send(request);  // the server may stop reading before the end
    auto reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 400);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  // Extensions and trailers of a sane size pass.
  Client c(endpoint_);
  // Shows that the bound refuses size, not extensions or trailers as such.
  ASSERT_TRUE(c.Send(head + "5;name=value\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "POST / hello");
}

// Bodies share one budget; one that does not fit is refused before it is
// read, and nothing in flight is disturbed.
TEST_F(ServerTest, RefusesBodiesBeyondTheBudgetWith503) {
  std::atomic<int> refusals = 0;
  // The callback counts refusals on the server's threads, hence the atomic counter.
  BodyBudget budget(1000, [&] { ++refusals; });
  std::atomic<bool> release = false;
  Start(
      [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        // The body has been read by the time a handler runs, so this entry tells the test that the
        // bytes are already counted in the budget.
        recorder_.Add("in " + r.body.substr(0, 3));
        // Keeps the request, and with it its share of the budget, in flight until the test sets
        // release.
        if (r.raw_target == "/hold") co_await WaitFor(release);
        w.Write(r.raw_target + " " + std::to_string(r.body.size()));
      },
      {.body_budget = &budget});
  auto post = [](std::string_view target, std::size_t size) {
    return "POST " + std::string(target) +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
           "\r\n\r\n" + std::string(size, 'b');
  };

  Client held(endpoint_);
  ASSERT_TRUE(held.Send(post("/hold", 600)));
  ASSERT_EQ(recorder_.Next(), "in bbb");
  EXPECT_EQ(budget.in_use(), 600u);

  // With 600 of 1000 in use, 401 more would make 1001. In the chunked request a size of hex 100 is
  // 256: the first chunk fits with 856 in use, the second would need 1112 and is refused midway.
  const std::string refused[] = {
      post("/a", 401),
      // A chunk is taken when its size arrives.
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "100\r\n" +
          std::string(256, 'c') + "\r\n100\r\n" + std::string(256, 'c') +
          "\r\n0\r\n\r\n",
  };
  for (const std::string& request : refused) {
    Client c(endpoint_);
    // The result is ignored, because the server may refuse and close before it has taken the whole
    // body.
    c.Send(request);
    auto reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 503);
    EXPECT_EQ(reply->body(),
              "503 Service Unavailable: too many request bodies in flight\n");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  EXPECT_EQ(refusals.load(), 2);

  Client fits(endpoint_);
  // 600 + 400 uses the budget to the last byte and is still accepted. It also needs the 256 bytes
  // of the chunk taken for the refused request to be back.
  ASSERT_TRUE(fits.Send(post("/b", 400)));
  auto reply = fits.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "/b 400");

  release = true;
  reply = held.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "/hold 600");
  // Given back once the requests are over: the whole budget fits again.
  ASSERT_TRUE(held.Send(post("/all", 1000)));
  reply = held.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "/all 1000");
}

// Past the bound, a new connection is closed unanswered; the open ones are
// served, and a connection that ends makes room for the next.
TEST_F(ServerTest, ClosesConnectionsBeyondTheBound) {
  Start(
      [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        w.Write("ok");
        co_return;
      },
      {.max_connections = 2});
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  auto served = [&](Client& c) {
    if (!c.Send(get)) return false;
    auto reply = c.Read();
    return reply && reply->body() == "ok";
  };
  Client a(endpoint_), b(endpoint_);
  ASSERT_TRUE(served(a));
  ASSERT_TRUE(served(b));
  {
    Client over(endpoint_);
    over.Send(get);
    EXPECT_TRUE(over.ClosedByPeer());
  }
  EXPECT_TRUE(served(a));
  a.Close();
  // The server learns of the close when its connection reads it.
  bool room = false;
  for (int i = 0; i < 100 && !room; ++i) {
    Client next(endpoint_);
    room = served(next);
    if (!room) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(room);
}

// A peer may not hold a connection by sending nothing, or a head byte by
// byte; a handler that waits long is not idle.
TEST_F(ServerTest, ClosesSlowHeadsAndIdleConnectionsButNotLongHandlers) {
  // The handler's wait of 1 s is longer than the 300 ms for a head and the 500 ms for an idle
  // connection, so either timer running during a handler would cut the reply off.
  Start(
      [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        if (r.raw_target == "/slow") {
          auto ex = co_await asio::this_coro::executor;
          asio::steady_timer timer(ex, 1s);
          co_await timer.async_wait(asio::use_awaitable);
        }
        w.Write("done");
      },
      {.head_timeout = 300ms, .idle_timeout = 500ms});

  {  // Connects and says nothing: closed without a word.
    Client c(endpoint_);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {  // Half a head, then a byte now and then: 408.
    Client c(endpoint_);
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n"));
    // Sends a byte every 50 ms for up to 1 s. If each byte restarted the 300 ms head timer, it
    // would not run out during the loop. A failed send means that the server has already closed,
    // and ends the loop early.
    for (int i = 0; i < 20 && c.Send("X"); ++i)
      std::this_thread::sleep_for(50ms);
    auto reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 408);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {  // A handler longer than both bounds is answered; then the kept-alive
     // connection idles out.
    Client c(endpoint_);
    ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body(), "done");
    // Within the idle bound a second request is served.
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    reply = c.Read();
    ASSERT_TRUE(reply);
    // Nothing more is sent, so the idle bound closes the connection well within the client's own
    // wait.
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

TEST_F(ServerTest, AnswersOptionsAsteriskItselfAndPassesOtherAsterisksOn) {
  Router router;
  std::atomic<int> calls{0};
  // The handler exists only to prove that it is not called; an asterisk must not match a
  // registered path.
  router.Handle("/x", [&](ResponseWriter&, Request&) -> asio::awaitable<void> {
    ++calls;
    co_return;
  });
  // The lambda is no coroutine: it passes on the router's awaitable. The router is held by
  // reference and has to outlive the requests.
  Start([&router](ResponseWriter& w, Request& r) {
    return router.ServeHTTP(w, r);
  });
  Client c(endpoint_);
  ASSERT_TRUE(c.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto options = c.Read();
  ASSERT_TRUE(options);
  // A 200 shows that the request did not reach the router, which answers an asterisk with 400, as
  // the GET below gets.
  EXPECT_EQ(options->result_int(), 200);
  EXPECT_EQ((*options)[bhttp::field::content_length], "0");
  EXPECT_EQ(options->body(), "");

  ASSERT_TRUE(c.Send("GET * HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto get = c.Read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->result_int(), 400);
  EXPECT_EQ(get->body(), "");
  EXPECT_EQ((*get)[bhttp::field::connection], "close");
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ServerTest, FramesAndTypesRepliesItself) {
  Start([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    const std::string& path = r.url.path;
    if (path == "/html") {
      // No type is set here or for /text, so the server derives it from the body.
      w.Write("<html><body>hi</body></html>");
    } else if (path == "/text") {
      w.Write("# HELP up\nup 1\n");
    } else if (path == "/typed") {
      w.Header().Set("Content-Type", "application/json");
      w.Write("<html>");
    } else if (path == "/encoded") {
      // Encoded bytes say nothing about the type of the content, so no Content-Type is added.
      w.Header().Set("Content-Encoding", "gzip");
      w.Write("\x1f\x8b\x08");
    } else if (path == "/no-content") {
      w.WriteHeader(204);
      // A 204 reply has no body; the text is dropped and no length is sent. Sent anyway, it would
      // be taken for the start of the next reply.
      w.Write("dropped");
    } else if (path == "/error") {
      Error(w, "Error pushing: boom", 500);
    } else if (path == "/injection") {
      // CR and LF become one space each, so the value stays on one line and cannot start a field
      // of its own. A field whose name holds a space is left out.
      w.Header().Set("X-Value", "a\r\nInjected: 1");
      w.Header().Set("Bad Name", "x");
    } else if (path == "/head-declared") {
      // A handler may declare a length without writing the body. It is kept for HEAD, where there
      // is no body to measure.
      w.Header().Set("Content-Length", "42");
    }  // anything else writes nothing
    co_return;
  });
  struct Case {
    const char* target;
    int status;
    const char* content_type;  // null: no such field
    // Null here as well means that the field must be missing.
    const char* content_length;
    const char* body;
  };
  const Case cases[] = {
      {"/html", 200, "text/html; charset=utf-8", "28",
       "<html><body>hi</body></html>"},
      {"/text", 200, "text/plain; charset=utf-8", "15", "# HELP up\nup 1\n"},
      {"/typed", 200, "application/json", "6", "<html>"},
      {"/encoded", 200, nullptr, "3", "\x1f\x8b\x08"},
      {"/no-content", 204, nullptr, nullptr, ""},
      {"/error", 500, "text/plain; charset=utf-8", "20",
       "Error pushing: boom\n"},
      {"/nothing", 200, nullptr, "0", ""},
  };
  // One connection serves all the cases, so a reply with wrong framing would also upset the ones
  // after it.
  Client c(endpoint_);
  for (const Case& cs : cases) {
    ASSERT_TRUE(c.Send(std::string("GET ") + cs.target +
                       " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto reply = c.Read();
    ASSERT_TRUE(reply) << cs.target;
    EXPECT_EQ(reply->result_int(), cs.status) << cs.target;
    // Comparing the count catches a doubled field as well as a missing one.
    EXPECT_EQ(reply->count(bhttp::field::content_type),
              cs.content_type ? 1u : 0u)
        << cs.target;
    if (cs.content_type) {
      EXPECT_EQ((*reply)[bhttp::field::content_type], cs.content_type);
    }
    EXPECT_EQ(reply->count(bhttp::field::content_length),
              cs.content_length ? 1u : 0u)
        << cs.target;
    if (cs.content_length) {
      EXPECT_EQ((*reply)[bhttp::field::content_length], cs.content_length);
    }
    EXPECT_EQ(reply->body(), cs.body) << cs.target;
  }
  ASSERT_TRUE(c.Send("GET /error HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto error = c.Read();
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["X-Content-Type-Options"], "nosniff");

  ASSERT_TRUE(c.Send("GET /injection HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto injection = c.Read();
  ASSERT_TRUE(injection);
  EXPECT_EQ((*injection)["X-Value"], "a  Injected: 1");
  EXPECT_EQ(injection->count("Injected"), 0u);
  EXPECT_EQ(injection->count("Bad Name"), 0u);

  // HEAD: the length of the body a GET would get, but no body.
  for (const auto& [target, length] :
       {std::pair{"/html", "28"}, std::pair{"/head-declared", "42"}}) {
    ASSERT_TRUE(
        c.Send(std::string("HEAD ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto head = c.Read(/*head=*/true);
    ASSERT_TRUE(head) << target;
    EXPECT_EQ((*head)[bhttp::field::content_length], length) << target;
  }
  // Still in step: the HEAD replies carried no body bytes.
  ASSERT_TRUE(c.Send("GET /text HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto after = c.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body(), "# HELP up\nup 1\n");
}

TEST_F(ServerTest, PeerCloseFiresTheRequestToken) {
  Start([this](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    recorder_.Add("waiting");
    // Suspends until the server cancels the request. Nothing else ends this wait, so a close that
    // goes unnoticed shows as a timeout of the second Next below.
    co_await r.token->Wait();
    recorder_.Add(std::string(r.token->Error()));
    w.Write("late");
  });
  const std::string_view request =
      "POST /poll HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nnode";
  // The request's end may also come right behind it, usually in the same
  // wake-up of the server, where no further event announces it.
  enum class End { kClose, kHalfClose, kWithTheRequest };
  for (End end : {End::kClose, End::kHalfClose, End::kWithTheRequest}) {
    SCOPED_TRACE(static_cast<int>(end));
    Client c(endpoint_);
    ASSERT_TRUE(c.Send(request));
    // Sent before the test knows that the handler has started, unlike the two ends below, which
    // come while it is already waiting.
    if (end == End::kWithTheRequest) c.ShutdownWrite();
    ASSERT_EQ(recorder_.Next(), "waiting");
    if (end == End::kClose) c.Close();
    if (end == End::kHalfClose) c.ShutdownWrite();
    EXPECT_EQ(recorder_.Next(), "context canceled");
    if (end != End::kClose) {
      // The reply still goes out to a peer that only stopped sending.
      auto reply = c.Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body(), "late");
      EXPECT_TRUE(c.ClosedByPeer());
    }
  }
}

TEST_F(ServerTest, KeepsBytesThatArriveWhileAHandlerRuns) {
  std::atomic<bool> release{false};
  Start([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/slow") {
      recorder_.Add("started");
      co_await WaitFor(release);
      recorder_.Add(r.token->Done() ? "canceled" : "live");
    }
    w.Write(r.url.path);
  });
  Client c(endpoint_);
  ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(recorder_.Next(), "started");
  ASSERT_TRUE(
      c.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\nGET /last HTTP/1.1\r\nHost: "
             "x\r\n"));
  // Read ahead, the last request's head still open; then its end.
  ASSERT_TRUE(testing::Eventually([&] { return c.ServerReadAll(); }));
  ASSERT_TRUE(c.Send("\r\n"));
  ASSERT_TRUE(testing::Eventually([&] { return c.ServerReadAll(); }));
  release = true;
  EXPECT_EQ(recorder_.Next(), "live");
  for (const char* want : {"/slow", "/next", "/last"}) {
    auto reply = c.Read();
    ASSERT_TRUE(reply) << want;
    EXPECT_EQ(reply->body(), want);
  }
}

TEST_F(ServerTest, ReadsAheadOnlySoFarAndLosesNothing) {
  std::atomic<bool> release{false};
  Start([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/slow") {
      recorder_.Add("started");
      co_await WaitFor(release);
    }
    w.Write(r.url.path + " " + std::to_string(r.body.size()));
  });
  Client c(endpoint_);
  ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(recorder_.Next(), "started");
  // More than the read-ahead bound: the send may block until the server
  // resumes reading after the slow request.
  const std::string body(3 * kMaxReadAhead, 'b');
  std::thread sender([&] {
    c.Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body +
           "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  // The server stops reading at the bound: the rest waits in its socket.
  ASSERT_TRUE(testing::Eventually([&] {
    const auto server = c.Server();
    return server && server->unread > 0 && !c.ServerReadAll();
  }));
  release = true;
  sender.join();
  for (std::string want :
       {std::string("/slow 0"), "/big " + std::to_string(body.size()),
        std::string("/after 0")}) {
    auto reply = c.Read();
    ASSERT_TRUE(reply) << want;
    EXPECT_EQ(reply->body(), want);
  }
}

// A body its handler reads as it arrives: bytes that come while the handler
// is busy between two reads (the loop has run and seen them arrive) are read
// by the next one, not left waiting for bytes that never come.
TEST_F(ServerTest, StreamedBodyReadsBytesThatCameWhileItsHandlerWasBusy) {
  std::atomic<bool> release{false};
  ConnectionLimits limits;
  limits.stream_body = [](const Request&) { return true; };
  Start(
      [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        std::string body;
        if (r.body_stream == nullptr) {
          w.Write("not streamed");
          co_return;
        }
        for (bool first = true;; first = false) {
          auto piece = co_await r.body_stream->Read();
          if (!piece || piece->empty()) break;
          body += *piece;
          if (first) {
            recorder_.Add("first " + std::to_string(body.size()));
            co_await WaitFor(release);
          }
        }
        w.Write(body);
      },
      limits);
  Client c(endpoint_);
  ASSERT_TRUE(
      c.Send("POST /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
             "chunked\r\n\r\n5\r\nhello\r\n"));
  ASSERT_EQ(recorder_.Next(), "first 5");
  ASSERT_TRUE(testing::Eventually([&] { return c.ServerReadAll(); }));
  ASSERT_TRUE(c.Send("6\r\n world\r\n0\r\n\r\n"));
  // The rest waits in the socket while the handler's loop runs on.
  ASSERT_TRUE(testing::Eventually([&] {
    const auto server = c.Server();
    return server && server->unread > 0;
  }));
  std::this_thread::sleep_for(50ms);
  release = true;
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "hello world");
}

TEST(HttpDateTest, HasTheImfFixdateFormAndTheCurrentTime) {
  std::string date;
  AppendHttpDate(date);
  // The form has a fixed width: "Sun, 06 Nov 1994 08:49:37 GMT" has 29 characters, with the day
  // and the hours padded to two digits.
  ASSERT_EQ(date.size(), 29u) << date;
  std::tm tm{};
  // strptime returns the first character it did not use, or null on a mismatch. An end at the
  // terminator means that the whole text fits the form.
  const char* end = ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  ASSERT_NE(end, nullptr) << date;
  EXPECT_EQ(*end, '\0') << date;
  const auto now = std::time(nullptr);
  // timegm reads the fields as UTC, where mktime would apply the local zone. Five seconds allow
  // for a slow run.
  EXPECT_LE(std::abs(static_cast<long>(::timegm(&tm) - now)), 5) << date;
}

// A handler that throws is a bug of ours: its request gets a 500, the fault
// an error line, and the server goes on.
TEST_F(ServerTest, AnswersAndLogsAHandlerThatThrows) {
  std::mutex mu;
  std::string lines;
  logger_.emplace(log::Format::kLogfmt, log::Level::kInfo,
                  [&](std::string_view line) {
                    std::lock_guard lock(mu);
                    lines.append(line);
                  });
  Start(
      [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        if (r.url.path == "/throw") throw std::runtime_error("bug in /throw");
        w.Write("ok");
        co_return;
      },
      {.logger = &*logger_});
  Client c(endpoint_);
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto failed = c.Read();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->result_int(), 500);
  EXPECT_TRUE(c.ClosedByPeer());
  {
    std::lock_guard lock(mu);
    EXPECT_NE(lines.find("level=error"), std::string::npos) << lines;
    EXPECT_NE(
        lines.find("msg=\"Request handler failed\" err=\"bug in /throw\""),
        std::string::npos)
        << lines;
  }
  Client next(endpoint_);
  ASSERT_TRUE(next.Send("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = next.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "ok");
}

TEST(ServerListenTest, ReportsBadAddressesAndBusyPorts) {
  platform::runtime::EventLoops loops(1);
  Server first(loops, nullptr);
  // Listen returns an error or nothing, so false means success. The null handler does not matter,
  // as no request is served here.
  ASSERT_FALSE(first.Listen("127.0.0.1:0"));
  const auto port = std::to_string(first.local_endpoint().port());
  EXPECT_NE(first.local_endpoint().port(), 0);

  // The first case needs first to be still listening on its port. The others fail in parsing the
  // address, among them an IPv6 address without brackets, whose port cannot be told from its last
  // group, and a port above 65535.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:" + port,
       "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      {"localhost",
       "listen tcp localhost: address localhost: missing port in address"},
      {"::1:80",
       "listen tcp ::1:80: address ::1:80: too many colons in address"},
      {":99999", "listen tcp :99999: address 99999: invalid port"},
      {"[::1:80",
       "listen tcp [::1:80: address [::1:80: missing ']' in address"},
  };
  for (const auto& [address, want] : cases) {
    // A new server for each address, so one failed Listen cannot affect the next.
    Server s(loops, nullptr);
    auto err = s.Listen(address);
    ASSERT_TRUE(err) << address;
    EXPECT_EQ(err->message, want);
  }
}

TEST(ServerListenTest, ListensOnAllInterfacesWithoutAHost) {
  platform::runtime::EventLoops loops(1);
  Server server(loops, nullptr);
  auto err = server.Listen(":0");
  ASSERT_FALSE(err) << err->message;
  const tcp::endpoint ep = server.local_endpoint();
  EXPECT_NE(ep.port(), 0);
  EXPECT_TRUE(ep.address().is_unspecified());
  // An IPv4 client reaches it (through the dual-stack socket where there is
  // one).
  Client c(ep);
  // No loop runs Serve here: the system completes the connection for a listening socket before
  // anyone accepts it.
  EXPECT_TRUE(c.connected());

  Server named(loops, nullptr);
  err = named.Listen("localhost:0");
  ASSERT_FALSE(err) << err->message;
  // The name may resolve to the IPv4 or the IPv6 loopback address, so the test accepts either.
  EXPECT_TRUE(named.local_endpoint().address().is_loopback());
}

}  // namespace
}  // namespace tolvaren::platform::http
