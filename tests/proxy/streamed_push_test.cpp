// Pushed pages that pass on to their scrape as they arrive: byte for byte in
// either framing, with backpressure both ways, and with each end able to go
// away mid-page.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "tests/proxy/coordinator_peer.h"
#include "tests/proxy/relay_harness.h"
#include "tests/testing/loopback_socket.h"
#include "tests/testing/run_until.h"

#if defined(__SANITIZE_ADDRESS__)
// Freed pieces are reused soon, as without the sanitizer, so that the
// process's memory shows what the relay holds rather than the quarantine.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=4";
}
#endif

namespace tolvaren::testing {
namespace {

// A loopback connection that sends and reads in pieces, so that pages larger
// than anything held here pass through.
class Socket : public LoopbackSocket {
 public:
  using LoopbackSocket::LoopbackSocket;
  // Reads through the end of a head; the head, with what came after it in
  // `rest`.
  std::string ReadHead(std::string& rest) {
    std::string in;
    for (;;) {
      const std::size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        rest = in.substr(end + 4);
        return in.substr(0, end + 4);
      }
      std::string more = ReadSome();
      if (more.empty()) return in;
      in += more;
    }
  }
};

// Byte `i` of every page here: a pattern that shows a lost, doubled or moved
// piece.
char PageByte(std::uint64_t i) {
  return static_cast<char>('a' + (i * 7 + i / 65521) % 26);
}

void FillPiece(std::string& piece, std::uint64_t from, std::size_t size) {
  piece.resize(size);
  for (std::size_t i = 0; i < size; ++i) piece[i] = PageByte(from + i);
}

std::string PagePiece(std::uint64_t from, std::size_t size) {
  std::string piece;
  FillPiece(piece, from, size);
  return piece;
}

std::size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) << 10;
  }
  return 0;
}

// A relay with one client polling as node1 and a scrape for it on its way:
// the scrape's connection, and the ID the client was handed.
class StreamedPushTest : public ::testing::Test {
 protected:
  void StartScrape(Options options = Relay::DefaultOptions(),
                   int receive_buffer = 0, int segment_size = 0) {
    relay_ = std::make_unique<Relay>(options);
    poller_ = std::make_unique<Conn>(relay_->port());
    poller_->Send(Post("/poll", "node1"));
    ASSERT_TRUE(Eventually([&] {
      return CoordinatorPeer::PollsWaiting(relay_->coordinator(), "node1") == 1;
    }));
    prometheus_ =
        std::make_unique<Socket>(relay_->port(), receive_buffer, segment_size);
    prometheus_->Send(
        "GET http://node1:9100/metrics HTTP/1.1\r\nHost: node1:9100\r\n"
        "X-Prometheus-Scrape-Timeout-Seconds: 30\r\n\r\n");
    id_ = HeaderOf(poller_->Read().body(), "Id");
    ASSERT_EQ(id_.size(), 36u);
  }
  // The head of a push whose message has this head and a body of
  // `body_size` bytes still to come (for a push framed by its length).
  std::string PushHead(std::string_view message_head, bool chunked_push,
                       std::uint64_t body_size = 0) {
    const std::string inner = "HTTP/1.1 200 OK\r\nId: " + id_ + "\r\n" +
                              std::string(message_head) + "\r\n";
    std::string head = "POST /push HTTP/1.1\r\nHost: relay\r\n";
    head +=
        chunked_push
            ? "Transfer-Encoding: chunked\r\n"
            : "Content-Length: " + std::to_string(inner.size() + body_size) +
                  "\r\n";
    head += "\r\n";
    return head + (chunked_push ? Chunk(inner) : inner);
  }
  static std::string Chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
  }

  std::unique_ptr<Relay> relay_;
  std::unique_ptr<Conn> poller_;
  std::unique_ptr<Socket> prometheus_;
  std::string id_;
};

