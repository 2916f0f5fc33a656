// Holds many idle polls of distinct FQDNs open on the relay and measures what
// they cost it: resident memory per waiting poll, the time to answer /clients
// and /metrics at that size, and how long a poll stalls while an expiry pass
// runs. Prints key=value lines on stdout for bench/idle-polls.
//
// usage: tolvaren-bench-polls --relay=HOST:PORT --relay-pid=PID --count=N
//            [--hold=H] [--sources=8] [--concurrency=256]
//            [--probe-at-ms=EPOCH_MS]... [--probe-window-ms=2500]
// It makes N clients known to the relay: N-H of them poll once, are scraped
// once and go (a churning fleet, which leaves only the registry entry), and H
// (default N) keep a poll waiting, each on its own connection. Waiting polls
// come from 127.0.0.2 .. 127.0.0.(1+sources) so that H can exceed the
// ephemeral ports of one source address. Each --probe-at-ms names a moment
// (Unix epoch, milliseconds) around which a probe measures poll latency.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "bench/load_net.h"

namespace tolvaren::bench {
namespace {

namespace http = boost::beast::http;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Realistic FQDN length: what the relay stores per client depends on it.
constexpr std::string_view kSuffix = ".idle.bench.example.net";
constexpr std::string_view kProbeFqdn = "gc-probe";

/// Command-line settings; a plain value.
struct Settings {
  Address relay;
  pid_t relay_pid = 0;
  int count = 0;
  int hold = -1;
  int sources = 8;
  int concurrency = 256;
  std::vector<std::int64_t> probe_at_ms;
  int probe_window_ms = 2500;
};

/// Poll latencies seen around one expected expiry pass; a plain value.
struct ProbeResult {
  std::vector<double> micros;
  double max_us = 0;
  std::int64_t max_at_ms = 0;  // relative to the expected pass
  int failures = 0;   // rounds ended early, for any of the reasons below
  int reordered = 0;  // the newer poll got the 408: it registered first
  int lost = 0;       // neither poll was answered within the bound
};

std::string fqdnOf(int i) {
  return "node-" + std::to_string(i) + std::string(kSuffix);
}

std::string pollMessage(const Address& relay, std::string_view fqdn) {
  return "POST /poll HTTP/1.1\r\nHost: " + relay.Text() +
         "\r\nContent-Length: " + std::to_string(fqdn.size()) + "\r\n\r\n" +
         std::string(fqdn);
}

asio::awaitable<void> pause(std::chrono::microseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kTuple);
}

// Reads one response within `bound`: true when it came and was a 408;
// `timed_out` tells a read ended by the bound from other failures.
asio::awaitable<bool> got408Within(tcp::socket& socket,
                                   boost::beast::flat_buffer& buffer,
                                   std::chrono::milliseconds bound,
                                   bool& timed_out) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, bound);
  deadline.async_wait([&socket](boost::system::error_code ec) {
    if (!ec) socket.cancel();
  });
  http::response_parser<http::string_body> parser;
  auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
  deadline.cancel();
  timed_out = ec == asio::error::operation_aborted;
  co_return !ec && parser.get().result() == http::status::request_timeout;
}

