/*
 * Runs real relay, client, exporter and Prometheus processes for the end-to-end tests and watches
 * the outcome through Prometheus's HTTP API. A test picks ports, checks that the binaries exist,
 * then starts processes whose configuration text is built here from those ports. The waiting
 * functions poll over blocking HTTP and hand parsed targets to the test's own condition. A
 * Deployment keeps every process it started, stopped ones included, so that it can tell a
 * deliberate stop from an unexpected end and still print the logs at teardown.
 */
#include "tests/client/e2e_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
// Boost.JSON compiled into this file alone: only the tests read JSON.
#include <boost/json/src.hpp>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace tolvaren::client::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using namespace std::chrono_literals;

// Tests run in parallel processes, and a port that the kernel picks for a
// bind to port 0 is free again once that socket closes: two processes could
// be handed the same one. So a port comes from below the kernel's range for
// outgoing connections, and this process holds a lock on it (released when
// the process ends) that other test processes respect.
unsigned short FreePort(const std::vector<std::string>& addresses) {
  // flock belongs to the open file, not to the process, so a second open of the same lock file
  // here conflicts too. That keeps two calls in one process from returning the same port.
  static std::vector<int> held;  // lock files, open for the process's life
  // The seed makes parallel processes likely to try different ports; the lock is what decides
  // between them.
  static std::minstd_rand pick(static_cast<unsigned>(::getpid()) ^
                               static_cast<unsigned>(::time(nullptr)));
  const std::string dir = "/tmp/tolvaren-test-ports";
  ::mkdir(dir.c_str(), 0777);
  asio::io_context ioc;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The range is 20000 to 31999, below Linux's default start of 32768 for outgoing connections.
    const auto port = static_cast<unsigned short>(20000 + pick() % 12000);
    const std::string lock = dir + "/" + std::to_string(port);
    // With O_CLOEXEC the programs started by the test don't inherit the descriptor; an inherited
    // one would keep the lock after this process ended.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    bool free = true;
    for (std::size_t i = 0; i < addresses.size() && free; ++i) {
      // The probe closes at the end of each pass, which leaves the port free for the caller while
      // the lock still reserves it.
      asio::ip::tcp::acceptor probe(ioc);
      boost::system::error_code ec;
      const asio::ip::tcp::endpoint at(asio::ip::make_address(addresses[i]),
                                       port);
      probe.open(at.protocol(), ec);
      // Lets the bind succeed over connections left in TIME_WAIT; on Linux a socket still
      // listening on the port makes it fail all the same.
      if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) probe.bind(at, ec);
      free = !ec;
    }
    if (free) {
      // Keeping the descriptor open is what keeps the port reserved after the return.
      held.push_back(fd);
      return port;
    }
    ::close(fd);
  }
  // Zero means that 1000 attempts found no port, so a caller can test for it.
  return 0;
}

std::optional<std::string> HttpGet(unsigned short port,
                                   const std::string& target) {
  asio::io_context ioc;
  std::optional<std::string> body;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // Errors come back as values rather than exceptions, so a refused connection simply ends
        // the coroutine with the body unset.
        constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
        boost::beast::tcp_stream stream(ioc);
        // Set once, this deadline covers the connect, the write and the read together.
        stream.expires_after(5s);
        auto [cec] = co_await stream.async_connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
            kUse);
        if (cec) co_return;
        http::request<http::string_body> req(http::verb::get, target, 11);
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        auto [wec, wn] = co_await http::async_write(stream, req, kUse);
        if (wec) co_return;
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> res;
        auto [rec, rn] = co_await http::async_read(stream, buffer, res, kUse);
        if (!rec && res.result_int() == 200) body = std::move(res.body());
      },
      asio::detached);
  // Runs the coroutine on the calling thread and returns as soon as it finishes; ten seconds is a
  // backstop behind the stream's own deadline.
  ioc.run_for(10s);
  return body;
}

namespace {

// A missing key and a value that is not a string both give "".
std::string text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

}  // namespace

