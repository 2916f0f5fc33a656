/*
 * Checks that BuildServerContext turns a TlsServerConfig into a server that refuses, accepts or
 * identifies clients as configured, and that ReloadingServerContext follows changes to the files
 * behind it. The fixture writes the server's certificate and key to a temporary folder, and the
 * tests derive their configs from that pair. Where a connection matters, the built context and a
 * ClientContext go to RunHandshake, which connects them in memory and reports what each side saw.
 * Resumption tests run two handshakes on the same pair of contexts and pass the first session to
 * the second. Reload tests rewrite the files under unchanged names, so their writes and checks
 * must stay in order.
 */
#include "platform/tls/server_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <vector>

#include "platform/tls/reloading_context.h"
#include "test_certs.h"

namespace tolvaren::platform::tls {
namespace {

using testing::ClientContext;
using ::testing::HasSubstr;
using testing::KeyAndCert;
using testing::RunHandshake;
using testing::TempDir;
using testing::TestCa;

// A relay certificate, a client CA with one client, and a stranger from
// another CA, all on disk.
class ServerContextTest : public ::testing::Test {
 protected:
  // The client and the stranger carry the same DNS name and differ in the CA that signed them, so
  // when a mode treats them differently, the cause is chain verification and not the name.
  ServerContextTest()
      : relay_ca_("Relay CA"),
        client_ca_("Client CA"),
        other_ca_("Other CA"),
        relay_(relay_ca_.Issue("relay.example.org", {"DNS:relay.example.org"})),
        client_(client_ca_.Issue("", {"DNS:a.example.org"})),
        stranger_(other_ca_.Issue("", {"DNS:a.example.org"})) {
    config_.cert_file = dir_.Write("relay.crt", relay_.cert_pem());
    config_.key_file = dir_.Write("relay.key", relay_.key_pem());
  }

  // Works on a copy, so config_ stays as the constructor left it. The CA file is named only for
  // modes that ask for a certificate, and each such call writes the same file again with the same
  // content.
  TlsServerConfig WithClientAuth(ClientAuth mode) const {
    TlsServerConfig c = config_;
    c.client_auth = mode;
    if (mode != ClientAuth::kNoClientCert) {
      c.client_ca_file =
          dir_.Write("client-ca.crt", client_ca_.self().cert_pem());
    }
    return c;
  }

  // ASSERT macros need a function that returns void, so a failed build is recorded with EXPECT and
  // comes back as null. Callers assert the pointer before they use it.
  std::shared_ptr<boost::asio::ssl::context> Build(const TlsServerConfig& c) {
    auto ctx = BuildServerContext(c);
    EXPECT_TRUE(ctx.ok()) << ctx.error().message;
    return ctx.ok() ? *ctx : nullptr;
  }

