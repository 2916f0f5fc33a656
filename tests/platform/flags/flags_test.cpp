#include "platform/flags/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::platform::flags {
namespace {

using std::chrono::minutes;
using Args = std::vector<std::string_view>;

// A small set with one option of each kind.
class FlagSetTest : public ::testing::Test {
 protected:
  // Must stay the first member: the refs below are initialised by calls on it, and members are
  // initialised in the order they are declared. That order is also the order of the usage listing.
  FlagSet set;
  FlagRef<std::chrono::nanoseconds> timeout =
      set.Duration("timeout", "How long to wait.", "5m");
  FlagRef<std::string> addr = set.Text("web.addr", "Where to listen.", ":8080");
  // The last argument is what a bad value is called in the error, as in: unrecognized log level
  // "INFO".
  FlagRef<std::string> level = set.Enum("log.level", "Severity.", "info",
                                        {"debug", "info"}, "log level");
  FlagRef<bool> verbose = set.Switch("verbose", "Say more.");

  Result<Values> Parse(const Args& args) { return set.Parse(args); }
};

TEST_F(FlagSetTest, DefaultsWhenNothingIsGiven) {
  auto v = Parse({});
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_FALSE(v->help());
  EXPECT_EQ(v->Get(timeout), minutes{5});
  EXPECT_EQ(v->Get(addr), ":8080");
  EXPECT_EQ(v->Get(level), "info");
  EXPECT_FALSE(v->Get(verbose));
  // Get returns the default here, so only Given tells whether the option was on the command line.
  EXPECT_FALSE(v->Given(addr));
}

TEST_F(FlagSetTest, ValueForms) {
  // A negative duration has to be joined with "=": as a word of its own, "-5m" begins with a
  // hyphen and is not taken as the argument, which Failures checks.
  auto v = Parse(
      {"--timeout=-5m", "--web.addr", "a=b", "--log.level=debug", "--verbose"});
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(v->Get(timeout), minutes{-5});
  EXPECT_EQ(v->Get(addr), "a=b");
  EXPECT_TRUE(v->Given(addr));
  EXPECT_EQ(v->Get(level), "debug");
  EXPECT_TRUE(v->Get(verbose));

  // Split at the first "=" only; an empty value is a value; "--" ends options.
  v = Parse({"--web.addr==x=", "--timeout", "1h30m", "--"});
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(v->Get(addr), "=x=");
  EXPECT_EQ(v->Get(timeout), minutes{90});
  v = Parse({"--web.addr="});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Get(addr), "");
  v = Parse({"--web.addr", ""});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Get(addr), "");
}

// Arguments are scanned from left to right until the first stray word, so in "--web.addr=a extra
// --nope" the unknown flag is never reached. A switch takes no value, so "--verbose=true" leaves
// "true" behind as a stray word. Short flags are read one character at a time: "-hx" passes h and
// fails on x, and a multi-byte character is reported whole.
TEST_F(FlagSetTest, Failures) {
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      {{"--nope"}, "unknown long flag '--nope'"},
      {{"--nope=3"}, "unknown long flag '--nope'"},
      {{"--Timeout=5m"}, "unknown long flag '--Timeout'"},
      {{"--=x"}, "unknown long flag '--'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-"}, "unknown short flag '-'"},
      {{"-hx"}, "unknown short flag '-x'"},
      {{"-\u00e9"}, "unknown short flag '-\u00e9'"},
      {{"--web.addr"}, "expected argument for flag '--web.addr'"},
      {{"--web.addr", "-x"}, "expected argument for flag '--web.addr'"},
      {{"--web.addr", "--"}, "expected argument for flag '--web.addr'"},
      {{"--timeout", "-5m"}, "expected argument for flag '--timeout'"},
      {{"--web.addr=a", "--web.addr=b"}, "flag 'web.addr' cannot be repeated"},
      {{"--web.addr=a", "--web.addr", "a"},
       "flag 'web.addr' cannot be repeated"},
      {{"--verbose", "--verbose"}, "flag 'verbose' cannot be repeated"},
      {{"extra"}, "unexpected extra"},
      {{"--web.addr=a", "extra", "--nope"}, "unexpected extra"},
      {{"--", "--web.addr=b"}, "unexpected --web.addr=b"},
      {{"--", "-h"}, "unexpected -h"},
      {{"--verbose=true"}, "unexpected true"},
      {{"extra", "--help"}, "unexpected extra"},
      {{"--timeout="}, R"(time: invalid duration "")"},
      {{"--timeout=5"}, R"(time: missing unit in duration "5")"},
      {{"--timeout=5d"}, R"(time: unknown unit "d" in duration "5d")"},
      {{"--log.level=INFO"}, R"(unrecognized log level "INFO")"},
      {{"--log.level=a\tb"}, R"(unrecognized log level "a\tb")"},
      // Values are checked in order: the first problem is reported.
      {{"--timeout=5", "--timeout=6"}, R"(time: missing unit in duration "5")"},
      {{"--timeout=5m", "--timeout=x"}, "flag 'timeout' cannot be repeated"},
      {{"--log.level=x", "--nope"}, "unknown long flag '--nope'"},
  };
  // Values are looked at only once the scan has succeeded, hence "--log.level=x --nope" reports
  // the flag and not the level. A repeat is noticed before its own value is parsed, hence
  // "--timeout=5m --timeout=x" reports the repeat.
  for (const auto& c : cases) {
    auto v = Parse(c.args);
    ASSERT_FALSE(v.ok()) << c.message;
    EXPECT_EQ(v.error().message, c.message);
  }
}

