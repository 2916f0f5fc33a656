// The whole deployment on loopback with real, unmodified peers: node exporter
// is scraped by Prometheus through the relay and one client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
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
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "tests/client/process.h"

namespace tolvaren::client {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testing::Process;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";
// How long Prometheus gets to see a change: discovery and scrapes run every
// two seconds, so this is generous.
constexpr auto kSettle = 60s;

unsigned short freePort() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// GET http://127.0.0.1:<port><target>, bounded to five seconds; the body of a
// 200 reply, or nothing.
std::optional<std::string> get(unsigned short port, const std::string& target) {
  asio::io_context ioc;
  std::optional<std::string> body;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
        boost::beast::tcp_stream stream(ioc);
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
  ioc.run_for(10s);
  return body;
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* bin : {kPrometheus, kNodeExporter, TOLVAREN_PROXY_BIN,
                            TOLVAREN_CLIENT_BIN}) {
      ASSERT_EQ(access(bin, X_OK), 0)
          << bin << " is missing; scripts/install-deps installs prometheus and "
          << "prometheus-node-exporter";
    }
    char pattern[] = "/tmp/tolvaren-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    relay_port_ = freePort();
    node_port_ = freePort();
    prometheus_port_ = freePort();

    node_ =
        start({kNodeExporter,
               "--web.listen-address=127.0.0.1:" + std::to_string(node_port_),
               "--collector.disable-defaults", "--collector.loadavg",
               "--collector.meminfo"},
              "node-exporter");
    // The relay gives up on a scrape before Prometheus does, so that a scrape
    // no client takes ends with the relay's own error reply.
    relay_ =
        start({TOLVAREN_PROXY_BIN,
               "--web.listen-address=127.0.0.1:" + std::to_string(relay_port_),
               "--scrape.max-timeout=1s"},
              "relay");
    StartClient();

    const std::string relay = "http://127.0.0.1:" + std::to_string(relay_port_);
    std::ofstream(dir_ / "prometheus.yml")
        << "global:\n"
           "  scrape_interval: 2s\n"
           "  scrape_timeout: 2s\n"
           "scrape_configs:\n"
           "  - job_name: node\n"
           "    proxy_url: "
        << relay
        << "/\n"
           "    http_sd_configs:\n"
           "      - url: "
        << relay
        << "/clients\n"
           "        refresh_interval: 2s\n"
           "    relabel_configs:\n"
           "      - source_labels: [__address__]\n"
           "        target_label: __address__\n"
           "        replacement: ${1}:"
        << node_port_ << "\n";
    prometheus_ = start(
        {kPrometheus, "--config.file=" + (dir_ / "prometheus.yml").string(),
         "--storage.tsdb.path=" + (dir_ / "data").string(),
         "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port_)},
        "prometheus");
  }

  void TearDown() override {
    // Stopped in reverse order, each by its own id; the logs go with a failure.
    for (auto* p : {&prometheus_, &client_, &relay_, &node_}) {
      if (!*p) continue;
      (*p)->Stop();
      if (HasFailure()) {
        std::string log = (*p)->Log();
        if (log.size() > 6000) log = "..." + log.substr(log.size() - 6000);
        std::cerr << "---- " << (*p)->name() << " (status " << (*p)->status()
                  << ")\n"
                  << log << "\n";
      }
      p->reset();
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<Process> start(std::vector<std::string> argv,
                                 const std::string& name) {
    return std::make_unique<Process>(std::move(argv),
                                     (dir_ / (name + ".log")).string());
  }

  void StartClient() {
    client_ = start(
        {TOLVAREN_CLIENT_BIN,
         "--proxy-url=http://127.0.0.1:" + std::to_string(relay_port_) + "/",
         "--fqdn=localhost"},
        "client");
  }

  // Prometheus's view of the one target: its JSON, once `want` appears in it.
  std::optional<std::string> waitForTarget(const std::string& want) {
    auto end = std::chrono::steady_clock::now() + kSettle;
    while (std::chrono::steady_clock::now() < end) {
      if (auto body = get(prometheus_port_, "/api/v1/targets?state=active")) {
        if (body->find(want) != std::string::npos) return body;
        last_targets_ = *body;
      }
      std::this_thread::sleep_for(500ms);
    }
    return std::nullopt;
  }

  // Whether the query has a non-empty result, within the settle time.
  bool waitForSeries(const std::string& query) {
    auto end = std::chrono::steady_clock::now() + kSettle;
    while (std::chrono::steady_clock::now() < end) {
      auto body = get(prometheus_port_, "/api/v1/query?query=" + query);
      if (body && body->find("\"result\":[{") != std::string::npos) return true;
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }

  void expectAllRunning() {
    for (auto* p : {&node_, &relay_, &client_, &prometheus_}) {
      if (*p) {
        EXPECT_TRUE((*p)->Running())
            << (*p)->name() << " ended: " << (*p)->status();
      }
    }
  }

  std::filesystem::path dir_;
  unsigned short relay_port_ = 0, node_port_ = 0, prometheus_port_ = 0;
  std::unique_ptr<Process> node_, relay_, client_, prometheus_;
  std::string last_targets_;
};

TEST_F(EndToEndTest, PrometheusScrapesNodeExporterThroughRelayAndClient) {
  auto up = waitForTarget("\"health\":\"up\"");
  ASSERT_TRUE(up) << "target not up within " << kSettle.count()
                  << "s; Prometheus says: " << last_targets_;
  EXPECT_THAT(*up,
              ::testing::HasSubstr("\"scrapeUrl\":\"http://localhost:" +
                                   std::to_string(node_port_) + "/metrics\""));
  EXPECT_TRUE(
      waitForSeries("node_memory_MemTotal_bytes%7Binstance%3D%22localhost%3A" +
                    std::to_string(node_port_) + "%22%7D"))
      << "no node exporter samples";
  expectAllRunning();
}

TEST_F(EndToEndTest, TargetGoesDownWithoutItsClientAndComesBack) {
  ASSERT_TRUE(waitForTarget("\"health\":\"up\""))
      << "never up: " << last_targets_;

  client_->Stop();
  auto down = waitForTarget("\"health\":\"down\"");
  ASSERT_TRUE(down) << "target not down without its client: " << last_targets_;
  // The relay answers the scrape itself when no client takes it.
  EXPECT_THAT(*down, ::testing::HasSubstr(
                         "\"lastError\":\"server returned HTTP status 500"));
  EXPECT_TRUE(relay_->Running());
  EXPECT_TRUE(prometheus_->Running());

  StartClient();
  EXPECT_TRUE(waitForTarget("\"health\":\"up\""))
      << "not back up: " << last_targets_;
  expectAllRunning();
}

}  // namespace
}  // namespace tolvaren::client