  // Members are initialised in this order, whatever the constructor's list says: the CAs must
  // stand before the certificates they issue. The folder comes first, so it is also destroyed
  // last.
  TempDir dir_;
  TestCa relay_ca_, client_ca_, other_ca_;
  KeyAndCert relay_, client_, stranger_;
  TlsServerConfig config_;
};

// Each error names the key and the file and says in words what is wrong;
// an encrypted key is refused without asking for its passphrase.
TEST_F(ServerContextTest, BuildErrorsNameKeyAndFileAndSayWhy) {
  const std::string garbage = dir_.Write("garbage.pem", "not a PEM file\n");
  const std::string empty = dir_.Write("empty.pem", "\n");
  // A well-formed key that belongs to another certificate, so it parses and fails only when it is
  // compared with the relay's certificate.
  const std::string other_key = dir_.Write("other.key", stranger_.key_pem());
  // Has both PEM markers but no certificate between them. It gets past the check for a BEGIN line
  // and the search for a certificate block, and fails at parsing.
  const std::string broken = dir_.Write("broken.crt",
                                        "-----BEGIN CERTIFICATE-----\nAAAA\n"
                                        "-----END CERTIFICATE-----\n");
  std::string encrypted_pem;
  {
    BIO* bio = BIO_new(BIO_s_mem());
    // With no password callback, OpenSSL takes the last argument as the passphrase, a
    // null-terminated string. The cast is needed because that parameter is a non-const void
    // pointer.
    PEM_write_bio_PKCS8PrivateKey(bio, relay_.key.get(), EVP_aes_128_cbc(),
                                  nullptr, 0, nullptr,
                                  const_cast<char*>("pass"));
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text has to be copied out before
    // BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    encrypted_pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
  }
  const std::string encrypted = dir_.Write("encrypted.key", encrypted_pem);
  const std::string folder = dir_.path().string();
  const std::string missing = (dir_.path() / "missing.crt").string();
  // An empty ca stands for a config without client authentication. Each row has one bad file and
  // leaves the others valid, so the message can only be about that file. For example, the row with
  // the relay certificate as key_file has a valid PEM file of the wrong kind.
  const struct {
    std::string cert, key, ca;
    std::string error;
  } cases[] = {
      {missing, config_.key_file, "",
       "tls_server_config.cert_file " + missing +
           ": No such file or directory"},
      {folder, config_.key_file, "",
       "tls_server_config.cert_file " + folder + ": is a folder, not a file"},
      {garbage, config_.key_file, "",
       "tls_server_config.cert_file " + garbage +
           ": is not PEM (no -----BEGIN line)"},
      {config_.key_file, config_.key_file, "",
       "tls_server_config.cert_file " + config_.key_file +
           ": holds no PEM certificate"},
      {broken, config_.key_file, "",
       "tls_server_config.cert_file " + broken +
           ": holds a PEM certificate that does not parse"},
      {config_.cert_file, garbage, "",
       "tls_server_config.key_file " + garbage +
           ": is not PEM (no -----BEGIN line)"},
      {config_.cert_file, empty, "",
       "tls_server_config.key_file " + empty + ": is empty"},
      {config_.cert_file, config_.cert_file, "",
       "tls_server_config.key_file " + config_.cert_file +
           ": holds no PEM private key"},
      {config_.cert_file, encrypted, "",
       "tls_server_config.key_file " + encrypted +
           ": holds an encrypted private key (give it unencrypted)"},
      {config_.cert_file, other_key, "",
       "tls_server_config.key_file " + other_key +
           ": does not match the certificate of cert_file " +
           config_.cert_file},
      {config_.cert_file, config_.key_file, garbage,
       "tls_server_config.client_ca_file " + garbage +
           ": is not PEM (no -----BEGIN line)"},
      {config_.cert_file, config_.key_file, missing,
       "tls_server_config.client_ca_file " + missing +
           ": No such file or directory"},
  };
  for (const auto& c : cases) {
    // WithClientAuth names a valid client CA file for the rows that have a ca; that name is
    // replaced below by the row's own.
    TlsServerConfig config =
        WithClientAuth(c.ca.empty() ? ClientAuth::kNoClientCert
                                    : ClientAuth::kRequireAndVerifyClientCert);
    config.cert_file = c.cert;
    config.key_file = c.key;
    if (!c.ca.empty()) config.client_ca_file = c.ca;
    auto ctx = BuildServerContext(config);
    ASSERT_FALSE(ctx.ok()) << c.error;
    // The whole message is compared, not a part of it, so a change of wording in
    // BuildServerContext has to be made here too.
    EXPECT_EQ(ctx.error().message, c.error);
  }
}

// Tries each mode with no certificate, a certificate from the configured CA and one from another
// CA. A certificate that is accepted without being verified must give no identity, which is why
// the two modes that do not verify expect kAnonymous even for the good client.
TEST_F(ServerContextTest, ClientAuthModes) {
  enum Outcome { kRefused, kAnonymous, kVerified };
  // Read a row as mode, then the outcome for each kind of client. With kVerifyClientCertIfGiven, a
  // client without a certificate gets in anonymously, client_ is identified, and stranger_ is
  // refused although showing nothing would have been accepted.
  const struct {
    ClientAuth mode;
    Outcome none, client, stranger;
  } cases[] = {
      {ClientAuth::kNoClientCert, kAnonymous, kAnonymous, kAnonymous},
      {ClientAuth::kRequestClientCert, kAnonymous, kAnonymous, kAnonymous},
      {ClientAuth::kRequireAnyClientCert, kRefused, kAnonymous, kAnonymous},
      {ClientAuth::kVerifyClientCertIfGiven, kAnonymous, kVerified, kRefused},
      {ClientAuth::kRequireAndVerifyClientCert, kRefused, kVerified, kRefused},
  };
  // Both versions are run because the refusal arrives at different times. A TLS 1.3 client
  // finishes its own handshake before the server has judged its certificate, while in TLS 1.2 it
  // still waits for the server's last message.
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const auto& c : cases) {
      auto server = Build(WithClientAuth(c.mode));
      ASSERT_TRUE(server);
      const std::pair<const KeyAndCert*, Outcome> clients[] = {
          {nullptr, c.none}, {&client_, c.client}, {&stranger_, c.stranger}};
      for (const auto& [cert, want] : clients) {
        auto h = RunHandshake(server->native_handle(),
                              ClientContext(relay_ca_, cert, version).get());
        // Success is looked at first, since a failed handshake also has no peer and would
        // otherwise pass for an anonymous one.
        const Outcome got =
            !h.ok ? kRefused : (h.peer ? kVerified : kAnonymous);
        EXPECT_EQ(got, want)
            << "mode " << int(c.mode) << " version " << version << " client "
            << (cert ? cert->cert_pem() : "none");
        if (got == kVerified) {
          // client_ was issued with an empty common name, so the organisation is all that its
          // subject holds.
          EXPECT_EQ(h.peer->subject, "O=Tolvaren Test");
          EXPECT_TRUE(IdentityMayServe(*h.peer, "a.example.org"));
        }
      }
    }
  }
}