// A page in each framing, pushed in either, reaches Prometheus whole: a
// pushed Content-Length stays the reply's, a chunked page is relayed chunked,
// and the push is answered once the page is through.
TEST_F(StreamedPushTest, PagesPassThroughIntactInEitherFraming) {
  constexpr std::size_t kPage = 3 << 20;
  const std::string page = PagePiece(0, kPage);
  for (const auto& [chunked_page, chunked_push] :
       {std::pair{false, true}, std::pair{true, true}, std::pair{false, false},
        std::pair{true, false}}) {
    SCOPED_TRACE(
        std::string(chunked_page ? "chunked page" : "page with a length") +
        (chunked_push ? ", chunked push" : ", push with a length"));
    StartScrape();
    Conn pusher(relay_->port());
    std::string message_head = "Content-Type: text/plain\r\n";
    std::string body;
    if (chunked_page) {
      message_head += "Transfer-Encoding: chunked\r\n";
      for (std::size_t at = 0; at < page.size(); at += 100'000) {
        body += Chunk(std::string_view(page).substr(at, 100'000));
      }
      body += "0\r\n\r\n";
    } else {
      message_head += "Content-Length: " + std::to_string(kPage) + "\r\n";
      body = page;
    }
    // Chunked as the client sends a large page, in pieces that do not fall
    // on the relay's; or with its length, in sends of such pieces.
    pusher.Send(PushHead(message_head, chunked_push, body.size()));
    for (std::size_t at = 0; at < body.size(); at += 70'000) {
      const std::string_view piece = std::string_view(body).substr(at, 70'000);
      pusher.Send(chunked_push ? Chunk(piece) : std::string(piece));
    }
    if (chunked_push) pusher.Send("0\r\n\r\n");

    std::string rest;
    const std::string head = prometheus_->ReadHead(rest);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Content-Type: text/plain\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Id:"), std::string::npos) << head;
    if (chunked_page) {
      EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos)
          << head;
    } else {
      EXPECT_NE(head.find("Content-Length: " + std::to_string(kPage)),
                std::string::npos)
          << head;
    }
    // Read as a client reads the whole reply.
    std::string raw = head + rest;
    for (;;) {
      if (!chunked_page && raw.size() >= head.size() + kPage) break;
      if (chunked_page && raw.ends_with("\r\n0\r\n\r\n")) break;
      std::string more = prometheus_->ReadSome();
      if (more.empty()) break;
      raw += more;
    }
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(64 << 20);
    parser.eager(true);
    boost::system::error_code ec;
    parser.put(asio::buffer(raw), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parser.is_done());
    EXPECT_TRUE(parser.get().body() == page) << parser.get().body().size();
    const Reply pushed = pusher.Read();
    EXPECT_EQ(pushed.result_int(), 200);
    EXPECT_EQ(pushed.body(), "");
  }
}

// The reply's head and the page's first bytes go to Prometheus as soon as
// they are in, though later pieces wait to fill; a page pushed in many small
// chunks then comes whole.
TEST_F(StreamedPushTest, FirstBytesGoAheadOfTheRestOfThePage) {
  StartScrape();
  Conn pusher(relay_->port());
  constexpr std::size_t kFirst = 64 << 10, kPage = 2 << 20;
  pusher.Send(
      PushHead("Content-Length: " + std::to_string(kPage) + "\r\n", true));
  pusher.Send(Chunk(PagePiece(0, kFirst)));
  std::string got;
  const std::string head = prometheus_->ReadHead(got);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  // At least what a type is sniffed from: the head goes with that.
  while (got.size() < 512) {
    const std::string more = prometheus_->ReadSome();
    ASSERT_FALSE(more.empty()) << "the first piece waited for the rest";
    got += more;
  }
  for (std::size_t at = kFirst; at < kPage; at += 3000) {
    pusher.Send(Chunk(PagePiece(at, std::min<std::size_t>(3000, kPage - at))));
  }
  pusher.Send("0\r\n\r\n");
  while (got.size() < kPage) {
    const std::string more = prometheus_->ReadSome();
    if (more.empty()) break;
    got += more;
  }
  EXPECT_TRUE(got == PagePiece(0, kPage)) << got.size();
  const Reply pushed = pusher.Read();
  EXPECT_EQ(pushed.result_int(), 200) << pushed.body();
}

// However the push's chunks fall, the page comes whole: chunks of one byte
// (more of them than a write passes at once), of every size with extensions,
// a size line longer than a piece, and trailers after the last chunk.
TEST_F(StreamedPushTest, PagePushedInOddChunksComesWhole) {
  constexpr std::size_t kPage = 700'000;
  const std::string page = PagePiece(0, kPage);
  struct Case {
    const char* name;
    std::function<std::size_t(std::size_t)> size;  // of the chunk at i
    std::string extension;  // after the size, where the chunk at 5 has it
  };
  const Case cases[] = {
      {"one byte", [](std::size_t) { return std::size_t{1}; }, ""},
      {"every size",
       [](std::size_t i) { return std::size_t{1} + (i * 7919) % 150'000; },
       ";name=value"},
      {"a long size line", [](std::size_t) { return std::size_t{40'000}; },
       ";x=" + std::string(300'000, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartScrape();
    Conn pusher(relay_->port());
    pusher.Send(
        PushHead("Content-Length: " + std::to_string(kPage) + "\r\n", true));
    std::string push;
    for (std::size_t at = 0, i = 0; at < kPage; ++i) {
      const std::size_t n = std::min(c.size(i), kPage - at);
      char size[32];
      std::snprintf(size, sizeof size, "%zx", n);
      push += size + (i == 5 ? c.extension : "") + "\r\n" + page.substr(at, n) +
              "\r\n";
      at += n;
      if (push.size() > (1 << 20)) pusher.Send(std::exchange(push, {}));
    }
    pusher.Send(push + "0\r\nX-Trailer: t\r\n\r\n");
    std::string got;
    prometheus_->ReadHead(got);
    while (got.size() < kPage) {
      const std::string more = prometheus_->ReadSome();
      if (more.empty()) break;
      got += more;
    }
    EXPECT_TRUE(got == page) << got.size();
    EXPECT_EQ(pusher.Read().result_int(), 200);
  }
}

// A push that breaks off mid-page closes Prometheus's connection, since no
// status can tell it any more; one that goes past --web.max-body too.
TEST_F(StreamedPushTest, PushBrokenMidPageClosesTheScrape) {
  for (const bool over_limit : {false, true}) {
    SCOPED_TRACE(over_limit ? "over --web.max-body" : "client gone");
    Options options = Relay::DefaultOptions();
    options.max_body = 2 << 20;
    StartScrape(options);
    {
      // Chunked, as the client pushes a large page: the limit is met on the
      // way.
      Socket pusher(relay_->port());
      pusher.Send(PushHead("Content-Length: 3000000\r\n", true));
      for (std::uint64_t at = 0; at < (over_limit ? 2'500'000 : 1'000'000);
           at += 100'000) {
        pusher.Send(Chunk(PagePiece(at, 100'000)));
      }
      if (!over_limit) pusher.Close();
    }
    std::string rest;
    const std::string head = prometheus_->ReadHead(rest);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    std::size_t got = rest.size();
    for (std::string more; !(more = prometheus_->ReadSome()).empty();) {
      got += more.size();
    }
    EXPECT_LT(got, 3'000'000u);  // cut short, then closed
  }
}

// Prometheus gone mid-page: the rest of the page is read and dropped, and
// the push told why, so the client's connection stays usable.
TEST_F(StreamedPushTest, ScrapeGoneMidPageEndsThePushWithWhy) {
  StartScrape();
  Conn pusher(relay_->port());
  constexpr std::uint64_t kPage = 24 << 20;
  pusher.Send(PushHead("Content-Length: " + std::to_string(kPage) + "\r\n",
                       false, kPage));
  std::thread prometheus_goes([&] {
    std::string rest;
    prometheus_->ReadHead(rest);
    prometheus_->Close();
  });
  for (std::uint64_t at = 0; at < kPage; at += 1 << 20) {
    pusher.Send(PagePiece(at, 1 << 20));
  }
  prometheus_goes.join();
  const Reply pushed = pusher.Read();
  EXPECT_EQ(pushed.result_int(), 500);
  EXPECT_EQ(pushed.body(),
            "Error pushing: the scrape's reply was given up before the end of "
            "the page\n");
}

// A push that stops sending mid-page serves no scrape once the longest
// scrape's time is over: its connection is closed rather than held, with its
// piece, for good.
TEST_F(StreamedPushTest, PushThatStopsSendingIsClosed) {
  Options options = Relay::DefaultOptions();
  options.scrape_max_timeout = std::chrono::milliseconds(500);
  StartScrape(options);
  Socket pusher(relay_->port());
  pusher.Send(PushHead("Content-Length: 3000000\r\n", true));
  pusher.Send(Chunk(PagePiece(0, 100'000)));
  std::string rest;
  EXPECT_TRUE(prometheus_->ReadHead(rest).starts_with("HTTP/1.1 200 OK\r\n"));
  while (!prometheus_->ReadSome().empty()) {
  }
  while (!pusher.ReadSome().empty()) {
  }
  char byte;
  EXPECT_EQ(::recv(pusher.fd(), &byte, 1, MSG_DONTWAIT), 0)
      << "the push's connection is still open";
}

// A Prometheus that reads nothing stops the push: the relay takes only what
// the sockets on the way hold, not the page.
TEST_F(StreamedPushTest, ReaderThatStopsReadingStopsThePush) {
  StartScrape(Relay::DefaultOptions(), 4096);
  Socket pusher(relay_->port());
  constexpr std::uint64_t kPage = 60 << 20;
  pusher.Send(PushHead("Content-Length: " + std::to_string(kPage) + "\r\n",
                       false, kPage));
  const std::string page = PagePiece(0, kPage);
  const std::size_t taken =
      pusher.SendWhileTaken(page, std::chrono::milliseconds(1500));
  // Loopback sockets hold a few MiB each way; the page is ten times that.
  EXPECT_LT(taken, kPage / 2) << taken;
  EXPECT_EQ(relay_->body_budget().in_use(), 0u);
}

// A page larger than the default body limit passes byte for byte once
// --web.max-body allows it, while the relay holds a small part of it.
TEST_F(StreamedPushTest, PageLargerThanTheDefaultLimitPassesWithLittleMemory) {
  Options options = Relay::DefaultOptions();
  constexpr std::uint64_t kPage = 96 << 20;
  options.max_body = 128 << 20;
  StartScrape(options);
  const std::size_t before = ResidentBytes();
  std::atomic<std::size_t> peak{before};
  // Nothing here holds more than a piece either, and every buffer is reused.
  std::thread push([&] {
    Conn pusher(relay_->port());
    pusher.Send(
        PushHead("Content-Length: " + std::to_string(kPage) + "\r\n", true));
    std::string piece;
    for (std::uint64_t at = 0; at < kPage; at += 1 << 20) {
      FillPiece(piece, at, 1 << 20);
      pusher.Send("100000\r\n");
      pusher.Send(piece);
      pusher.Send("\r\n");
    }
    pusher.Send("0\r\n\r\n");
    EXPECT_EQ(pusher.Read().result_int(), 200);
  });
  std::string rest;
  const std::string head = prometheus_->ReadHead(rest);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kPage)),
            std::string::npos)
      << head;
  std::uint64_t at = 0;
  bool intact = true;
  auto check = [&](std::string_view bytes) {
    for (char c : bytes) intact = intact && c == PageByte(at++);
    peak = std::max(peak.load(), ResidentBytes());
  };
  check(rest);
  std::unique_ptr<char[]> buf(new char[1 << 16]);
  while (at < kPage) {
    const std::size_t n = prometheus_->ReadInto(buf.get(), 1 << 16);
    if (n == 0) break;
    check(std::string_view(buf.get(), n));
  }
  push.join();
  EXPECT_EQ(at, kPage);
  EXPECT_TRUE(intact);
  EXPECT_LT(peak - before, kPage / 3) << (peak - before);
}

// A Prometheus that reads slowly but steadily keeps its scrape however long
// a piece takes to drain: each write that moves bytes restarts
// --web.write-timeout, also for a piece of more chunks than one write passes.
TEST_F(StreamedPushTest, SlowSteadyReaderOutlastsTheWriteTimeout) {
  Options options = Relay::DefaultOptions();
  options.write_timeout = std::chrono::milliseconds(600);
  // Small segments keep the relay's send buffer small: a piece takes many
  // waits for room.
  StartScrape(options, 4096, 1000);
  // Chunks small enough that a piece holds some 240 of them.
  constexpr std::size_t kPage = 1500'000, kChunk = 1100;
  const std::string page = PagePiece(0, kPage);
  std::thread push([&] {
    Conn pusher(relay_->port());
    std::string push =
        PushHead("Content-Length: " + std::to_string(kPage) + "\r\n", true);
    for (std::size_t at = 0; at < kPage; at += kChunk) {
      push += Chunk(std::string_view(page).substr(at, kChunk));
    }
    pusher.Send(push + "0\r\n\r\n");
    pusher.Read();
  });
  // At most 400 KB/s: a piece of 256 KiB drains in well over the timeout, at
  // no point stalled for as long as it.
  std::string got;
  prometheus_->ReadHead(got);
  std::unique_ptr<char[]> buf(new char[8192]);
  while (got.size() < kPage) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t n = prometheus_->ReadInto(buf.get(), 8192);
    if (n == 0) break;
    got.append(buf.get(), n);
  }
  push.join();
  EXPECT_TRUE(got == page) << got.size();
}

}  // namespace
}  // namespace tolvaren::testing