// Help does not end the scan, so an unknown flag after it still fails. It does hide what is judged
// later: bad values, repeats and stray words behind it, including the "no" of "--help=no". A stray
// word in front of it ends the scan before help is seen, so "extra --help" is an error in
// Failures.
TEST_F(FlagSetTest, HelpWinsOverBadValuesButNotMalformedArguments) {
  const Args help_cases[] = {
      {"-h"},
      {"--help"},
      {"-hh"},
      {"--help", "--timeout=bogus"},
      {"--log.level=INFO", "-h"},
      {"--help", "--web.addr=a", "--web.addr=b"},
      {"--help", "--help"},
      {"--help", "extra"},
      {"--help=no"},
      {"--help", "--", "extra"},
  };
  for (const Args& args : help_cases) {
    auto v = Parse(args);
    ASSERT_TRUE(v.ok()) << args[0] << ": " << v.error().message;
    EXPECT_TRUE(v->help());
  }

  const struct {
    Args args;
    std::string message;
  } error_cases[] = {
      {{"--help", "--nope"}, "unknown long flag '--nope'"},
      {{"--nope", "--help"}, "unknown long flag '--nope'"},
      {{"-h", "-x"}, "unknown short flag '-x'"},
      {{"--help", "--web.addr"}, "expected argument for flag '--web.addr'"},
  };
  for (const auto& c : error_cases) {
    auto v = Parse(c.args);
    ASSERT_FALSE(v.ok()) << c.message;
    EXPECT_EQ(v.error().message, c.message);
  }
}

// --help-long gives the usage like --help; --help-man the manual page, and it
// wins. Both are help: bad values do not matter, malformed arguments do.
TEST_F(FlagSetTest, HiddenHelpForms) {
  const struct {
    Args args;
    bool manual;
  } cases[] = {
      {{"--help-long"}, false},
      {{"--help-long", "--timeout=bogus"}, false},
      {{"--help-long=x"}, false},
      {{"--help-man"}, true},
      {{"--log.level=INFO", "--help-man"}, true},
      {{"--help-man", "-h"}, true},
      {{"--help-long", "--help-man", "--help-long"}, true},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.args);
    ASSERT_TRUE(v.ok()) << c.args[0] << ": " << v.error().message;
    EXPECT_TRUE(v->help()) << c.args[0];
    EXPECT_EQ(v->manual(), c.manual) << c.args[0];
  }
  EXPECT_FALSE(Parse({"-h"})->manual());
  auto v = Parse({"--help-man", "--nope"});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "unknown long flag '--nope'");
  v = Parse({"--help-manual"});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "unknown long flag '--help-manual'");
}