// A resumed handshake does not send the client's certificate again, so the identity has to come
// out of the session. The second connection must be resumed, still have a peer and still pass the
// name check; without the check on resumed, a full handshake would satisfy the rest.
TEST_F(ServerContextTest, ResumedSessionsKeepTheIdentity) {
  auto server = Build(WithClientAuth(ClientAuth::kRequireAndVerifyClientCert));
  ASSERT_TRUE(server);
  // The mode is a set of bits, so only this one is tested. It lets OpenSSL give back a
  // connection's read and write buffers while they are not in use.
  EXPECT_TRUE(SSL_CTX_get_mode(server->native_handle()) &
              SSL_MODE_RELEASE_BUFFERS);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    // The two handshakes share this context, so the second differs from the first only in the
    // session it offers.
    auto client = ClientContext(relay_ca_, &client_, version);
    auto first = RunHandshake(server->native_handle(), client.get());
    ASSERT_TRUE(first.ok && first.session) << version;
    EXPECT_FALSE(first.resumed);
    auto second = RunHandshake(server->native_handle(), client.get(),
                               first.session.get());
    ASSERT_TRUE(second.ok) << version;
    EXPECT_TRUE(second.resumed) << version;
    ASSERT_TRUE(second.peer.has_value()) << version;
    EXPECT_TRUE(IdentityMayServe(*second.peer, "a.example.org"));
  }
}

// A client that shows its certificate with the intermediate CA that signed
// it is verified against the root, and the server then holds nothing of the
// chain but the client's own certificate, which is enough for the identity
// of this connection and of the ones that resume its session.
TEST_F(ServerContextTest, AClientChainIsVerifiedAndThenReleased) {
  const TestCa intermediate = client_ca_.Intermediate("Client Intermediate");
  // The wildcard covers one label, which is why the check for b.example.org below passes although
  // that name is not in the certificate.
  const KeyAndCert leaf = intermediate.Issue("", {"DNS:*.example.org"});
  auto server = Build(WithClientAuth(ClientAuth::kRequireAndVerifyClientCert));
  ASSERT_TRUE(server);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    auto client = ClientContext(relay_ca_, &leaf, version);
    auto first = RunHandshake(server->native_handle(), client.get());
    ASSERT_TRUE(first.ok && first.session) << version;
    EXPECT_GE(first.chain_held, 2) << version;  // sent, and verified
    EXPECT_EQ(first.chain_kept, 0) << version;
    ASSERT_TRUE(first.peer.has_value()) << version;
    EXPECT_TRUE(IdentityMayServe(*first.peer, "b.example.org"));
    auto second = RunHandshake(server->native_handle(), client.get(),
                               first.session.get());
    ASSERT_TRUE(second.ok) << version;
    EXPECT_TRUE(second.resumed) << version;
    ASSERT_TRUE(second.peer.has_value()) << version;
    // Comparing the names with those of the first connection shows that releasing the chain took
    // nothing from the identity that the session carries.
    EXPECT_EQ(second.peer->dns_names, first.peer->dns_names);
  }
  // Without the intermediate the leaf does not verify.
  KeyAndCert alone = leaf;
  // The copy has a vector of its own, so clearing it leaves leaf's chain alone; the certificate
  // and key themselves are shared.
  alone.chain.clear();
  EXPECT_FALSE(RunHandshake(server->native_handle(),
                            ClientContext(relay_ca_, &alone).get())
                   .ok);
}

