// Runs the real relay binary and checks its command-line contract: usage and
// error lines on standard error, exit statuses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace tolvaren {
namespace {

struct RelayRun {
  int status = -1;  // exit status, -1 when killed or not exited
  std::string out;
  std::string err;
};

// Starts the relay with `args`, collects stdout and stderr until both close,
// and waits for it to exit. A relay still running after the bound (it went on
// to serve) is killed and reported with status -1.
RelayRun RunRelay(const std::vector<std::string>& args,
                  const std::string& argv0 = TOLVAREN_PROXY_BIN) {
  constexpr auto kBound = std::chrono::seconds(20);
  RelayRun run;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, TOLVAREN_PROXY_BIN, &actions, nullptr,
                               argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << TOLVAREN_PROXY_BIN << ": " << rc;
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return run;
  }

  const auto deadline = std::chrono::steady_clock::now() + kBound;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }

  int wstatus = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &wstatus, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    ::usleep(10'000);
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
    ADD_FAILURE() << "relay still running after " << kBound.count()
                  << "s; stderr: " << run.err;
    return run;
  }
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  return run;
}

struct Entry {
  std::string form;
  std::string help;
};

// The options in definition order, as the usage lists them.
const Entry kEntries[] = {
    {"-h, --help",
     "Show context-sensitive help (also try --help-long and --help-man)."},
    {"--version", "Show application version."},
    {"--registration.timeout=5m", "After how long a registration expires."},
    {"--web.listen-address=\":8080\"",
     "Address to listen on for proxy and client requests."},
    {"--scrape.max-timeout=5m",
     "Any scrape with a timeout higher than this will have to be clamped to "
     "this."},
    {"--scrape.default-timeout=15s",
     "If a scrape lacks a timeout, use this value."},
    {"--log.level=info",
     "Only log messages with the given severity or above. One of: [debug, "
     "info, warn, error]"},
    {"--log.format=logfmt",
     "Output format of log messages. One of: [logfmt, json]"},
    {"--web.read-header-timeout=1m",
     "Close a connection whose request head is not complete after this (0 "
     "for no limit)."},
    {"--web.idle-timeout=75s",
     "Close a kept-alive connection that sends no request for this long (0 "
     "for no limit)."},
    {"--web.body-budget=1GiB",
     "Most bytes of request bodies held at once; a body beyond it is refused "
     "with 503."},
    {"--web.max-body=64MiB",
     "Largest request body (a push, a poll, a proxied request); a larger one "
     "is refused with 413."},
    {"--web.shutdown-grace=10s",
     "On SIGTERM or SIGINT, how long scrapes in flight may take to finish."},
    {"--web.config.file=\"\"",
     "Path to a web config file enabling TLS and authentication."},
    {"--web.write-timeout=60s",
     "Abandon a reply that makes no write progress for this long, closing "
     "its connection (0 for no limit)."},
};

void ExpectUsage(const RelayRun& run) {
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  const std::string& usage = run.err;
  ASSERT_TRUE(usage.starts_with("usage: tolvaren-proxy [<flags>]\n")) << usage;
  std::size_t at = usage.find("\nFlags:\n");
  ASSERT_NE(at, std::string::npos) << usage;

  std::size_t help_column = std::string::npos;
  for (std::size_t i = 0; i < std::size(kEntries); ++i) {
    const Entry& e = kEntries[i];
    const std::size_t form = usage.find(e.form, at);
    ASSERT_NE(form, std::string::npos)
        << "missing or out of order: " << e.form << "\n"
        << usage;
    // The help text follows its form, before the next option's form.
    const std::size_t next = i + 1 < std::size(kEntries)
                                 ? usage.find(kEntries[i + 1].form, form)
                                 : usage.size();
    const std::string segment = usage.substr(form, next - form);
    EXPECT_NE(segment.find(e.help), std::string::npos) << e.form << "\n"
                                                       << usage;
    // Every option name lines up with "--help".
    const std::size_t line_start = usage.rfind('\n', form) + 1;
    const std::size_t column = usage.find("--", form) - line_start;
    if (i == 0) help_column = column;
    EXPECT_EQ(column, help_column) << e.form << "\n" << usage;
    at = form + e.form.size();
  }
}

