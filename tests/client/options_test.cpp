#include "client/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "client/relay_url.h"
#include "test_certs.h"

namespace tolvaren::client {
namespace {

std::variant<Options, CommandLineExit> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "/usr/bin/tolvaren-client");
  return ParseOptions(static_cast<int>(args.size()), args.data(),
                      "host.example.org");
}

TEST(ParseOptions, DefaultsAndGivenValues) {
  auto parsed = parse({"--proxy-url=http://relay:8080/"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  auto& o = std::get<Options>(parsed);
  EXPECT_EQ(o.fqdns, std::vector<std::string>{"host.example.org"});
  ASSERT_EQ(o.relays.size(), 1u);
  EXPECT_EQ(o.relays[0].host, "relay");
  EXPECT_EQ(o.relays[0].port, "8080");
  EXPECT_EQ(o.log_level, platform::log::Level::kInfo);
  EXPECT_EQ(o.log_format, platform::log::Format::kLogfmt);

  parsed = parse({"--proxy-url", "http://relay", "--fqdn", "node1",
                  "--log.level=error", "--log.format=json"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  auto& o2 = std::get<Options>(parsed);
  EXPECT_EQ(o2.fqdns, std::vector<std::string>{"node1"});
  ASSERT_EQ(o2.relays.size(), 1u);
  EXPECT_EQ(o2.relays[0].port, "80");
  EXPECT_EQ(o2.log_level, platform::log::Level::kError);
  EXPECT_EQ(o2.log_format, platform::log::Format::kJson);
}

TEST(ParseOptions, NamesListenerAndWhatMayBeScraped) {
  auto parsed =
      parse({"--proxy-url=http://r", "--fqdn=a.example", "--fqdn=b",
             "--web.listen-address=127.0.0.1:9431",
             "--scrape.allow=:9100/metrics", "--scrape.allow=:9256",
             "--scrape.allow-method=POST", "--scrape.allow-method=GET"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const auto& o = std::get<Options>(parsed);
  EXPECT_EQ(o.fqdns, (std::vector<std::string>{"a.example", "b"}));
  EXPECT_EQ(o.listen_address, "127.0.0.1:9431");
  ASSERT_EQ(o.policy.allow.size(), 2u);
  EXPECT_EQ(o.policy.allow[0].port, 9100);
  EXPECT_EQ(o.policy.allow[0].path_prefix, "/metrics");
  EXPECT_EQ(o.policy.allow[1].port, 9256);
  EXPECT_EQ(o.policy.allow[1].path_prefix, "");
  // Added to GET and HEAD, each once.
  EXPECT_EQ(o.policy.methods,
            (std::vector<std::string>{"GET", "HEAD", "POST"}));
}

TEST(ParseOptions, SeveralRelaysInOrder) {
  auto parsed =
      parse({"--proxy-url=http://a:8080/", "--fqdn=n", "--proxy-url",
             "http://b:8080/", "--proxy-url", "http://a:8080/second"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const auto& relays = std::get<Options>(parsed).relays;
  ASSERT_EQ(relays.size(), 3u);
  EXPECT_EQ(relays[0].text, "http://a:8080/");
  EXPECT_EQ(relays[1].host, "b");
  EXPECT_EQ(relays[2].Target("poll"), "/second/poll");
}

TEST(ParseOptions, VersionAndShutdownGrace) {
  // No --proxy-url needed to ask for the version.
  auto version = parse({"--version"});
  ASSERT_TRUE(std::holds_alternative<CommandLineExit>(version));
  EXPECT_EQ(std::get<CommandLineExit>(version).status, 0);
  EXPECT_TRUE(std::get<CommandLineExit>(version).on_stdout);
  EXPECT_EQ(std::get<CommandLineExit>(version).text.rfind(
                "tolvaren-client, version ", 0),
            0u);

  auto parsed = parse({"--proxy-url=http://relay/"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  EXPECT_EQ(std::get<Options>(parsed).shutdown_grace, std::chrono::seconds(10));
  parsed = parse({"--proxy-url=http://relay/", "--shutdown-grace=250ms"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  EXPECT_EQ(std::get<Options>(parsed).shutdown_grace,
            std::chrono::milliseconds(250));
  EXPECT_EQ(std::get<Options>(parsed).max_body, 64u << 20);
  EXPECT_EQ(std::get<Options>(parsed).max_in_flight, 64);
  parsed = parse({"--proxy-url=http://relay/", "--proxy.max-body=256MiB",
                  "--scrape.slots=8"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  EXPECT_EQ(std::get<Options>(parsed).max_body, 256u << 20);
  EXPECT_EQ(std::get<Options>(parsed).max_in_flight, 8);
}

TEST(ParseOptions, HelpAndErrors) {
  auto help = parse({"-h"});
  ASSERT_TRUE(std::holds_alternative<CommandLineExit>(help));
  EXPECT_EQ(std::get<CommandLineExit>(help).status, 0);
  EXPECT_EQ(std::get<CommandLineExit>(help).text.rfind(
                "usage: tolvaren-client [<flags>]", 0),
            0u);
  // The lines up to --shutdown-grace are those of earlier versions, byte for
  // byte (scripts read them); the TLS flags follow them.
  EXPECT_EQ(
      std::get<CommandLineExit>(help).text,
      "usage: tolvaren-client [<flags>]\n\nFlags:\n"
      "  -h, --help                     Show context-sensitive help (also try "
      "--help-long and --help-man).\n"
      "      --version                  Show application version.\n"
      "      --proxy-url=PROXY-URL      URL of the relay to poll for scrapes "
      "and push their results to.\n"
      "      --fqdn=\"host.example.org\"  FQDN to announce to the relay; only "
      "URLs with this host are scraped.\n"
      "      --log.level=info           Only log messages with the given "
      "severity or above. One of: [debug, info, warn, error]\n"
      "      --log.format=logfmt        Output format of log messages. One of: "
      "[logfmt, json]\n"
      "      --shutdown-grace=10s       On SIGTERM or SIGINT, how long scrapes "
      "in flight may take to finish.\n"
      "      --tls.ca-file=\"\"           CA certificates to verify https "
      "relays with; default: the system's.\n"
      "      --tls.cert-file=\"\"         Certificate (PEM) to show https "
      "relays; reloaded when it changes.\n"
      "      --tls.key-file=\"\"          Key (PEM) of --tls.cert-file.\n"
      "      --proxy.password-file=\"\"   Password for each --proxy-url with a "
      "user and no password, read from this file (one trailing newline "
      "dropped).\n"
      "      --proxy.max-body=64MiB     Largest push the relay accepts (its "
      "own "
      "body limit); a page that does not fit with its head is answered with "
      "502.\n"
      "      --scrape.slots=\"64\"        Scrapes performed at once for each "
      "relay; as many more wait for a slot, and one whose timeout passes "
      "meanwhile is answered with 503.\n"
      "      --web.listen-address=\"\"    Address (host:port) to serve the "
      "client's own /metrics on; empty: no listener.\n"
      "      --web.config.file=\"\"       Path to a configuration file that "
      "can enable TLS or authentication on --web.listen-address.\n"
      "      --scrape.allow=:PORT/PATH  Port, with an optional path prefix, "
      "that scrapes may go to, as :9100/metrics or :9256; repeatable. None: "
      "any port and path.\n"
      "      --scrape.allow-method=...  Method that scrapes may use besides "
      "GET and HEAD; repeatable.\n\n");

  const std::pair<std::vector<const char*>, std::string> cases[] = {
      {{},
       "tolvaren-client: error: required flag --proxy-url not provided, try "
       "--help\n"},
      {{"--proxy-url=ftp://relay"},
       "tolvaren-client: error: proxy URL must use http or https: "
       "\"ftp://relay\", try --help\n"},
      {{"--proxy-url=http://r", "--log.level=loud"},
       "tolvaren-client: error: unrecognized log level \"loud\", try --help\n"},
      {{"--proxy-url=http://r", "--scrape.slots=0"},
       "tolvaren-client: error: --scrape.slots must be a whole number "
       "from 1 to 1000000, not \"0\", try --help\n"},
      {{"--proxy-url=http://r", "--proxy.max-body=0"},
       "tolvaren-client: error: --proxy.max-body must not be 0, try --help\n"},
      {{"--proxy-url=http://r", "--bogus"},
       "tolvaren-client: error: unknown long flag '--bogus', try --help\n"},
      // One relay twice would have its two polls displace each other.
      {{"--proxy-url=http://r:80/", "--proxy-url=http://R/"},
       "tolvaren-client: error: proxy URL \"http://R/\" names the same relay "
       "as \"http://r:80/\", try --help\n"},
      {{"--proxy-url=http://r/", "--proxy-url=ftp://u:secret@r2"},
       "tolvaren-client: error: proxy URL must use http or https: "
       "\"ftp://u:xxxxx@r2\", try --help\n"},
      // http and https on one host and port are two relays to the parser,
      // but not the same one.
      {{"--proxy-url=https://r:80/", "--proxy-url=https://R:80"},
       "tolvaren-client: error: proxy URL \"https://R:80\" names the same "
       "relay as \"https://r:80/\", try --help\n"},
      {{"--proxy-url=http://r", "--fqdn=a", "--fqdn=b", "--fqdn=a"},
       "tolvaren-client: error: --fqdn \"a\" given twice, try --help\n"},
      {{"--proxy-url=http://r", "--web.config.file=web.yml"},
       "tolvaren-client: error: --web.config.file given without "
       "--web.listen-address, try --help\n"},
      {{"--proxy-url=http://r", "--scrape.allow=9100"},
       "tolvaren-client: error: --scrape.allow \"9100\": no port after a "
       "colon; want \":port\" or \":port/path-prefix\", as in "
       "\":9100/metrics\", try --help\n"},
      {{"--proxy-url=http://r", "--scrape.allow=:65536/metrics"},
       "tolvaren-client: error: --scrape.allow \":65536/metrics\": the port "
       "must be a number from 1 to 65535; want \":port\" or "
       "\":port/path-prefix\", as in \":9100/metrics\", try --help\n"},
      {{"--proxy-url=http://r", "--scrape.allow=:9100/a/../admin"},
       "tolvaren-client: error: --scrape.allow \":9100/a/../admin\": the "
       "path prefix has a . or .. segment; want \":port\" or "
       "\":port/path-prefix\", as in \":9100/metrics\", try --help\n"},
      {{"--proxy-url=http://r", "--scrape.allow-method=GET /x"},
       "tolvaren-client: error: --scrape.allow-method \"GET /x\" is not an "
       "HTTP method, try --help\n"},
  };
  for (const auto& [args, line] : cases) {
    auto parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed)) << line;
    EXPECT_EQ(std::get<CommandLineExit>(parsed).status, 1);
    EXPECT_EQ(std::get<CommandLineExit>(parsed).text, line);
  }
}

// No --proxy-url needed for either; the manual page is made at build time,
// so it names no host as the --fqdn default.
TEST(ParseOptions, HelpLongAndManualPage) {
  const auto help = std::get<CommandLineExit>(parse({"-h"}));
  const auto long_help = std::get<CommandLineExit>(parse({"--help-long"}));
  EXPECT_EQ(long_help.status, 0);
  EXPECT_FALSE(long_help.on_stdout);
  EXPECT_EQ(long_help.text, help.text);

  const auto man = std::get<CommandLineExit>(parse({"--help-man"}));
  EXPECT_EQ(man.status, 0);
  EXPECT_TRUE(man.on_stdout);
  EXPECT_NE(man.text.find("\n.TH TOLVAREN\\-CLIENT 1 \""), std::string::npos)
      << man.text;
  EXPECT_NE(
      man.text.find("\\fB\\-\\-fqdn\\fR=\\fIFQDN\\fR\nFQDN to announce to "
                    "the relay; only URLs with this host are scraped. "
                    "Default: the host's fully qualified name.\n"),
      std::string::npos)
      << man.text;
  EXPECT_EQ(man.text.find("host.example.org"), std::string::npos) << man.text;
  EXPECT_NE(man.text.find("\\fB\\-\\-proxy\\-url\\fR=\\fIPROXY\\-URL\\fR\n"),
            std::string::npos)
      << man.text;
}

TEST(ParseRelayUrl, HostPortAndPathPrefix) {
  struct Case {
    std::string url, host, port, host_field, poll_target;
  };
  const Case cases[] = {
      {"http://relay:8080", "relay", "8080", "relay:8080", "/poll"},
      {"http://relay/", "relay", "80", "relay", "/poll"},
      {"http://[::1]:9/prefix/", "::1", "9", "[::1]:9", "/prefix/poll"},
      {"HTTP://127.0.0.1:1/a/b", "127.0.0.1", "1", "127.0.0.1:1", "/a/b/poll"},
      {"http://u:pw@relay:8/?q", "relay", "8", "relay:8", "/poll"},
      {"https://relay/", "relay", "443", "relay", "/poll"},
  };
  for (const auto& c : cases) {
    auto r = ParseRelayUrl(c.url);
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().message;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->host_field, c.host_field) << c.url;
    EXPECT_EQ(r->Target("poll"), c.poll_target) << c.url;
  }
  // Log lines name a relay by its URL with the password masked.
  EXPECT_EQ(ParseRelayUrl("http://u:pw@relay:8/p?q")->text,
            "http://u:xxxxx@relay:8/p?q");
  EXPECT_EQ(ParseRelayUrl("http://u@relay/")->text, "http://u@relay/");
  EXPECT_EQ(ParseRelayUrl("http://u:p w@relay:x/").error().message,
            "invalid proxy URL \"http://u:xxxxx@relay:x/\"");
  for (const char* bad :
       {"", "relay:8080", "ftp://relay", "https:///p", "not a url"}) {
    EXPECT_FALSE(ParseRelayUrl(bad).ok()) << bad;
  }
}

TEST(ParseRelayUrl, CredentialsFromUserInfo) {
  struct Case {
    std::string url, authorization;
  };
  const Case cases[] = {
      // "Basic " and base64 of "user:password", after percent-decoding.
      {"https://prom:s3cret@relay/", "Basic cHJvbTpzM2NyZXQ="},
      {"https://pr%6Fm:s3%3Acret@relay/", "Basic cHJvbTpzMzpjcmV0"},
      {"http://prom@relay/", "Basic cHJvbTo="},  // a user, no password
      {"https://relay/", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseRelayUrl(c.url);
    ASSERT_TRUE(r.ok()) << c.url;
    EXPECT_EQ(r->authorization, c.authorization) << c.url;
  }
}

// A CA, a client certificate and key, and a password file on disk.
class TlsOptionsTest : public ::testing::Test {
 protected:
  TlsOptionsTest() {
    const auto client =
        ca_.Issue("node1.example.org", {"DNS:node1.example.org"});
    const auto other = ca_.Issue("other", {"DNS:other"});
    ca_file_ = dir_.Write("ca.crt", ca_.self().cert_pem());
    cert_ = dir_.Write("client.crt", client.cert_pem());
    key_ = dir_.Write("client.key", client.key_pem());
    other_key_ = dir_.Write("other.key", other.key_pem());
  }

  std::string flag(const std::string& name, const std::string& value) {
    return "--" + name + "=" + value;
  }
  // Parses `args`, each of which stays alive for the call.
  std::variant<Options, CommandLineExit> parseArgs(
      const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return parse(argv);
  }

  platform::tls::testing::TestCa ca_{"Tolvaren test CA"};
  platform::tls::testing::TempDir dir_;
  std::string ca_file_, cert_, key_, other_key_;
};

TEST_F(TlsOptionsTest, FilesAndPasswordFileAreTaken) {
  const std::string password = dir_.Write("password", "s3cret\n");
  auto parsed = parseArgs(
      {"--proxy-url=https://prom@a:8443/", "--proxy-url=https://own:pw@b/",
       "--proxy-url=http://c/", flag("tls.ca-file", ca_file_),
       flag("tls.cert-file", cert_), flag("tls.key-file", key_),
       flag("proxy.password-file", password)});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed))
      << std::get<CommandLineExit>(parsed).text;
  const Options& o = std::get<Options>(parsed);
  EXPECT_TRUE(o.tls);
  EXPECT_EQ(o.tls_files.ca_file, ca_file_);
  EXPECT_EQ(o.tls_files.cert_file, cert_);
  EXPECT_EQ(o.tls_files.key_file, key_);
  ASSERT_EQ(o.relays.size(), 3u);
  // The file's password goes to the URL with a user and no password only.
  EXPECT_EQ(o.relays[0].authorization, BasicAuthorization("prom", "s3cret"));
  EXPECT_EQ(o.relays[1].authorization, BasicAuthorization("own", "pw"));
  EXPECT_EQ(o.relays[2].authorization, "");
  // The relay is still named with its password masked, never the file's.
  EXPECT_EQ(o.relays[0].text, "https://prom@a:8443/");

  // One line end is dropped, CRLF included; the rest is the password.
  for (const auto& [content, want] :
       std::vector<std::pair<std::string, std::string>>{
           {"pw\r\n", "pw"}, {"pw\n\n", "pw\n"}, {"p w", "p w"}}) {
    dir_.Write("password", content);
    auto p = parseArgs(
        {"--proxy-url=https://u@a/", flag("proxy.password-file", password)});
    ASSERT_TRUE(std::holds_alternative<Options>(p)) << content;
    EXPECT_EQ(std::get<Options>(p).relays[0].authorization,
              BasicAuthorization("u", want));
  }
}

TEST_F(TlsOptionsTest, UnusableFilesAndFlagsEndTheStart) {
  const std::string garbage = dir_.Write("garbage.pem", "not PEM\n");
  const std::string password = dir_.Write("password", "pw\n");
  const std::string huge = dir_.Write("huge", std::string(5000, 'x'));
  const std::string https = "--proxy-url=https://u@relay/";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the error line without "<program>: error: "
  };
  const Case cases[] = {
      {{https, flag("tls.key-file", key_)},
       "--tls.key-file given without --tls.cert-file"},
      {{https, flag("tls.cert-file", cert_)},
       "--tls.cert-file given without --tls.key-file"},
      {{"--proxy-url=http://relay/", flag("tls.ca-file", ca_file_)},
       "--tls.* flags given, but no --proxy-url uses https"},
      {{https, flag("tls.ca-file", "/nonexistent/ca.crt")},
       "--tls.ca-file /nonexistent/ca.crt: No such file or directory"},
      {{https, flag("tls.cert-file", "/nonexistent/c.crt"),
        flag("tls.key-file", key_)},
       "--tls.cert-file /nonexistent/c.crt: No such file or directory"},
      {{https, flag("tls.cert-file", cert_),
        flag("tls.key-file", "/nonexistent/c.key")},
       "--tls.key-file /nonexistent/c.key: No such file or directory"},
      {{https, flag("tls.cert-file", cert_), flag("tls.key-file", other_key_)},
       "--tls.key-file " + other_key_ +
           ": does not match the certificate of --tls.cert-file " + cert_},
      {{https, flag("proxy.password-file", "/nonexistent/pw")},
       "--proxy.password-file /nonexistent/pw: No such file or directory"},
      {{https, flag("proxy.password-file", huge)},
       "--proxy.password-file " + huge + ": longer than 4096 bytes"},
      {{"--proxy-url=https://u:p@relay/", "--proxy-url=https://relay2/",
        flag("proxy.password-file", password)},
       "--proxy.password-file given, but no --proxy-url has a user without a "
       "password"},
  };
  for (const auto& c : cases) {
    auto parsed = parseArgs(c.args);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed)) << c.message;
    EXPECT_EQ(std::get<CommandLineExit>(parsed).status, 1);
    EXPECT_EQ(std::get<CommandLineExit>(parsed).text,
              "tolvaren-client: error: " + c.message + ", try --help\n");
  }
  // Files that are there but hold no certificate: the line names the flag
  // and the file.
  for (const std::string name : {"tls.ca-file", "tls.cert-file"}) {
    std::vector<std::string> args = {https, flag(name, garbage)};
    if (name == "tls.cert-file") args.push_back(flag("tls.key-file", key_));
    auto parsed = parseArgs(args);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed)) << name;
    EXPECT_THAT(std::get<CommandLineExit>(parsed).text,
                ::testing::StartsWith("tolvaren-client: error: --" + name +
                                      " " + garbage + ": "));
  }
}

}  // namespace
}  // namespace tolvaren::client