// A TLS 1.2 client that takes no tickets resumes from the server's cache,
// unless the certificate it showed did not verify: the cache would keep that
// certificate for hours after the connection. Tickets resume either way.
TEST_F(ServerContextTest, TheCacheKeepsNoSessionOfAnUnverifiedCertificate) {
  // The cached column is the number of sessions left in the server after the first handshake;
  // resumed says how the second one went. In the last two rows they differ: the client holds the
  // ticket, so it resumes with nothing in the server's cache.
  const struct {
    ClientAuth mode;
    const KeyAndCert* cert;
    bool tickets;
    int version;
    bool cached, resumed;
  } cases[] = {
      {ClientAuth::kNoClientCert, nullptr, false, TLS1_2_VERSION, true, true},
      {ClientAuth::kRequestClientCert, nullptr, false, TLS1_2_VERSION, true,
       true},
      {ClientAuth::kRequestClientCert, &client_, false, TLS1_2_VERSION, false,
       false},
      {ClientAuth::kRequireAnyClientCert, &client_, false, TLS1_2_VERSION,
       false, false},
      {ClientAuth::kVerifyClientCertIfGiven, &client_, false, TLS1_2_VERSION,
       true, true},
      {ClientAuth::kRequireAndVerifyClientCert, &client_, false, TLS1_2_VERSION,
       true, true},
      {ClientAuth::kRequestClientCert, &client_, true, TLS1_2_VERSION, false,
       true},
      {ClientAuth::kRequestClientCert, &client_, true, TLS1_3_VERSION, false,
       true},
  };
  for (const auto& c : cases) {
    const std::string name =
        "mode " + std::to_string(int(c.mode)) +
        (c.cert ? " with" : " without") + " a certificate, version " +
        std::to_string(c.version) + (c.tickets ? ", tickets" : "");
    // A new server for each row starts with an empty cache, so the count below can be exactly 0 or
    // 1.
    auto server = Build(WithClientAuth(c.mode));
    ASSERT_TRUE(server);
    auto client = ClientContext(relay_ca_, c.cert, c.version);
    // Without tickets a TLS 1.2 client can offer only a session id, which the server can resume
    // only if it still has that session in its cache.
    if (!c.tickets) SSL_CTX_set_options(client.get(), SSL_OP_NO_TICKET);
    auto first = RunHandshake(server->native_handle(), client.get());
    ASSERT_TRUE(first.ok && first.session) << name;
    EXPECT_EQ(SSL_CTX_sess_number(server->native_handle()), c.cached ? 1 : 0)
        << name;
    auto second = RunHandshake(server->native_handle(), client.get(),
                               first.session.get());
    // Where the session was not kept, the second connection must still succeed, through a full
    // handshake.
    ASSERT_TRUE(second.ok) << name;
    EXPECT_EQ(second.resumed, c.resumed) << name;
    EXPECT_EQ(second.peer.has_value(), first.peer.has_value()) << name;
  }
}

// The version is capped at TLS 1.2 because a TLS 1.3 connection would pick from a separate set of
// suites and ignore cipher_list. The suite has to be an ECDSA one, as the relay's key is an EC
// key.
TEST_F(ServerContextTest, VersionsAndCipherSuites) {
  TlsServerConfig c = config_;
  c.max_version = TLS1_2_VERSION;
  c.cipher_list = {"ECDHE-ECDSA-AES256-GCM-SHA384"};
  c.groups = {"P-384"};
  auto server = Build(c);
  ASSERT_TRUE(server);
  auto h =
      RunHandshake(server->native_handle(), ClientContext(relay_ca_).get());
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.cipher, "ECDHE-ECDSA-AES256-GCM-SHA384");

  // Starts again from config_, so the cap, suite and group above do not carry over. A server from
  // TLS 1.3 up and a client up to TLS 1.2 share no version, and the handshake has to fail.
  c = config_;
  c.min_version = TLS1_3_VERSION;
  server = Build(c);
  ASSERT_TRUE(server);
  EXPECT_FALSE(
      RunHandshake(server->native_handle(),
                   ClientContext(relay_ca_, nullptr, TLS1_2_VERSION).get())
          .ok);
}