TEST(CommandLineTest, HelpPrintsUsage) {
  ExpectUsage(RunRelay({"-h"}));
  ExpectUsage(RunRelay({"--help"}));
}

TEST(CommandLineTest, HelpWinsOverInvalidValue) {
  ExpectUsage(RunRelay({"--help", "--scrape.default-timeout=bogus"}));
  ExpectUsage(RunRelay({"--log.level=INFO", "-h"}));
}

// The existing lines of the listing, byte for byte as before --version and
// --web.shutdown-grace were added.
TEST(CommandLineTest, HelpKeepsItsLines) {
  const std::string usage = RunRelay({"-h"}).err;
  for (const char* line : {
           "  -h, --help                        Show context-sensitive help "
           "(also try --help-long and --help-man).\n",
           "      --registration.timeout=5m     After how long a registration "
           "expires.\n",
           "      --web.listen-address=\":8080\"  Address to listen on for "
           "proxy and client requests.\n",
           "      --scrape.default-timeout=15s  If a scrape lacks a timeout, "
           "use "
           "this value.\n",
           "      --log.format=logfmt           Output format of log messages. "
           "One of: [logfmt, json]\n",
       }) {
    EXPECT_NE(usage.find(line), std::string::npos) << line << usage;
  }
}

TEST(CommandLineTest, VersionPrintsBuildOnStandardOutput) {
  const RelayRun run = RunRelay({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(std::regex_match(
      run.out,
      std::regex("tolvaren-proxy, version [0-9]+\\.[0-9]+\\.[0-9]+ "
                 "\\(branch: [^,]+, revision: ([0-9a-f]{40}|unknown)\\)\n"
                 "  build user:       [^\n]+\n"
                 "  build date:       [0-9]{8}-[0-9]{2}:[0-9]{2}:[0-9]{2}\n"
                 "  compiler:         (gcc|clang) [^\n]+\n"
                 "  platform:         linux/[a-z0-9]+\n")))
      << run.out;
}

TEST(CommandLineTest, ErrorsEndWithOneLine) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--nope"}, "unknown long flag '--nope'"},
      {{"--help", "--nope"}, "unknown long flag '--nope'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"--web.listen-address"},
       "expected argument for flag '--web.listen-address'"},
      {{"--scrape.default-timeout", "-5m"},
       "expected argument for flag '--scrape.default-timeout'"},
      {{"--web.listen-address=:1", "--web.listen-address=:2"},
       "flag 'web.listen-address' cannot be repeated"},
      {{"serve"}, "unexpected serve"},
      {{"--", "--log.level=info"}, "unexpected --log.level=info"},
      {{"--registration.timeout="}, R"(time: invalid duration "")"},
      {{"--registration.timeout=5x"},
       R"(time: unknown unit "x" in duration "5x")"},
      {{"--scrape.default-timeout=5"}, R"(time: missing unit in duration "5")"},
      {{"--scrape.max-timeout=1.5"}, R"(time: missing unit in duration "1.5")"},
      {{"--scrape.max-timeout=3000000h"},
       R"(time: invalid duration "3000000h")"},
      {{"--log.level=INFO"}, R"(unrecognized log level "INFO")"},
      {{"--log.format=xml"}, R"(unrecognized log format "xml")"},
  };
  for (const auto& c : cases) {
    const RelayRun run = RunRelay(c.args);
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(run.err,
              "tolvaren-proxy: error: " + c.message + ", try --help\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST(CommandLineTest, ProgramNameComesFromArgv0) {
  const RelayRun run = RunRelay({"--bogus"}, "/some/where/relay-renamed");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "relay-renamed: error: unknown long flag '--bogus', try --help\n");
  ExpectUsage(RunRelay({"-h"}, "tolvaren-proxy"));
}

}  // namespace
}  // namespace tolvaren