// An empty list means that Prometheus answered and has no active targets yet; nullopt means no
// usable answer. WaitForTargets calls its condition for the first and not for the second.
std::optional<Targets> ActiveTargets(unsigned short prometheus_port) {
  auto body = HttpGet(prometheus_port, "/api/v1/targets?state=active");
  if (!body) return std::nullopt;
  boost::system::error_code ec;
  json::value doc = json::parse(*body, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const json::value* data = doc.get_object().if_contains("data");
  if (data == nullptr || !data->is_object()) return std::nullopt;
  const json::value* active = data->get_object().if_contains("activeTargets");
  if (active == nullptr || !active->is_array()) return std::nullopt;
  Targets targets;
  for (const json::value& t : active->get_array()) {
    if (!t.is_object()) continue;
    const json::object& o = t.get_object();
    // The scrape pool carries the job_name from the configuration, so relabelling can't change it.
    // The instance is read from the labels as they stand after relabelling, hence with the port
    // added.
    Target target{.job = text(o, "scrapePool"),
                  .instance = "",
                  .health = text(o, "health"),
                  .last_error = text(o, "lastError")};
    if (const json::value* labels = o.if_contains("labels");
        labels != nullptr && labels->is_object()) {
      target.instance = text(labels->get_object(), "instance");
    }
    targets.push_back(std::move(target));
  }
  return targets;
}

std::string Describe(const Targets& targets) {
  std::string out = std::to_string(targets.size()) + " targets:\n";
  for (const Target& t : targets) {
    out += "  " + t.job + " " + t.instance + " " + t.health;
    if (!t.last_error.empty()) out += " (" + t.last_error + ")";
    out += "\n";
  }
  return out;
}

std::string RelayJob(const std::string& job, const std::string& relay_url,
                     unsigned short exporter_port, const std::string& relabel) {
  std::ostringstream out;
  out << "  - job_name: " << job << "\n"
      << "    proxy_url: " << relay_url << "/\n"
      << "    http_sd_configs:\n"
      << "      - url: " << relay_url << "/clients\n"
      << "        refresh_interval: " << kDiscoveryRefresh.count() << "s\n"
      << "    relabel_configs:\n"
      << relabel << "      - source_labels: [__address__]\n"
      << "        target_label: __address__\n"
      << "        replacement: ${1}:" << exporter_port << "\n";
  return out.str();
}

std::string PrometheusConfig(const std::vector<std::string>& jobs) {
  std::ostringstream out;
  // Prometheus rejects a scrape timeout longer than the interval, so the two constants have to
  // change together.
  out << "global:\n"
      << "  scrape_interval: " << kScrapeInterval.count() << "s\n"
      << "  scrape_timeout: " << kScrapeTimeout.count() << "s\n"
      << "scrape_configs:\n";
  for (const auto& job : jobs) out << job;
  return out.str();
}

Deployment::Deployment() {
  // mkdtemp writes the chosen name into this array. On failure dir_ stays empty, which Ready
  // reports.
  char pattern[] = "/tmp/tolvaren-e2e-XXXXXX";
  if (mkdtemp(pattern) != nullptr) dir_ = pattern;
}

Deployment::~Deployment() {
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
    Process& p = *it->process;
    // Stopped before its log is read, so that the tail includes what it wrote while shutting down.
    p.Stop();
    if (!dump_logs) continue;
    std::string log = p.Log();
    if (log.size() > 4000) log = "..." + log.substr(log.size() - 4000);
    std::cerr << "---- " << it->name << " (status " << p.status() << ")\n"
              << log << "\n";
  }
  // The Process objects go before the directory that holds their logs.
  processes_.clear();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

bool Deployment::Ready(std::string* why) const {
  if (dir_.empty()) {
    *why = "no temporary directory";
    return false;
  }
  for (const char* bin :
       {kPrometheus, kNodeExporter, TOLVAREN_PROXY_BIN, TOLVAREN_CLIENT_BIN}) {
    if (access(bin, X_OK) != 0) {
      *why = std::string(bin) +
             " is missing; scripts/install-deps installs prometheus and "
             "prometheus-node-exporter";
      return false;
    }
  }
  return true;
}

Process& Deployment::Start(std::vector<std::string> argv,
                           const std::string& name) {
  // A name used twice (a restart) gets a log of its own.
  std::string file = name + ".log";
  // A second "relay-a" writes to relay-a.2.log, leaving the first run's log intact.
  for (int n = 2; std::filesystem::exists(dir_ / file); ++n)
    file = name + "." + std::to_string(n) + ".log";
  // Each Process has its own heap allocation, so references returned earlier stay valid when the
  // vector grows. Tests hold them across later starts.
  processes_.push_back({name, std::make_unique<Process>(
                                  std::move(argv), (dir_ / file).string())});
  return *processes_.back().process;
}

Process& Deployment::StartNodeExporter(const std::string& address,
                                       unsigned short port) {
  // The meminfo collector supplies node_memory_MemTotal_bytes, which a test queries.
  return Start({kNodeExporter,
                "--web.listen-address=" + address + ":" + std::to_string(port),
                "--collector.disable-defaults", "--collector.loadavg",
                "--collector.meminfo"},
               "node-exporter-" + address);
}

Process& Deployment::StartRelay(unsigned short port, const std::string& name,
                                const std::vector<std::string>& flags) {
  std::vector<std::string> argv = {
      TOLVAREN_PROXY_BIN,
      "--web.listen-address=127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return Start(std::move(argv), name);
}

Process& Deployment::StartClient(const std::string& fqdn,
                                 const std::vector<std::string>& relay_urls) {
  std::vector<std::string> argv = {TOLVAREN_CLIENT_BIN, "--fqdn=" + fqdn};
  // The slash added here also appears in the relay URL that the HA test looks for in client logs.
  for (const auto& url : relay_urls) argv.push_back("--proxy-url=" + url + "/");
  return Start(std::move(argv), "client-" + fqdn);
}

Process& Deployment::StartPrometheus(unsigned short port,
                                     const std::string& config,
                                     const std::string& name) {
  const auto config_path = dir_ / (name + ".yml");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Prometheus starts.
  std::ofstream(config_path) << config;
  return Start({kPrometheus, "--config.file=" + config_path.string(),
                "--storage.tsdb.path=" + (dir_ / (name + "-data")).string(),
                "--web.listen-address=127.0.0.1:" + std::to_string(port)},
               name);
}

void Deployment::Stop(Process& process) {
  for (auto& p : processes_) {
    // The entry is marked rather than erased, which keeps its log available to the destructor.
    if (p.process.get() == &process) p.stopped = true;
  }
  process.Stop();
}

std::vector<std::string> Deployment::Ended() {
  std::vector<std::string> ended;
  for (auto& p : processes_) {
    if (!p.stopped && !p.process->Running()) ended.push_back(p.name);
  }
  return ended;
}

bool WaitForSeries(unsigned short prometheus_port, const std::string& query,
                   std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto body = HttpGet(prometheus_port, "/api/v1/query?query=" + query);
    // Matches the reply as text: an empty result is "result":[] and lacks the brace. A comparison
    // such as >0 in the query drops series that fail it, so this also waits for a value.
    if (body && body->find("\"result\":[{") != std::string::npos) return true;
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

bool WaitForTargets(unsigned short prometheus_port,
                    const std::function<bool(const Targets&)>& done,
                    std::chrono::seconds limit, Targets* last) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto targets = ActiveTargets(prometheus_port)) {
      if (last != nullptr) *last = *targets;
      // The condition may be called many times and may keep state of its own; the HA test passes
      // one that always returns false, to watch for a fixed time.
      if (done(*targets)) return true;
    }
    // Checked after the poll, so even a zero limit gets one look at the targets.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(250ms);
  }
}

bool TargetsAre(const Targets& targets,
                const std::vector<std::string>& instances,
                const std::string& health) {
  if (targets.size() != instances.size()) return false;
  std::multiset<std::string> want(instances.begin(), instances.end());
  for (const Target& t : targets) {
    if (t.health != health) return false;
    auto it = want.find(t.instance);
    if (it == want.end()) return false;
    // Erasing one match per target catches duplicates: for wanted a and b, targets a and a agree
    // in number, but the second a finds nothing left.
    want.erase(it);
  }
  return true;
}

}  // namespace tolvaren::client::testing