// The whole page of a small set: every kind of option as the usage shows it,
// the hidden help forms left out, and text that roff would misread escaped.
TEST_F(FlagSetTest, Manual) {
  const auto name = set.Text("name", "Machine-dependent.", "build-host");
  set.SetManualDefault(name, "the host's name");
  const std::string page = set.Manual({
      .program = "prog",
      .summary = "does things",
      .source = "prog 1.0",
      .date = "2026-01-02",
      .description = {"First paragraph.", ".Not a request: a\\b"},
      .sections = {{"EXIT STATUS", {"0 or 1."}}},
  });
  EXPECT_EQ(page,
            ".\\\" Made by prog --help-man from its flag table.\n"
            ".TH PROG 1 \"2026\\-01\\-02\" \"prog 1.0\" \"User Commands\"\n"
            ".nh\n"
            ".ad l\n"
            ".SH NAME\n"
            "prog \\- does things\n"
            ".SH SYNOPSIS\n"
            "\\fBprog\\fR [\\fIflags\\fR]\n"
            ".SH DESCRIPTION\n"
            "First paragraph.\n"
            ".PP\n"
            "\\&.Not a request: a\\eb\n"
            ".SH OPTIONS\n"
            ".TP\n"
            "\\fB\\-h\\fR, \\fB\\-\\-help\\fR\n"
            "Show context\\-sensitive help (also try \\-\\-help\\-long and "
            "\\-\\-help\\-man).\n"
            ".TP\n"
            "\\fB\\-\\-timeout\\fR=\\fI5m\\fR\n"
            "How long to wait.\n"
            ".TP\n"
            "\\fB\\-\\-web.addr\\fR=\\fI\":8080\"\\fR\n"
            "Where to listen.\n"
            ".TP\n"
            "\\fB\\-\\-log.level\\fR=\\fIinfo\\fR\n"
            "Severity.\n"
            ".TP\n"
            "\\fB\\-\\-verbose\\fR\n"
            "Say more.\n"
            ".TP\n"
            "\\fB\\-\\-name\\fR=\\fINAME\\fR\n"
            "Machine\\-dependent. Default: the host's name.\n"
            ".SH EXIT STATUS\n"
            "0 or 1.\n");
  // The usage keeps the real default.
  EXPECT_NE(set.Usage("prog").find("--name=\"build-host\""), std::string::npos);
}

TEST(RoffTextTest, Escapes) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"--flag a-b", "\\-\\-flag a\\-b"},
      {"a\\b", "a\\eb"},
      {".TH x", "\\&.TH x"},
      {"'x", "\\&'x"},
      {"mid. 'q'", "mid. 'q'"},
      {"two\nlines\r\n.x", "two lines  .x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RoffText(c.in), c.out) << c.in;
}

TEST(FlagSetDefaultsTest, DefaultsAreParsedAsIfGiven) {
  FlagSet set;
  // Declaring an option does not report a default that cannot be parsed; the error comes out of
  // Parse.
  set.Duration("bad", "A default that does not parse.", "5");
  auto v = set.Parse(Args{});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, R"(time: missing unit in duration "5")");
  // A value on the command line replaces the default before it is parsed.
  EXPECT_TRUE(set.Parse(Args{"--bad=5s"}).ok());
  // Help is settled before defaults are parsed, so a bad default cannot keep the user from reading
  // it.
  EXPECT_TRUE(set.Parse(Args{"-h"})->help());

  // With no default and nothing given, Parse succeeds and Get returns the empty value of the type:
  // "" or a zero duration.
  FlagSet no_default;
  auto text = no_default.Text("name", "No default.", std::nullopt);
  auto d = no_default.Duration("wait", "No default.", std::nullopt);
  auto w = no_default.Parse(Args{});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->Get(text), "");
  EXPECT_EQ(w->Get(d).count(), 0);
}

TEST(FlagSetRepeatedTest, KeepsEveryValueInOrder) {
  FlagSet set;
  auto peers = set.RepeatedText("peer", "Where to connect; may be repeated.");
  set.Text("addr", "Where.", "x");

  auto v = set.Parse(Args{});
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_FALSE(v->Given(peers));
  EXPECT_TRUE(v->Get(peers).empty());

  // The two ways of writing a value mix freely, another option may stand between them, and
  // "--peer=" adds an empty string instead of being dropped.
  v = set.Parse(Args{"--peer=a", "--addr=y", "--peer", "b", "--peer="});
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_TRUE(v->Given(peers));
  EXPECT_EQ(v->Get(peers), (std::vector<std::string>{"a", "b", ""}));
  // Other options still may not be repeated, and values must be present.
  v = set.Parse(Args{"--peer=a", "--addr=y", "--addr=z"});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "flag 'addr' cannot be repeated");
  v = set.Parse(Args{"--peer=a", "--peer"});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "expected argument for flag '--peer'");
  // Listed like a text without a default.
  EXPECT_NE(set.Usage("p").find(
                "      --peer=PEER  Where to connect; may be repeated.\n"),
            std::string::npos)
      << set.Usage("p");
}

