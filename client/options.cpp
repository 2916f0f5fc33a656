/*
 * Turns the command line into an Options value, or into a text and an exit status for main to
 * write and return. ParseOptions declares the flags, parses the arguments, answers the requests
 * for help or the version, and then checks the values one after another, stopping at the first
 * fault with a single error line. Checks of the values alone come first; the TLS context is built
 * and the password file read only after them. The password goes into the relays' credentials, and
 * the buffer it was read into is then wiped.
 */
#include "client/options.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/flags/flags.h"
#include "platform/log/log_flags.h"
#include "platform/text/decimal.h"
#include "platform/version/version.h"

namespace tolvaren::client {

namespace {

// A password file holds one password, not megabytes.
constexpr std::size_t kMaxPasswordFile = 4096;

// The password in `path`, without one trailing line end.
platform::Result<std::string> readPassword(const std::string& path) {
  // Starts every error message below, so that each names the flag and the path but nothing of the
  // file's content.
  const std::string name = "--proxy.password-file " + path;
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Error{name + ": " + std::strerror(errno)};
  // One byte more than the limit, to tell a full file from one too long: 4096 bytes are accepted,
  // while a longer file fills all 4097 and is refused without being read to its end.
  std::string password(kMaxPasswordFile + 1, '\0');
  in.read(password.data(), static_cast<std::streamsize>(password.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case here; only
  // badbit means that reading failed.
  if (in.bad()) {
    OPENSSL_cleanse(password.data(), password.size());
    return platform::Error{name + ": read error"};
  }
  const auto n = static_cast<std::size_t>(in.gcount());
  if (n > kMaxPasswordFile) {
    // The buffer already holds the start of the file, so it is wiped on this path too.
    OPENSSL_cleanse(password.data(), password.size());
    return platform::Error{name + ": longer than " +
                           std::to_string(kMaxPasswordFile) + " bytes"};
  }
  // Cuts off the unused zero bytes first, so that the checks below see the file's real last byte.
  // The "\n" must go before the "\r": "abc\r\n" becomes "abc", while "abc\n\n" keeps one "\n". An
  // empty file gives an empty password, not an error.
  password.resize(n);
  if (password.ends_with('\n')) password.pop_back();
  if (password.ends_with('\r')) password.pop_back();
  return password;
}

// What tolvaren-client(1) says beside the options.
platform::flags::ManualPage Manual() {
  namespace version = platform::version;
  // The text restates behaviour coded elsewhere, such as the exit statuses, the always allowed GET
  // and HEAD and the 503, 403 and 405 answers, so a change there needs a change here.
  return {
      .program = "tolvaren-client",
      .summary = "client of the Tolvaren scrape relay for Prometheus",
      .source = "tolvaren " + std::string(version::Build().version),
      .date = version::BuildDay(),
      .description =
          {"tolvaren-client runs on a host that Prometheus cannot reach. It "
           "connects out to the tolvaren-proxy relay named by --proxy-url, "
           "long-polls it for the scrapes addressed to --fqdn, performs each "
           "scrape on this host and pushes the response back to the relay. "
           "It scrapes only URLs whose host is that name, so the relay cannot "
           "use it to reach other hosts.",
           "--fqdn may be repeated: the client then polls for every name, "
           "and scrapes a URL only when its host is the name it was polled "
           "for (a gateway for several hosts of a private network). "
           "--scrape.allow limits scrapes to ports and path prefixes, and "
           "--scrape.allow-method widens the methods beyond GET and HEAD; a "
           "scrape outside them is answered with 403 (405 for its method). "
           "--web.listen-address serves the client's own metrics on /metrics, "
           "behind --web.config.file when given; by default no port is "
           "opened.",
           "--proxy-url may be repeated: the client then polls every relay "
           "listed and answers each relay's scrapes on that relay (HA pairs, "
           "shards). An https relay's certificate is checked against "
           "--tls.ca-file or the system's CA store; credentials come from "
           "the URL's user info or --proxy.password-file.",
           "When a relay is down or answers an error, the client polls it "
           "again after a capped exponential backoff with jitter. On SIGTERM "
           "or SIGINT it stops polling and lets the scrapes in flight finish "
           "within --shutdown-grace. Logs go to standard error."},
      .sections =
          {{"EXIT STATUS",
            {"0 after --help, --help-long, --help-man or --version, and after "
             "a stop on SIGTERM or SIGINT; 1 after a command-line error "
             "(a TLS or password file that cannot be used included) or when "
             "polling fails."}},
           {"SEE ALSO",
            {"tolvaren-proxy(1). The README, installed with the package in "
             "/usr/share/doc/tolvaren-client/, describes deployment and the "
             "client over TLS."}}},
  };
}

}  // namespace

std::variant<Options, CommandLineExit> ParseOptions(
    int argc, const char* const* argv, const std::string& default_fqdn) {
  namespace flags = platform::flags;
  namespace log = platform::log;

  // Each declaration below returns a handle; the value behind it is read through `values` once
  // Parse has succeeded.
  flags::FlagSet set;
  const auto version = set.Action("version", "Show application version.");
  // Repeatable: the client polls every relay named (HA pairs, shards).
  const auto proxy_url = set.RepeatedText(
      "proxy-url",
      "URL of the relay to poll for scrapes and push their results to.");
  // Repeatable: one client may serve several names (a gateway, containers).
  const auto fqdn = set.RepeatedText(
      "fqdn",
      "FQDN to announce to the relay; only URLs with this host are scraped.",
      default_fqdn);
  // The page is made at build time: it must not name the builder's host.
  set.SetManualDefault(fqdn, "the host's fully qualified name");
  const log::LogFlags log_flags(set);
  const auto shutdown_grace = set.Duration(
      "shutdown-grace",
      "On SIGTERM or SIGINT, how long scrapes in flight may take to finish.",
      "10s");
  const auto ca_file = set.Text(
      "tls.ca-file",
      "CA certificates to verify https relays with; default: the system's.",
      "");
  const auto cert_file = set.Text(
      "tls.cert-file",
      "Certificate (PEM) to show https relays; reloaded when it changes.", "");
  const auto key_file =
      set.Text("tls.key-file", "Key (PEM) of --tls.cert-file.", "");
  const auto password_file = set.Text(
      "proxy.password-file",
      "Password for each --proxy-url with a user and no password, read from "
      "this file (one trailing newline dropped).",
      "");
  // Named after the relay's own bound: it is the relay that refuses a
  // larger push, so the two must agree.
  const auto max_body = set.ByteSize(
      "proxy.max-body",
      "Largest push the relay accepts (its own body limit); a page that does "
      "not fit with its head is answered with 502.",
      "64MiB");
  // Taken as text and converted after the parse, so that the range check can give its own message.
  const auto max_in_flight = set.Text(
      "scrape.slots",
      "Scrapes performed at once for each relay; as many more wait for a "
      "slot, and one whose timeout passes meanwhile is answered with 503.",
      "64");
  const auto listen_address = set.Text(
      "web.listen-address",
      "Address (host:port) to serve the client's own /metrics on; empty: no "
      "listener.",
      "");
  const auto web_config = set.Text(
      "web.config.file",
      "Path to a configuration file that can enable TLS or authentication on "
      "--web.listen-address.",
      "");
  const auto scrape_allow = set.RepeatedText(
      "scrape.allow",
      "Port, with an optional path prefix, that scrapes may go to, as "
      ":9100/metrics or :9256; repeatable. None: any port and path.");
  const auto allow_method = set.RepeatedText(
      "scrape.allow-method",
      "Method that scrapes may use besides GET and HEAD; repeatable.");
  set.SetPlaceholder(scrape_allow, ":PORT/PATH");
  // Short, so that the column of the older lines stays where it was.
  set.SetPlaceholder(allow_method, "...");

  // A process can be started with no arguments at all, so argv[0] may be missing or null; the
  // fixed name below then stands in for it in the usage and error lines.
  std::string program =
      argc > 0 && argv[0] != nullptr ? flags::ProgramName(argv[0]) : "";
  if (program.empty()) program = "tolvaren-client";
  // Leaves `on_stdout` false, so that the line goes to standard error.
  auto fail = [&](std::string_view message) {
    return CommandLineExit{1, flags::ErrorLine(program, message)};
  };

  auto parsed = set.Parse(argc, argv);
  if (!parsed) return fail(parsed.error().message);
  const flags::Values& values = *parsed;
  // These come after the parse, so a malformed command line is still an error, but before the
  // check for required flags, so that --version works without --proxy-url. With several of them
  // given, the manual page wins over the usage, and the usage over the version.
  if (values.manual()) return CommandLineExit{0, set.Manual(Manual()), true};
  if (values.help()) return CommandLineExit{0, set.Usage(program)};
  if (values.Get(version))
    return CommandLineExit{0, platform::version::Print(program), true};
  if (!values.Given(proxy_url))
    return fail("required flag --proxy-url not provided");
  const auto in_flight =
      platform::text::ParseDecimal(values.Get(max_in_flight), 1000000);
  // No value means that the text was not a number within the bound. Zero does parse, but would
  // leave no slot to scrape with, so it is refused separately.
  if (!in_flight || *in_flight == 0) {
    return fail(
        "--scrape.slots must be a whole number from 1 to "
        "1000000, not \"" +
        values.Get(max_in_flight) + "\"");
  }
  if (values.Get(max_body) == 0) return fail("--proxy.max-body must not be 0");
  std::vector<std::string> fqdns;
  // Without --fqdn this loop sees the default name, so the list is not left empty. A name given
  // twice is an error, unlike a repeated method below, which is just dropped.
  for (const std::string& name : values.Get(fqdn)) {
    if (std::find(fqdns.begin(), fqdns.end(), name) != fqdns.end())
      return fail("--fqdn \"" + name + "\" given twice");
    fqdns.push_back(name);
  }
  // The web config applies to the metrics listener alone, so without an address it would silently
  // do nothing.
  if (values.Given(web_config) && values.Get(listen_address).empty())
    return fail("--web.config.file given without --web.listen-address");
  ScrapePolicy policy;
  for (const std::string& text : values.Get(scrape_allow)) {
    auto rule = ParseAllowRule(text);
    if (!rule) return fail(rule.error().message);
    policy.allow.push_back(std::move(*rule));
  }
  for (const std::string& method : values.Get(allow_method)) {
    // A method is a token: letters, digits and a few marks.
    const bool token = !method.empty() &&
                       std::all_of(method.begin(), method.end(), [](char c) {
                         // The cast is needed because isalnum is undefined for negative values,
                         // which a plain char may hold for bytes above 127.
                         return std::isalnum(static_cast<unsigned char>(c)) ||
                                std::string_view("!#$%&'*+-.^_`|~").find(c) !=
                                    std::string_view::npos;
                       });
    if (!token) {
      return fail("--scrape.allow-method \"" + method +
                  "\" is not an HTTP method");
    }
    // Kept as typed, since HTTP methods are case-sensitive, and each one once.
    if (std::find(policy.methods.begin(), policy.methods.end(), method) ==
        policy.methods.end()) {
      policy.methods.push_back(method);
    }
  }
  std::vector<RelayUrl> relays;
  for (const std::string& text : values.Get(proxy_url)) {
    auto relay = ParseRelayUrl(text);
    if (!relay) return fail(relay.error().message);
    // Compares with the relays already accepted, so each pair is checked once. The message quotes
    // the parsed `text`, the form main logs, and not the raw argument, which may carry a password.
    for (const RelayUrl& earlier : relays) {
      if (SameRelay(earlier, *relay)) {
        return fail("proxy URL \"" + relay->text +
                    "\" names the same relay as \"" + earlier.text + "\"");
      }
    }
    relays.push_back(std::move(*relay));
  }

  const TlsFiles tls_files{.ca_file = values.Get(ca_file),
                           .cert_file = values.Get(cert_file),
                           .key_file = values.Get(key_file)};
  // True when exactly one of the two is empty; both or neither is fine.
  if (tls_files.cert_file.empty() != tls_files.key_file.empty()) {
    return fail(tls_files.cert_file.empty()
                    ? "--tls.key-file given without --tls.cert-file"
                    : "--tls.cert-file given without --tls.key-file");
  }
  const bool tls = std::any_of(relays.begin(), relays.end(),
                               [](const RelayUrl& r) { return r.tls; });
  // Looking at `cert_file` covers the key as well, because the check above made sure that they
  // come together.
  if (!tls && (!tls_files.ca_file.empty() || !tls_files.cert_file.empty())) {
    return fail("--tls.* flags given, but no --proxy-url uses https");
  }
  std::shared_ptr<ReloadingTlsContext> tls_context;
  if (tls) {
    // No error callback yet, because the logger does not exist until the options are read; main
    // sets one with OnError. A file that cannot be used at this point ends the start instead.
    auto context = MakeReloadingTlsContext(tls_files, nullptr);
    if (!context) return fail(context.error().message);
    tls_context = std::move(*context);
  }

  // Asks whether the flag was given, not whether its value is empty, so an empty path fails as a
  // file that cannot be opened rather than being ignored.
  if (values.Given(password_file)) {
    auto password = readPassword(values.Get(password_file));
    if (!password) return fail(password.error().message);
    bool used = false;
    for (RelayUrl& relay : relays) {
      // A password in the URL wins over the file. Of three relays with no user, with user "u" and
      // with "u:p", only the second gets the file's password.
      if (relay.user.empty() || relay.has_password) continue;
      relay.authorization = BasicAuthorization(relay.user, *password);
      used = true;
    }
    // Wiped only after the loop, as several relays may need it, and before the check below, so
    // that the error path leaves no copy in this buffer either. The credentials made from it stay
    // in `authorization`.
    OPENSSL_cleanse(password->data(), password->size());
    if (!used) {
      return fail(
          "--proxy.password-file given, but no --proxy-url has a user "
          "without a password");
    }
  }

  // Designated initialisers must follow the order of the members in Options, so a new member goes
  // in the same place in both. The cast to int loses nothing, as the value is at most 1000000.
  return Options{
      .relays = std::move(relays),
      .tls = tls,
      .tls_files = tls_files,
      .tls_context = std::move(tls_context),
      .fqdns = std::move(fqdns),
      .listen_address = values.Get(listen_address),
      .web_config_file = values.Get(web_config),
      .policy = std::move(policy),
      .log_level = log_flags.level(values),
      .log_format = log_flags.format(values),
      .shutdown_grace = values.Get(shutdown_grace),
      .max_body = values.Get(max_body),
      .max_in_flight = static_cast<int>(*in_flight),
  };
}

}  // namespace tolvaren::client
