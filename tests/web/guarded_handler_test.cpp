#include "web/guarded_handler.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/tls/peer_identity.h"

namespace tolvaren {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;

std::string Hash(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting),
            nullptr);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting, data.get());
  return out ? out : "";
}

// Runs the handler to completion, as the server would.
http::ResponseWriter run(const http::Handler& h, http::Request r) {
  asio::io_context io;
  http::ResponseWriter w;
  r.remote_address = "127.0.0.1:40000";
  asio::co_spawn(io, h(w, r), [&w](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    w.Finish();
  });
  io.run();
  return w;
}

class GuardedHandlerTest : public ::testing::Test {
 protected:
  GuardedHandlerTest() {
    security_.passwords = std::make_unique<PasswordChecker>(
        std::map<std::string, std::string, std::less<>>{
            {"prom", Hash("s3cret")}});
    security_.pool = std::make_unique<PasswordPool>(
        *security_.passwords, PasswordPool::Limits{.threads = 1});
    security_.headers = {{"X-Frame-Options", "deny"}};
  }

  http::Handler guarded() {
    return GuardedHandler(&security_,
                          [this](http::ResponseWriter& w,
                                 http::Request&) -> asio::awaitable<void> {
                            ++served_;
                            w.Write("metrics");
                            co_return;
                          });
  }

  WebSecurity security_;
  int served_ = 0;
};

TEST_F(GuardedHandlerTest, AsksForCredentialsAndLetsTheRightOnesIn) {
  // "prom:s3cret", "prom:wrong", "nobody:s3cret"
  const std::string right = "Basic cHJvbTpzM2NyZXQ=";
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
  } cases[] = {
      {"none", {}, 401},
      {"wrong password", {{"Authorization", "Basic cHJvbTp3cm9uZw=="}}, 401},
      {"unknown user", {{"Authorization", "Basic bm9ib2R5OnMzY3JldA=="}}, 401},
      {"not Basic", {{"Authorization", "Bearer cHJvbTpzM2NyZXQ="}}, 401},
      // Credentials belong in Authorization; two of them count as none.
      {"proxy field", {{"Proxy-Authorization", right}}, 401},
      {"twice", {{"Authorization", right}, {"Authorization", right}}, 401},
      {"right", {{"Authorization", right}}, 200},
      {"right, now from memory", {{"Authorization", right}}, 200},
  };
  const http::Handler h = guarded();
  int served = 0;
  for (const auto& c : cases) {
    http::Request r;
    for (const auto& [name, value] : c.fields) r.headers.Add(name, value);
    auto w = run(h, std::move(r));
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.sent_headers().Get("X-Frame-Options"), "deny") << c.name;
    if (c.status == 401) {
      EXPECT_EQ(w.sent_headers().Get("WWW-Authenticate"),
                "Basic realm=\"tolvaren\", charset=\"UTF-8\"")
          << c.name;
    } else {
      ++served;
    }
    EXPECT_EQ(served_, served) << c.name;
  }
}

TEST_F(GuardedHandlerTest, AVerifiedCertificateNeedsNoPassword) {
  const platform::tls::PeerIdentity peer{.subject = "CN=prometheus",
                                         .dns_names = {"prometheus"}};
  http::Request r;
  r.peer_identity = &peer;
  auto w = run(guarded(), std::move(r));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(served_, 1);
}

}  // namespace
}  // namespace tolvaren