TEST(FlagSetArgvTest, SkipsProgramName) {
  FlagSet set;
  auto addr = set.Text("addr", "Where.", "x");
  const char* argv[] = {"/usr/bin/prog", "--addr", "y", nullptr};
  auto v = set.Parse(3, argv);
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(v->Get(addr), "y");
  // With a count of zero there is not even a program name to skip, and parsing must still succeed
  // with the defaults.
  EXPECT_TRUE(set.Parse(0, argv).ok());
}

// The help column starts two spaces after the widest entry, here --web.addr=":8080". Text defaults
// are quoted and escaped, durations and enum values are bare, and a text without a default shows
// its own name in capitals.
TEST_F(FlagSetTest, Usage) {
  EXPECT_EQ(set.Usage("prog"),
            "usage: prog [<flags>]\n"
            "\n"
            "Flags:\n"
            "  -h, --help              Show context-sensitive help (also try "
            "--help-long and --help-man).\n"
            "      --timeout=5m        How long to wait.\n"
            "      --web.addr=\":8080\"  Where to listen.\n"
            "      --log.level=info    Severity.\n"
            "      --verbose           Say more.\n"
            "\n");

  FlagSet set2;
  set2.Text("name", "Quoted default.", "a\"b");
  set2.Text("peer", "No default.", std::nullopt);
  const std::string usage = set2.Usage("p");
  EXPECT_NE(usage.find("      --name=\"a\\\"b\"  Quoted default.\n"),
            std::string::npos)
      << usage;
  EXPECT_NE(usage.find("      --peer=PEER    No default.\n"), std::string::npos)
      << usage;
}

TEST(FlagSetActionTest, WinsOverValuesButNotOverHelp) {
  FlagSet set;
  auto version = set.Action("version", "Show application version.");
  auto timeout = set.Duration("timeout", "How long to wait.", "5m");
  auto verbose = set.Switch("verbose", "Say more.");

  // A bad value before the action and a stray word after it are both passed over.
  for (const Args& args :
       {Args{"--version"}, Args{"--timeout=bogus", "--version"},
        Args{"--version", "extra"}}) {
    auto v = set.Parse(args);
    ASSERT_TRUE(v.ok()) << v.error().message;
    EXPECT_TRUE(v->action());
    EXPECT_FALSE(v->help());
    EXPECT_TRUE(v->Get(version));
    EXPECT_FALSE(v->Get(verbose));
  }
  auto help = set.Parse(Args{"--version", "-h"});
  ASSERT_TRUE(help.ok());
  EXPECT_TRUE(help->help());
  // Help clears action() even though --version was given, so a caller sees at most one of the two.
  EXPECT_FALSE(help->action());
  // Without it, an ordinary command line; malformed ones still fail.
  auto plain = set.Parse(Args{"--timeout=1s"});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->action());
  // The same set has parsed --version above; nothing of that carries over into a later result.
  EXPECT_FALSE(plain->Get(version));
  EXPECT_EQ(plain->Get(timeout), std::chrono::seconds{1});
  EXPECT_FALSE(set.Parse(Args{"--version", "--nope"}).ok());
  // Listed like a switch.
  EXPECT_NE(
      set.Usage("p").find("      --version     Show application version.\n"),
      std::string::npos)
      << set.Usage("p");
}

TEST(ProgramNameTest, LastPathComponent) {
  EXPECT_EQ(ProgramName("/usr/local/bin/tolvaren-proxy"), "tolvaren-proxy");
  EXPECT_EQ(ProgramName("./build/tolvaren-proxy"), "tolvaren-proxy");
  EXPECT_EQ(ProgramName("tolvaren-proxy"), "tolvaren-proxy");
  EXPECT_EQ(ProgramName(""), "");
}

// The hint and the line break are added here, so messages are passed without either.
TEST(ErrorLineTest, Form) {
  EXPECT_EQ(ErrorLine("tolvaren-proxy", "unexpected x"),
            "tolvaren-proxy: error: unexpected x, try --help\n");
}

}  // namespace
}  // namespace tolvaren::platform::flags