namespace tolvaren {
namespace {

// A loopback port held by this test, so the relay's bind fails.
class BusyPort {
 public:
  BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~BusyPort() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(StartUpTest, BindFailureLogsBothLinesAndExitsOne) {
  BusyPort busy;
  const std::string listen = "--web.listen-address=" + busy.address();

  RelayRun logfmt = RunRelay({listen});
  EXPECT_EQ(logfmt.status, 1);
  const std::regex logfmt_lines(
      "level=info ts=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "
      "caller=main\\.cpp:\\d+ msg=Listening address=" +
      busy.address() +
      "\n"
      "level=error ts=[^ ]+ caller=main\\.cpp:\\d+ msg=\"Listening failed\" "
      "err=\"[^\"]*address already in use[^\"]*\"\n");
  EXPECT_TRUE(std::regex_match(logfmt.err, logfmt_lines)) << logfmt.err;

  RelayRun json = RunRelay({listen, "--log.format=json"});
  EXPECT_EQ(json.status, 1);
  const std::regex json_first(
      "\\{\"address\":\"" + busy.address() +
      "\",\"caller\":\"main\\.cpp:\\d+\",\"level\":\"info\",\"msg\":"
      "\"Listening\",\"ts\":\"[^\"]+Z\"\\}\n\\{\"caller\":[^\n]*\"err\":[^\n]*"
      "\"level\":\"error\",\"msg\":\"Listening failed\"[^\n]*\\}\n");
  EXPECT_TRUE(std::regex_match(json.err, json_first)) << json.err;

  // warn admits only the error line.
  RelayRun warn = RunRelay({listen, "--log.level=warn"});
  EXPECT_EQ(warn.status, 1);
  EXPECT_EQ(warn.err.find("msg=Listening "), std::string::npos) << warn.err;
  EXPECT_NE(warn.err.find("msg=\"Listening failed\""), std::string::npos);
}

TEST(StartUpTest, BadWebConfigFileEndsWithOneErrorLine) {
  const RelayRun run = RunRelay({"--web.listen-address=127.0.0.1:0",
                                 "--web.config.file=/nonexistent/web.yml"});
  EXPECT_EQ(run.status, 1);
  const std::regex line(
      "level=error ts=[^ ]+ caller=main\\.cpp:\\d+ msg=\"Loading the web "
      "config file failed\" err=[^\n]*/nonexistent/web\\.yml[^\n]*\n");
  // That line alone: the relay did not start listening.
  EXPECT_TRUE(std::regex_match(run.err, line)) << run.err;
}

// The status line of the reply to `request` sent to 127.0.0.1:`port`, or
// empty when nothing answers within a few seconds.
std::string StatusLine(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    ssize_t n = 0;
    while (reply.find("\r\n") == std::string::npos && ::poll(&p, 1, 5000) > 0 &&
           (n = ::read(fd, buf, sizeof buf)) > 0) {
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A log reader that went away (a closed pipe, a restarted journal) or no
// standard error at all must not end the relay: failed log writes are
// ignored, and SIGPIPE with them.
TEST(StartUpTest, KeepsServingWithoutAStandardErrorToWriteTo) {
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "standard error closed" : "reader gone");
    const int port = FreePort();
    int err_pipe[2];
    ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    ::close(err_pipe[0]);  // nobody will read
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (closed) {
      posix_spawn_file_actions_addclose(&actions, 2);
    } else {
      posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    }
    const std::string listen =
        "--web.listen-address=127.0.0.1:" + std::to_string(port);
    char* argv[] = {const_cast<char*>(TOLVAREN_PROXY_BIN),
                    const_cast<char*>(listen.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, TOLVAREN_PROXY_BIN, &actions, nullptr, argv,
                            environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err_pipe[1]);

    const std::string metrics =
        "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string status;
    for (int i = 0; i < 100 && status.empty(); ++i) {
      status = StatusLine(port, metrics);
      if (status.empty()) ::usleep(50'000);
    }
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    // Each failed scrape logs a line; the log writer meets the dead end
    // again and again.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(StatusLine(port,
                           "GET http://nobody.invalid/ HTTP/1.1\r\nHost: "
                           "nobody.invalid\r\nX-Prometheus-Scrape-Timeout-"
                           "Seconds: 0.01\r\nConnection: close\r\n\r\n"),
                "HTTP/1.1 500 Internal Server Error");
      ::usleep(20'000);  // lets the log writer's batch go out
    }
    EXPECT_EQ(StatusLine(port, metrics), "HTTP/1.1 200 OK");
    int wstatus = 0;
    EXPECT_EQ(::waitpid(pid, &wstatus, WNOHANG), 0) << "the relay ended";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
  }
}

}  // namespace
}  // namespace tolvaren