// The hour-long interval keeps Current() from looking at the files during the test, so each swap
// happens at a CheckNow() call. CheckNow() returns true only where a new context took over; both a
// failed load and unchanged files give false, and the errors vector tells these two apart.
TEST_F(ServerContextTest, ReloadSwapsOnChangeAndKeepsTheOldOnError) {
  std::vector<std::string> errors;
  auto made = ReloadingServerContext(
      config_, [&](const Error& e) { errors.push_back(e.message); },
      std::chrono::hours(1));
  ASSERT_TRUE(made.ok()) << made.error().message;
  ReloadingContext& reloading = **made;
  auto client = ClientContext(relay_ca_);
  auto first = reloading.Current();
  EXPECT_FALSE(reloading.CheckNow());  // nothing changed
  EXPECT_EQ(reloading.Current(), first);

  // Rotation: a new pair. Within the interval Current() does not look.
  KeyAndCert next =
      relay_ca_.Issue("next.example.org", {"DNS:next.example.org"});
  // Certificate and key are two separate writes, and between them the files do not match. No check
  // runs until both are in place.
  dir_.Write("relay.crt", next.cert_pem());
  dir_.Write("relay.key", next.key_pem());
  EXPECT_EQ(reloading.Current(), first);
  EXPECT_TRUE(reloading.CheckNow());
  auto second = reloading.Current();
  EXPECT_NE(second, first);
  // Make adds CN before O and the subject is printed from the last entry to the first, hence this
  // order.
  EXPECT_EQ(RunHandshake(second->native_handle(), client.get()).server_subject,
            "O=Tolvaren Test,CN=next.example.org");
  EXPECT_TRUE(errors.empty());

  // A broken certificate, then a key that does not match: both reported,
  // the working context stays.
  dir_.Write("relay.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n");
  // First failure: the load stops at the certificate, so the error names cert_file even though the
  // key is still good.
  EXPECT_FALSE(reloading.CheckNow());
  dir_.Write("relay.crt", next.cert_pem());
  // The certificate is whole again but the key is now the stranger's. The files changed, so this
  // is a new attempt with a second error.
  dir_.Write("relay.key", stranger_.key_pem());
  EXPECT_FALSE(reloading.CheckNow());
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], HasSubstr("cert_file " + config_.cert_file));
  EXPECT_THAT(errors[1], HasSubstr("does not match"));
  EXPECT_EQ(reloading.Current(), second);
  EXPECT_TRUE(RunHandshake(second->native_handle(), client.get()).ok);
  // Unchanged files are not tried again.
  EXPECT_FALSE(reloading.CheckNow());
  EXPECT_EQ(errors.size(), 2u);

  // The key catches up with its certificate.
  dir_.Write("relay.key", next.key_pem());
  // The key file changed again, so the earlier failure does not block this attempt.
  EXPECT_TRUE(reloading.CheckNow());
  EXPECT_TRUE(
      RunHandshake(reloading.Current()->native_handle(), client.get()).ok);
}

// A zero interval is over at every call, so Current() itself must notice the new pair without
// CheckNow().
TEST_F(ServerContextTest, CurrentLooksAtTheFilesOncePerInterval) {
  auto made = ReloadingServerContext(config_, nullptr,
                                     std::chrono::steady_clock::duration(0));
  ASSERT_TRUE(made.ok()) << made.error().message;
  auto first = (*made)->Current();
  KeyAndCert next = relay_ca_.Issue("next.example.org", {});
  dir_.Write("relay.crt", next.cert_pem());
  dir_.Write("relay.key", next.key_pem());
  EXPECT_NE((*made)->Current(), first);

  TlsServerConfig broken = config_;
  // With no earlier context to fall back on, a bad file at creation is returned as the error, even
  // with no callback given.
  broken.key_file = dir_.Write("broken.key", "");
  auto failed = ReloadingServerContext(broken, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message, HasSubstr("key_file " + broken.key_file));
}

}  // namespace
}  // namespace tolvaren::platform::tls
