// Stock Prometheus and node exporter through the relay and the client, all
// over TLS: Prometheus with basic credentials, the clients with certificates
// made here by the openssl command.
#include <crypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/client/e2e_support.h"

namespace tolvaren::client {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;
using testing::Process;
using testing::Targets;

// A CA, the relay's certificate for 127.0.0.1 and localhost, a client's for
// the target's two FQDNs (localhost and 127.0.0.1) and one for another name,
// made in `dir`.
// The openssl command's output goes to openssl.log there.
bool makeCertificates(const std::filesystem::path& dir, std::string* why) {
  const std::string script =
      "set -e; cd '" + dir.string() +
      "'; exec >>openssl.log 2>&1\n"
      "ec='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes'\n"
      "openssl req -x509 $ec -keyout ca.key -out ca.crt -days 2 "
      "-subj '/CN=Tolvaren e2e CA'\n"
      "leaf() {\n"
      "  openssl req $ec -keyout $1.key -out $1.csr -subj \"/CN=$2\"\n"
      "  printf 'subjectAltName=%s\\n' \"$3\" > $1.ext\n"
      "  openssl x509 -req -in $1.csr -CA ca.crt -CAkey ca.key "
      "-CAcreateserial -days 2 -out $1.crt -extfile $1.ext\n"
      "}\n"
      "leaf relay relay 'IP:127.0.0.1,DNS:localhost'\n"
      "leaf client localhost 'DNS:localhost,DNS:127.0.0.1'\n"
      "leaf intruder other.example.org 'DNS:other.example.org'\n";
  const std::string command = "/bin/sh -c \"$TOLVAREN_E2E_SCRIPT\"";
  ::setenv("TOLVAREN_E2E_SCRIPT", script.c_str(), 1);
  const int status = std::system(command.c_str());
  ::unsetenv("TOLVAREN_E2E_SCRIPT");
  if (status != 0) {
    std::ifstream log(dir / "openssl.log");
    *why = "openssl failed: " + std::string(std::istreambuf_iterator<char>(log),
                                            std::istreambuf_iterator<char>());
    return false;
  }
  return true;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::string bcrypt(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt) == nullptr)
    return "";
  crypt_data data{};
  return crypt_r(password.c_str(), salt, &data);
}

// The client also serves its own metrics over TLS with Basic credentials,
// from the same web config file as the relay's.
TEST(TlsEndToEndTest, CertifiedClientServesItsTargetAndAnotherNameIsRefused) {
  testing::Deployment d;
  std::string why;
  ASSERT_TRUE(d.Ready(&why)) << why;
  ASSERT_TRUE(makeCertificates(d.dir(), &why)) << why;
  const std::string dir = d.dir().string() + "/";
  const unsigned short relay_port = FreePort(), node_port = FreePort(),
                       prometheus_port = FreePort(), metrics_port = FreePort();
  const std::string relay = "https://127.0.0.1:" + std::to_string(relay_port);

  const std::string hash = bcrypt("s3cret");
  ASSERT_FALSE(hash.empty());
  std::ofstream(dir + "web.yml")
      << "tls_server_config:\n"
         "  cert_file: relay.crt\n"
         "  key_file: relay.key\n"
         "  client_auth_type: VerifyClientCertIfGiven\n"
         "  client_ca_file: ca.crt\n"
         "basic_auth_users:\n"
         "  prom: "
      << hash << "\n";
  d.StartNodeExporter("127.0.0.1", node_port);
  Process& relay_process = d.StartRelay(
      relay_port, "relay", {"--web.config.file=" + dir + "web.yml"});
  const auto start_client = [&](const std::string& cert,
                                const std::string& name,
                                std::vector<std::string> flags) -> Process& {
    flags.insert(flags.end(), {"--proxy-url=" + relay + "/",
                               "--tls.ca-file=" + dir + "ca.crt",
                               "--tls.cert-file=" + dir + cert + ".crt",
                               "--tls.key-file=" + dir + cert + ".key"});
    flags.insert(flags.begin(), TOLVAREN_CLIENT_BIN);
    return d.Start(flags, name);
  };
  // One certificate for both names.
  Process& client = start_client(
      "client", "client",
      {"--fqdn=localhost", "--fqdn=127.0.0.1",
       "--web.listen-address=127.0.0.1:" + std::to_string(metrics_port),
       "--web.config.file=" + dir + "web.yml"});
  // Prometheus: credentials in the proxy URL's user info, the relay verified
  // by tls_config; discovery over https with basic_auth.
  const std::string tls_config = "      ca_file: " + dir + "ca.crt\n";
  const std::string job =
      "  - job_name: node\n"
      "    proxy_url: https://prom:s3cret@127.0.0.1:" +
      std::to_string(relay_port) +
      "/\n"
      "    tls_config:\n" +
      tls_config +
      "    http_sd_configs:\n"
      "      - url: " +
      relay +
      "/clients\n"
      "        refresh_interval: 1s\n"
      "        basic_auth:\n"
      "          username: prom\n"
      "          password: s3cret\n"
      "        tls_config:\n    " +
      tls_config +
      "    relabel_configs:\n"
      "      - source_labels: [__address__]\n"
      "        target_label: __address__\n"
      "        replacement: ${1}:" +
      std::to_string(node_port) + "\n";
  const std::string client_job =
      "  - job_name: client\n"
      "    scheme: https\n"
      "    basic_auth:\n"
      "      username: prom\n"
      "      password: s3cret\n"
      "    tls_config:\n" +
      tls_config +
      "    static_configs:\n"
      "      - targets: ['127.0.0.1:" +
      std::to_string(metrics_port) + "']\n";
  d.StartPrometheus(prometheus_port,
                    testing::PrometheusConfig({job, client_job}), "prometheus");

  const std::string port = std::to_string(node_port);
  const auto up = [&](const Targets& t) {
    return testing::TargetsAre(t,
                               {"localhost:" + port, "127.0.0.1:" + port,
                                "127.0.0.1:" + std::to_string(metrics_port)},
                               "up");
  };
  Targets last;
  bool ok = testing::WaitForTargets(prometheus_port, up, 45s, &last);
  d.dump_logs = !ok;
  ASSERT_TRUE(ok) << "target not up: " << testing::Describe(last);

  // A client with a valid certificate for another name polls for the
  // target's FQDN: refused, and the target stays with the right client.
  Process& intruder =
      start_client("intruder", "intruder", {"--fqdn=localhost"});
  ok = waitUntil(
      [&] {
        return intruder.Log().find("relay answered 403") != std::string::npos;
      },
      20s);
  EXPECT_TRUE(ok) << intruder.Log();
  const auto pushed = [&] {
    const std::string log = client.Log();
    std::size_t n = 0;
    for (auto at = log.find("msg=Pushed"); at != std::string::npos;
         at = log.find("msg=Pushed", at + 1)) {
      ++n;
    }
    return n;
  };
  const std::size_t pushed_before = pushed();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(testing::kScrapeInterval);
    ok = testing::WaitForTargets(prometheus_port, up, 5s, &last);
    EXPECT_TRUE(ok) << "target lost: " << testing::Describe(last);
  }
  EXPECT_GT(pushed(), pushed_before) << client.Log();
  EXPECT_THAT(relay_process.Log(), ::testing::HasSubstr("other.example.org"));
  EXPECT_EQ(d.Ended(), std::vector<std::string>{}) << "ended on their own";
  d.dump_logs = d.dump_logs || HasFailure();
}

}  // namespace
}  // namespace tolvaren::client