long countOf(std::string_view text, std::string_view what) {
  long n = 0;
  for (auto at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// The bytes a gzip member decodes to; empty when it does not decode.
std::string gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc;
  do {
    const std::size_t used = out.size();
    out.resize(used + (1 << 20));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = 1 << 20;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(used + (1 << 20) - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) out.clear();
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

/// The open polls and their counters; owned by Run for the tool's life, used
/// on the one I/O thread only.
class IdlePolls {
 public:
  explicit IdlePolls(Settings s) : s_(std::move(s)) {}
  asio::awaitable<int> Run();

 private:
  asio::awaitable<void> opener();
  asio::awaitable<void> churner();
  asio::awaitable<ProbeResult> probe(std::int64_t at_ms);
  asio::awaitable<long> listed();
  asio::awaitable<long> registered();
  asio::awaitable<void> timeClients(bool gzip);
  void report(const char* key, double value) {
    std::printf("%s=%.3f\n", key, value);
  }
  void report(const char* key, long value) {
    std::printf("%s=%ld\n", key, value);
  }

  Settings s_;
  std::vector<std::unique_ptr<tcp::socket>> polls_;
  int next_ = 0;
  int next_churn_ = 0;
  long failed_ = 0;
  long churn_failed_ = 0;
  long ended_early_ = 0;
  bool closing_ = false;
};

asio::awaitable<void> IdlePolls::opener() {
  auto ex = co_await asio::this_coro::executor;
  for (int i = next_++; i < s_.hold; i = next_++) {
    auto socket = std::make_unique<tcp::socket>(ex);
    auto from = asio::ip::make_address_v4(
        0x7f000002u + static_cast<unsigned>(i % s_.sources));
    auto connected = co_await Connect(*socket, s_.relay.Endpoint(), from);
    if (connected) {
      if (failed_++ < 5)
        std::fprintf(stderr, "poll %d: connect: %s\n", i,
                     connected.message().c_str());
      continue;
    }
    auto message = pollMessage(s_.relay, fqdnOf(s_.count - s_.hold + i));
    auto [sent, n] =
        co_await asio::async_write(*socket, asio::buffer(message), kTuple);
    if (sent) {
      if (failed_++ < 5)
        std::fprintf(stderr, "poll %d: send: %s\n", i, sent.message().c_str());
      continue;
    }
    // A waiting poll gets no byte until a scrape comes; any reply or close
    // before we hang up means the relay did not keep it.
    tcp::socket* held = socket.get();
    socket->async_wait(
        tcp::socket::wait_read, [this, held, i](boost::system::error_code ec) {
          if (closing_ || ec == asio::error::operation_aborted) return;
          // The first few say what ended them: a reply's first line, the
          // relay closing, or a reset.
          if (ended_early_++ < 5) {
            char first[64] = {};
            boost::system::error_code read_ec;
            held->non_blocking(true, read_ec);
            const std::size_t n =
                held->receive(asio::buffer(first, sizeof first - 1),
                              tcp::socket::message_peek, read_ec);
            std::string_view line(first, n);
            line = line.substr(0, line.find('\r'));
            std::fprintf(stderr, "poll %d ended early: %s\n", i,
                         n > 0 ? std::string(line).c_str()
                               : (read_ec ? read_ec.message().c_str()
                                          : "closed by the relay"));
          }
        });
    polls_[i] = std::move(socket);
  }
}

// One short-lived client after another over two kept-alive connections: it
// polls, is scraped, pushes a tiny page and goes, leaving its registry entry.
asio::awaitable<void> IdlePolls::churner() {
  auto ex = co_await asio::this_coro::executor;
  auto relay = s_.relay.Endpoint();
  std::optional<tcp::socket> poller, scraper;
  boost::beast::flat_buffer poll_buffer, scrape_buffer;
  for (int i = next_churn_++; i < s_.count - s_.hold; i = next_churn_++) {
    if (!poller) {
      poller.emplace(ex);
      scraper.emplace(ex);
      poll_buffer.clear();
      scrape_buffer.clear();
      auto ec = co_await Connect(*poller, relay, std::nullopt);
      if (!ec) ec = co_await Connect(*scraper, relay, std::nullopt);
      if (ec) {
        ++churn_failed_;
        poller.reset();
        co_await pause(std::chrono::milliseconds(10));
        continue;
      }
    }
    const std::string fqdn = fqdnOf(i);
    const std::string poll = pollMessage(s_.relay, fqdn);
    const std::string scrape =
        "GET http://" + fqdn + ":9100/metrics HTTP/1.1\r\nHost: " + fqdn +
        ":9100\r\nX-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n";
    bool ok = false;
    do {
      auto [poll_ec, poll_n] =
          co_await asio::async_write(*poller, asio::buffer(poll), kTuple);
      if (poll_ec) break;
      auto [scrape_ec, scrape_n] =
          co_await asio::async_write(*scraper, asio::buffer(scrape), kTuple);
      if (scrape_ec) break;
      http::response_parser<http::string_body> job;
      auto [job_ec, job_n] =
          co_await http::async_read(*poller, poll_buffer, job, kTuple);
      if (job_ec || job.get().result() != http::status::ok) break;
      const std::string response =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nId: " +
          std::string(ScrapeId(job.get().body())) + "\r\n\r\nok";
      const std::string push =
          "POST /push HTTP/1.1\r\nHost: " + s_.relay.Text() +
          "\r\nContent-Length: " + std::to_string(response.size()) +
          "\r\n\r\n" + response;
      auto [push_ec, push_n] =
          co_await asio::async_write(*poller, asio::buffer(push), kTuple);
      if (push_ec) break;
      http::response_parser<http::string_body> pushed, scraped;
      auto [pushed_ec, pushed_n] =
          co_await http::async_read(*poller, poll_buffer, pushed, kTuple);
      if (pushed_ec || pushed.get().result() != http::status::ok) break;
      auto [scraped_ec, scraped_n] =
          co_await http::async_read(*scraper, scrape_buffer, scraped, kTuple);
      if (scraped_ec || scraped.get().result() != http::status::ok) break;
      ok = true;
    } while (false);
    if (!ok) {
      if (churn_failed_++ < 5)
        std::fprintf(stderr, "churned client %d failed\n", i);
      poller.reset();
      scraper.reset();
    }
  }
}

// Asks for gzip, so that counting at a million clients moves a few MB, not
// tens, and leaves no large freed buffer in the relay's heap.
asio::awaitable<long> IdlePolls::listed() {
  auto clients = co_await Get(s_.relay, "/clients", "gzip");
  if (clients.status != 200) co_return -1;
  const std::string text = clients.content_encoding == "gzip"
                               ? gunzip(clients.body)
                               : std::move(clients.body);
  co_return countOf(text, std::string(kSuffix) + "\"");
}

// The relay's gauge of known clients, from /metrics: -1 if not found.
asio::awaitable<long> IdlePolls::registered() {
  auto got = co_await Get(s_.relay, "/metrics");
  const auto at = got.body.find("\ntolvaren_proxy_clients ");
  if (got.status != 200 || at == std::string::npos) co_return -1;
  // The library writes a million as "1e+06".
  co_return std::lround(std::strtod(got.body.c_str() + at + 24, nullptr));
}

// Five GETs of /clients, plain or gzipped: time, bytes, and the relay's peak
// resident memory during each against its memory just before.
asio::awaitable<void> IdlePolls::timeClients(bool gzip) {
  const char* key = gzip ? "clients_gzip" : "clients";
  std::vector<double> millis;
  std::size_t bytes = 0, decoded = 0;
  long peak_extra = -1;
  for (int i = 0; i < 5; ++i) {
    const long before = RssKib(s_.relay_pid);
    const bool peak = ResetPeakRss(s_.relay_pid);
    auto got = co_await Get(s_.relay, "/clients", gzip ? "gzip" : "");
    if (peak)
      peak_extra = std::max(peak_extra, PeakRssKib(s_.relay_pid) - before);
    if (got.status != 200) {
      std::fprintf(stderr, "GET /clients: %d %s\n", got.status,
                   got.body.c_str());
      continue;
    }
    millis.push_back(got.millis);
    bytes = got.body.size();
    decoded = got.content_encoding == "gzip" ? gunzip(got.body).size() : bytes;
  }
  std::printf(
      "%s_ms_median=%.3f\n%s_ms_max=%.3f\n%s_bytes=%zu\n%s_decoded_bytes=%zu\n"
      "%s_peak_extra_kib=%ld\n",
      key, median(millis), key,
      millis.empty() ? 0 : *std::max_element(millis.begin(), millis.end()), key,
      bytes, key, decoded, key, peak_extra);
}

// Two connections take turns polling one FQDN: each new poll displaces the
// waiting one, whose 408 ends the measurement. The relay's poll path takes the
// registry lock that an expiry pass holds, so a pass shows as one slow sample.
// A poll that registers while the one it should displace has not started to
// wait is displaced by that one in turn (allowed: the relay knows no other
// order than its own), and the newer poll gets the 408; then the pair starts
// over on a new FQDN. Such rounds count as reordered; rounds where neither
// poll is answered count as lost.
asio::awaitable<ProbeResult> IdlePolls::probe(std::int64_t at_ms) {
  ProbeResult result;
  auto ex = co_await asio::this_coro::executor;
  auto start_us = at_ms * 1000 - 500'000;
  auto end_us = at_ms * 1000 + s_.probe_window_ms * 1000;
  if (auto wait = start_us - WallMicros(); wait > 0) {
    co_await pause(std::chrono::microseconds(wait));
  }
  for (int round = 0; WallMicros() < end_us && result.failures < 20; ++round) {
    const std::string message = pollMessage(
        s_.relay, std::string(kProbeFqdn) + "-" + std::to_string(at_ms) + "-" +
                      std::to_string(round));
    tcp::socket a(ex), b(ex);
    boost::beast::flat_buffer buffer_a, buffer_b;
    auto ec = co_await Connect(a, s_.relay.Endpoint(), std::nullopt);
    if (!ec) ec = co_await Connect(b, s_.relay.Endpoint(), std::nullopt);
    if (ec) {
      ++result.failures;
      continue;
    }
    tcp::socket* waiting = &a;
    tcp::socket* next = &b;
    boost::beast::flat_buffer* waiting_buffer = &buffer_a;
    boost::beast::flat_buffer* next_buffer = &buffer_b;
    co_await asio::async_write(a, asio::buffer(message), kTuple);
    co_await pause(std::chrono::milliseconds(2));
    while (WallMicros() < end_us) {
      auto t0 = WallMicros();
      auto [wec, wn] =
          co_await asio::async_write(*next, asio::buffer(message), kTuple);
      bool timed_out = false;
      const bool displaced = co_await got408Within(
          *waiting, *waiting_buffer, std::chrono::seconds(1), timed_out);
      auto t1 = WallMicros();
      if (wec || !displaced) {
        ++result.failures;
        if (!wec && timed_out) {
          // Did the newer poll get the answer instead?
          bool ignored = false;
          const bool reordered = co_await got408Within(
              *next, *next_buffer, std::chrono::milliseconds(200), ignored);
          ++(reordered ? result.reordered : result.lost);
        }
        break;
      }
      double us = static_cast<double>(t1 - t0);
      result.micros.push_back(us);
      if (us > result.max_us) {
        result.max_us = us;
        result.max_at_ms = (t0 - at_ms * 1000) / 1000;
      }
      std::swap(waiting, next);
      std::swap(waiting_buffer, next_buffer);
      co_await pause(std::chrono::microseconds(500));
    }
  }
  co_return result;
}

// Runs `workers` copies of a coroutine and waits for all of them.
template <typename Make>
asio::awaitable<void> all(int workers, Make make) {
  auto ex = co_await asio::this_coro::executor;
  int running = workers;
  asio::steady_timer done(ex, asio::steady_timer::time_point::max());
  for (int w = 0; w < workers; ++w) {
    asio::co_spawn(ex, make(), [&](std::exception_ptr e) {
      if (e) std::fprintf(stderr, "a worker failed with an exception\n");
      if (--running == 0) done.cancel();
    });
  }
  co_await done.async_wait(kTuple);
}

asio::awaitable<int> IdlePolls::Run() {
  report("rss_start_kib", RssKib(s_.relay_pid));
  report("fds_start", OpenFiles(s_.relay_pid));
  report("listed_start", co_await listed());

  auto t0 = std::chrono::steady_clock::now();
  if (s_.count > s_.hold) {
    co_await all(std::min(s_.concurrency, 64), [this] { return churner(); });
    report("churn_seconds",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
               .count());
    report("churn_failed", churn_failed_);
    co_await pause(std::chrono::seconds(1));
    report("rss_churned_kib", RssKib(s_.relay_pid));
  }

  auto t1 = std::chrono::steady_clock::now();
  polls_.resize(s_.hold);
  co_await all(s_.concurrency, [this] { return opener(); });
  report("open_seconds",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - t1)
             .count());
  report("polls_failed", failed_);

  // Writing a poll is not yet its registration: wait until the relay counts
  // all. The gauge, not /clients: a listing this large leaves freed buffers
  // in the relay's heap that would count as the polls' memory.
  long seen = -1;
  for (int tries = 0; tries < 240; ++tries) {
    seen = co_await registered();
    if (seen >= s_.count - failed_ - churn_failed_) break;
    co_await pause(std::chrono::milliseconds(250));
  }
  report("registered_seconds",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
             .count());
  co_await pause(std::chrono::seconds(1));
  report("rss_polls_kib", RssKib(s_.relay_pid));
  report("fds_polls", OpenFiles(s_.relay_pid));
  report("polls_listed", co_await listed());
  std::fflush(stdout);

  co_await timeClients(false);
  co_await timeClients(true);
  report("rss_after_clients_kib", RssKib(s_.relay_pid));
  for (const char* path : {"/metrics"}) {
    std::vector<double> millis;
    std::size_t bytes = 0;
    std::string gauge;
    for (int i = 0; i < 5; ++i) {
      auto got = co_await Get(s_.relay, path);
      if (got.status != 200) {
        std::fprintf(stderr, "GET %s: %d %s\n", path, got.status,
                     got.body.c_str());
        continue;
      }
      millis.push_back(got.millis);
      bytes = got.body.size();
      if (auto at = got.body.find("\ntolvaren_proxy_clients ");
          at != std::string::npos) {
        gauge = got.body.substr(at + 24, got.body.find('\n', at + 1) - at - 24);
      }
    }
    std::string key = std::string(path + 1);
    std::printf(
        "%s_ms_median=%.3f\n%s_ms_max=%.3f\n%s_bytes=%zu\n", key.c_str(),
        median(millis), key.c_str(),
        millis.empty() ? 0 : *std::max_element(millis.begin(), millis.end()),
        key.c_str(), bytes);
    if (!gauge.empty()) std::printf("clients_gauge=%s\n", gauge.c_str());
  }
  std::fflush(stdout);

  int pass = 0;
  for (auto at : s_.probe_at_ms) {
    ++pass;
    auto r = co_await probe(at);
    std::printf(
        "probe%d_samples=%zu\nprobe%d_median_us=%.0f\nprobe%d_max_us=%.0f\n"
        "probe%d_max_at_ms=%lld\nprobe%d_ended_early=%d\n"
        "probe%d_reordered=%d\nprobe%d_lost=%d\n",
        pass, r.micros.size(), pass, median(r.micros), pass, r.max_us, pass,
        static_cast<long long>(r.max_at_ms), pass, r.failures, pass,
        r.reordered, pass, r.lost);
    report(("rss_after_pass" + std::to_string(pass) + "_kib").c_str(),
           RssKib(s_.relay_pid));
    report(("listed_after_pass" + std::to_string(pass)).c_str(),
           co_await listed());
    std::fflush(stdout);
  }
  report("polls_ended_early", ended_early_);

  closing_ = true;
  for (auto& socket : polls_) {
    if (socket) socket->close();
  }
  polls_.clear();
  co_await pause(std::chrono::seconds(3));
  report("rss_closed_kib", RssKib(s_.relay_pid));
  report("fds_closed", OpenFiles(s_.relay_pid));
  std::fflush(stdout);
  co_return 0;
}

int usage(const char* why) {
  std::fprintf(
      stderr,
      "tolvaren-bench-polls: %s\nusage: tolvaren-bench-polls --relay=HOST:PORT "
      "--relay-pid=PID --count=N [--hold=H] [--sources=8] [--concurrency=256] "
      "[--probe-at-ms=EPOCH_MS]... [--probe-window-ms=2500]\n",
      why);
  return 2;
}

}  // namespace
}  // namespace tolvaren::bench

