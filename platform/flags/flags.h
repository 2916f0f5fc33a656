#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/flags/manual_page.h"

namespace tolvaren::platform::flags {

/// Names one defined option and the type of its value: bool for a switch,
/// std::string for a text or a one-of option, nanoseconds for a duration,
/// std::uint64_t for a byte size, a vector of texts for a repeatable text.
template <typename T>
struct FlagRef {
  std::size_t index = 0;
};

/// The option values of one parsed command line. A plain value.
class Values {
 public:
  /// Help was asked for ("--help", "-h", "--help-long" or "--help-man"): print
  /// it and stop. The other values are then not set.
  bool help() const { return help_; }
  /// The help asked for is the manual page ("--help-man", which wins over the
  /// others): print FlagSet::Manual rather than the usage.
  bool manual() const { return manual_; }
  /// An action switch (FlagSet::Action) was given, and not the help switch:
  /// Get of that switch is true, and only switches have values.
  bool action() const { return action_; }

  bool Get(FlagRef<bool> flag) const;
  const std::string& Get(FlagRef<std::string> flag) const;
  std::chrono::nanoseconds Get(FlagRef<std::chrono::nanoseconds> flag) const;
  std::uint64_t Get(FlagRef<std::uint64_t> flag) const;
  const std::vector<std::string>& Get(
      FlagRef<std::vector<std::string>> flag) const;
  /// Whether the option was on the command line (rather than defaulted).
  template <typename T>
  bool Given(FlagRef<T> flag) const {
    return given_[flag.index];
  }

 private:
  friend class FlagSet;
  using Slot = std::variant<bool, std::string, std::chrono::nanoseconds,
                            std::uint64_t, std::vector<std::string>>;
  bool help_ = false;
  bool manual_ = false;
  bool action_ = false;
  std::vector<Slot> slots_;
  std::vector<bool> given_;
};

/// A set of long options ("--name=value" or "--name value") and the help
/// switch "--help"/"-h", defined in order; parses a command line and writes
/// the usage or a manual page. Defined once at start-up; Parse, Usage and
/// Manual are const and safe across threads.
class FlagSet {
 public:
  /// Defines the help switch, always the first option, and the two hidden
  /// forms of help that its text promises: "--help-long" (the same usage)
  /// and "--help-man" (the manual page).
  FlagSet();

  /// A switch that takes no value; false unless given.
  FlagRef<bool> Switch(std::string name, std::string help);
  /// A switch that, like the help switch, stops the program before the other
  /// options matter ("--version"): when given on an otherwise well-formed
  /// command line, Parse returns values with action() set, whatever the other
  /// values are. The help switch wins over it.
  FlagRef<bool> Action(std::string name, std::string help);
  /// A text, kept as given. The default (if any) is applied when the option is
  /// not given, by parsing it as if it had been.
  FlagRef<std::string> Text(std::string name, std::string help,
                            std::optional<std::string> default_text);
  /// A text that may be given more than once: every value, in command-line
  /// order; when not given, `default_text` alone if set, else none. Its
  /// usage line is that of a text with the same default.
  FlagRef<std::vector<std::string>> RepeatedText(
      std::string name, std::string help,
      std::optional<std::string> default_text = std::nullopt);
  /// A duration in the syntax of ParseDuration.
  FlagRef<std::chrono::nanoseconds> Duration(
      std::string name, std::string help,
      std::optional<std::string> default_text);
  /// A byte count in the syntax of ParseByteSize.
  FlagRef<std::uint64_t> ByteSize(std::string name, std::string help,
                                  std::optional<std::string> default_text);
  /// One of `choices` (exact match). Any other value fails with
  /// "unrecognized <what> %q", e.g. what = "log level".
  FlagRef<std::string> Enum(std::string name, std::string help,
                            std::optional<std::string> default_text,
                            std::vector<std::string> choices, std::string what);

  /// In the manual page, `text` stands for the option's default: for a
  /// default that depends on the machine (the host's name), which a page
  /// made at build time must not fix. The usage still shows the default.
  template <typename T>
  void SetManualDefault(FlagRef<T> flag, std::string text) {
    flags_[flag.index].manual_default = std::move(text);
  }

  /// In the usage and the manual, `text` stands for the value of an option
  /// without default, where its upper-case name would.
  template <typename T>
  void SetPlaceholder(FlagRef<T> flag, std::string text) {
    flags_[flag.index].placeholder = std::move(text);
  }

  /// Parses the arguments after the program name. Fails with the message of
  /// the first problem (without program name or "try --help"). When the help
  /// switch is given and the arguments are otherwise well formed, returns
  /// values with help() set, even if some option value is invalid.
  Result<Values> Parse(std::span<const std::string_view> args) const;
  /// The same over main's arguments; argv[0] is skipped.
  Result<Values> Parse(int argc, const char* const* argv) const;

  /// The help output: "usage: <program> [<flags>]", then the options with
  /// their defaults and help texts, one per line.
  std::string Usage(std::string_view program) const;

  /// A manual page (roff, man(7) macros) for `page.program`: its name line,
  /// synopsis and description, every option as the usage lists them (with
  /// their help texts), then the page's further sections.
  std::string Manual(const ManualPage& page) const;

 private:
  // The help switch is always defined first, its two hidden forms next.
  static constexpr std::size_t kHelp = 0;
  static constexpr std::size_t kHelpLong = 1;
  static constexpr std::size_t kHelpMan = 2;

  enum class Kind { kSwitch, kText, kRepeatedText, kDuration, kBytes, kEnum };
  struct Flag {
    std::string name;
    std::string help;
    std::optional<std::string> default_text;
    Kind kind;
    std::vector<std::string> choices;  // kEnum
    std::string what;                  // kEnum
    bool action = false;               // kSwitch
    bool hidden = false;               // neither in the usage nor the manual
    std::optional<std::string> manual_default = std::nullopt;
    std::string placeholder = {};  // empty: the upper-case name
  };

  std::size_t Define(Flag flag);
  const Flag* FindLong(std::string_view name, std::size_t& index) const;
  std::optional<Error> Convert(const Flag& flag, std::string_view text,
                               Values::Slot& slot) const;
  std::string Form(std::size_t index) const;

  std::vector<Flag> flags_;
};

/// The program name for messages: the last path component of argv[0].
std::string ProgramName(std::string_view argv0);

/// The line that reports a command-line error:
/// "<program>: error: <message>, try --help\n".
std::string ErrorLine(std::string_view program, std::string_view message);

}  // namespace tolvaren::platform::flags