int main(int argc, char** argv) {
  using namespace tolvaren::bench;
  Settings s;
  std::optional<Address> relay;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto number = [](std::string_view v) {
      return std::atoll(std::string(v).c_str());
    };
    if (auto v = FlagValue(arg, "--relay")) {
      relay = Address::Parse(*v);
    } else if (auto v = FlagValue(arg, "--relay-pid")) {
      s.relay_pid = static_cast<pid_t>(number(*v));
    } else if (auto v = FlagValue(arg, "--count")) {
      s.count = static_cast<int>(number(*v));
    } else if (auto v = FlagValue(arg, "--hold")) {
      s.hold = static_cast<int>(number(*v));
    } else if (auto v = FlagValue(arg, "--sources")) {
      s.sources = static_cast<int>(number(*v));
    } else if (auto v = FlagValue(arg, "--concurrency")) {
      s.concurrency = static_cast<int>(number(*v));
    } else if (auto v = FlagValue(arg, "--probe-at-ms")) {
      s.probe_at_ms.push_back(number(*v));
    } else if (auto v = FlagValue(arg, "--probe-window-ms")) {
      s.probe_window_ms = static_cast<int>(number(*v));
    } else {
      return usage("unknown argument");
    }
  }
  if (!relay || s.relay_pid <= 0 || s.count <= 0 || s.sources < 1 ||
      s.sources > 250 || s.concurrency < 1) {
    return usage("missing or bad arguments");
  }
  s.relay = *relay;
  if (s.hold < 0 || s.hold > s.count) s.hold = s.count;
  auto limit = RaiseOpenFiles(static_cast<std::uint64_t>(s.hold) + 1024);
  if (limit < static_cast<std::uint64_t>(s.hold) + 256) {
    std::fprintf(stderr, "open-file limit %llu is too small for %d polls\n",
                 static_cast<unsigned long long>(limit), s.hold);
    return 1;
  }
  std::printf("open_file_limit=%llu\n", static_cast<unsigned long long>(limit));

  asio::io_context ioc(1);
  IdlePolls tool(std::move(s));
  int status = 1;
  asio::co_spawn(ioc, tool.Run(), [&](std::exception_ptr e, int rc) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "tolvaren-bench-polls: %s\n", ex.what());
      }
      return;
    }
    status = rc;
  });
  ioc.run();
  std::fflush(stdout);
  return status;
}
