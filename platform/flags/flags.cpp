#include "platform/flags/flags.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/flags/byte_size.h"
#include "platform/flags/duration.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"

namespace tolvaren::platform::flags {
namespace {

// One option occurrence on the command line, in order.
struct Element {
  // Index into flags_ and equally into the slots of Values.
  std::size_t flag;
  // A view of the caller's argument, or of a literal for switches; Convert copies what has to
  // last.
  std::string_view value;
};

}  // namespace

// std::get throws if the slot holds another type. After help or an action, Parse returns before
// converting anything, so text, duration and size flags have no value to read then.
bool Values::Get(FlagRef<bool> flag) const {
  return std::get<bool>(slots_[flag.index]);
}

const std::string& Values::Get(FlagRef<std::string> flag) const {
  return std::get<std::string>(slots_[flag.index]);
}

std::chrono::nanoseconds Values::Get(
    FlagRef<std::chrono::nanoseconds> flag) const {
  return std::get<std::chrono::nanoseconds>(slots_[flag.index]);
}

std::uint64_t Values::Get(FlagRef<std::uint64_t> flag) const {
  return std::get<std::uint64_t>(slots_[flag.index]);
}

const std::vector<std::string>& Values::Get(
    FlagRef<std::vector<std::string>> flag) const {
  return std::get<std::vector<std::string>>(slots_[flag.index]);
}

FlagSet::FlagSet() {
  Define({"help",
          "Show context-sensitive help (also try --help-long and --help-man).",
          std::nullopt,
          Kind::kSwitch,
          {},
          {}});
  for (const char* name : {"help-long", "help-man"}) {
    Flag flag{name, "", std::nullopt, Kind::kSwitch, {}, {}};
    flag.hidden = true;
    Define(std::move(flag));
  }
}

// Flags are appended and not removed, so indexes handed out earlier stay valid.
std::size_t FlagSet::Define(Flag flag) {
  flags_.push_back(std::move(flag));
  return flags_.size() - 1;
}

FlagRef<bool> FlagSet::Switch(std::string name, std::string help) {
  return {Define(
      {std::move(name), std::move(help), std::nullopt, Kind::kSwitch, {}, {}})};
}

FlagRef<bool> FlagSet::Action(std::string name, std::string help) {
  Flag flag{
      std::move(name), std::move(help), std::nullopt, Kind::kSwitch, {}, {}};
  // Stored as a switch, but this mark makes Parse return once it finds the flag, without
  // converting the other options.
  flag.action = true;
  return {Define(std::move(flag))};
}

// With no default, a flag that is not given reads as the empty string.
FlagRef<std::string> FlagSet::Text(std::string name, std::string help,
                                   std::optional<std::string> default_text) {
  return {Define({std::move(name),
                  std::move(help),
                  std::move(default_text),
                  Kind::kText,
                  {},
                  {}})};
}

FlagRef<std::vector<std::string>> FlagSet::RepeatedText(
    std::string name, std::string help,
    std::optional<std::string> default_text) {
  return {Define({std::move(name),
                  std::move(help),
                  std::move(default_text),
                  Kind::kRepeatedText,
                  {},
                  {}})};
}

// The default stays text until Parse converts it, so a malformed one shows up as a Parse error,
// and just on command lines that omit the flag.
FlagRef<std::chrono::nanoseconds> FlagSet::Duration(
    std::string name, std::string help,
    std::optional<std::string> default_text) {
  return {Define({std::move(name),
                  std::move(help),
                  std::move(default_text),
                  Kind::kDuration,
                  {},
                  {}})};
}

FlagRef<std::uint64_t> FlagSet::ByteSize(
    std::string name, std::string help,
    std::optional<std::string> default_text) {
  return {Define({std::move(name),
                  std::move(help),
                  std::move(default_text),
                  Kind::kBytes,
                  {},
                  {}})};
}

// `what` names the value in the error: with "level", an unlisted choice is reported as an
// unrecognized level.
FlagRef<std::string> FlagSet::Enum(std::string name, std::string help,
                                   std::optional<std::string> default_text,
                                   std::vector<std::string> choices,
                                   std::string what) {
  return {Define({std::move(name), std::move(help), std::move(default_text),
                  Kind::kEnum, std::move(choices), std::move(what)})};
}

// Exact match in definition order, so the first of two equal names is found. On failure `index`
// equals the table's size and must not be used.
const FlagSet::Flag* FlagSet::FindLong(std::string_view name,
                                       std::size_t& index) const {
  for (index = 0; index < flags_.size(); ++index) {
    if (flags_[index].name == name) return &flags_[index];
  }
  return nullptr;
}

// Serves given values and defaults alike, so both obey the same syntax. The slot is left as it was
// when conversion fails.
std::optional<Error> FlagSet::Convert(const Flag& flag, std::string_view text,
                                      Values::Slot& slot) const {
  switch (flag.kind) {
    case Kind::kSwitch:
      slot = true;
      return std::nullopt;
    case Kind::kText:
      slot = std::string(text);
      return std::nullopt;
    case Kind::kRepeatedText:
      // Appends to the vector that Parse has put in the slot beforehand; std::get would throw
      // without it.
      std::get<std::vector<std::string>>(slot).emplace_back(text);
      return std::nullopt;
    case Kind::kDuration: {
      auto d = ParseDuration(text);
      if (!d) return d.error();
      slot = *d;
      return std::nullopt;
    }
    case Kind::kBytes: {
      auto n = ParseByteSize(text);
      if (!n) return n.error();
      slot = *n;
      return std::nullopt;
    }
    case Kind::kEnum:
      if (std::find(flag.choices.begin(), flag.choices.end(), text) ==
          flag.choices.end()) {
        return Error{"unrecognized " + flag.what + " " + text::Quote(text)};
      }
      slot = std::string(text);
      return std::nullopt;
  }
  return std::nullopt;
}

Result<Values> FlagSet::Parse(std::span<const std::string_view> args) const {
  // Pass 1: split the arguments into option occurrences. Scanning stops at
  // the first malformed option or the first positional argument.
  std::vector<Element> elements;
  std::optional<std::string> malformed;
  std::optional<std::string_view> positional;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size() && !malformed && !positional; ++i) {
    const std::string_view arg = args[i];
    if (options_ended || !arg.starts_with('-')) {
      positional = arg;
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg.starts_with("--")) {
      const std::string_view body = arg.substr(2);
      const std::size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      std::size_t index;
      const Flag* flag = FindLong(name, index);
      if (flag == nullptr) {
        malformed = "unknown long flag '--" + std::string(name) + "'";
      } else if (flag->kind == Kind::kSwitch) {
        elements.push_back({index, "true"});
        // A switch takes no value: "--help=x" leaves "x" as a positional.
        if (eq != std::string_view::npos) positional = body.substr(eq + 1);
      } else if (eq != std::string_view::npos) {
        elements.push_back({index, body.substr(eq + 1)});
      } else if (i + 1 < args.size() && !args[i + 1].starts_with('-')) {
        elements.push_back({index, args[++i]});
      } else {
        malformed = "expected argument for flag '--" + std::string(name) + "'";
      }
    } else {
      // Short options, possibly joined ("-hh"); only the help switch has one.
      std::string_view letters = arg.substr(1);
      if (letters.empty()) malformed = "unknown short flag '-'";
      while (!letters.empty()) {
        const std::size_t width = text::DecodeRune(letters).width;
        if (letters.substr(0, width) != "h") {
          malformed = "unknown short flag '-" +
                      std::string(letters.substr(0, width)) + "'";
          break;
        }
        elements.push_back({kHelp, "true"});
        letters.remove_prefix(width);
      }
    }
  }

  Values values;
  values.slots_.resize(flags_.size());
  values.given_.assign(flags_.size(), false);
  for (std::size_t i = 0; i < flags_.size(); ++i) {
    if (flags_[i].kind == Kind::kRepeatedText)
      values.slots_[i] = std::vector<std::string>();
  }
  const auto asked = [&](std::size_t flag) {
    return std::any_of(elements.begin(), elements.end(),
                       [&](const Element& e) { return e.flag == flag; });
  };
  if (malformed) return Error{*std::move(malformed)};
  if (asked(kHelp) || asked(kHelpLong) || asked(kHelpMan)) {
    values.help_ = true;
    values.manual_ = asked(kHelpMan);
    return values;
  }
  for (const Element& e : elements) {
    if (!flags_[e.flag].action) continue;
    values.action_ = true;
    for (std::size_t i = 0; i < flags_.size(); ++i) {
      if (flags_[i].kind == Kind::kSwitch) values.slots_[i] = false;
    }
    values.slots_[e.flag] = true;
    values.given_[e.flag] = true;
    return values;
  }
  if (positional) return Error{"unexpected " + std::string(*positional)};

  // Pass 2: convert the values given, in order, then the defaults.
  for (const Element& e : elements) {
    if (values.given_[e.flag] && flags_[e.flag].kind != Kind::kRepeatedText) {
      return Error{"flag '" + flags_[e.flag].name + "' cannot be repeated"};
    }
    values.given_[e.flag] = true;
    if (auto err = Convert(flags_[e.flag], e.value, values.slots_[e.flag])) {
      return *std::move(err);
    }
  }
  for (std::size_t i = 0; i < flags_.size(); ++i) {
    const Flag& flag = flags_[i];
    if (values.given_[i]) continue;
    if (flag.kind == Kind::kRepeatedText) {
      if (flag.default_text) {
        std::get<std::vector<std::string>>(values.slots_[i])
            .push_back(*flag.default_text);
      }
      continue;
    }
    if (flag.kind == Kind::kSwitch) {
      values.slots_[i] = false;
    } else if (!flag.default_text) {
      values.slots_[i] = flag.kind == Kind::kDuration
                             ? Values::Slot{std::chrono::nanoseconds{0}}
                         : flag.kind == Kind::kBytes
                             ? Values::Slot{std::uint64_t{0}}
                             : Values::Slot{std::string()};
    } else if (auto err = Convert(flag, *flag.default_text, values.slots_[i])) {
      return *std::move(err);
    }
  }
  return values;
}

Result<Values> FlagSet::Parse(int argc, const char* const* argv) const {
  std::vector<std::string_view> args;
  // Starts at 1 to skip the program name. The views point into argv, but the resulting Values
  // holds copies.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args);
}

std::string FlagSet::Form(std::size_t index) const {
  const Flag& flag = flags_[index];
  if (index == kHelp) return "-h, --help";
  std::string form = "    --" + flag.name;
  if (flag.kind == Kind::kSwitch) return form;
  form += '=';
  if (!flag.default_text && !flag.placeholder.empty()) {
    form += flag.placeholder;
  } else if (!flag.default_text) {
    for (char c : flag.name) {
      form += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  } else if (flag.kind == Kind::kText || flag.kind == Kind::kRepeatedText) {
    text::AppendQuoted(form, *flag.default_text);
  } else {
    form += *flag.default_text;
  }
  return form;
}

std::string FlagSet::Usage(std::string_view program) const {
  std::vector<std::string> forms;
  std::size_t width = 0;
  for (std::size_t i = 0; i < flags_.size(); ++i) {
    forms.push_back(Form(i));
    if (!flags_[i].hidden) width = std::max(width, forms.back().size());
  }
  std::string out = "usage: " + std::string(program) + " [<flags>]\n\nFlags:\n";
  for (std::size_t i = 0; i < flags_.size(); ++i) {
    if (flags_[i].hidden) continue;
    out += "  ";
    out += forms[i];
    out.append(width - forms[i].size() + 2, ' ');
    out += flags_[i].help;
    out += '\n';
  }
  out += '\n';
  return out;
}

// "/usr/bin/tool" gives "tool"; a path ending in a slash gives an empty name.
std::string ProgramName(std::string_view argv0) {
  const std::size_t slash = argv0.rfind('/');
  return std::string(slash == std::string_view::npos ? argv0
                                                     : argv0.substr(slash + 1));
}

// For "tool" and "unexpected x" the line reads "tool: error: unexpected x, try --help", so
// messages should come without final punctuation or newline.
std::string ErrorLine(std::string_view program, std::string_view message) {
  std::string line(program);
  line += ": error: ";
  line += message;
  line += ", try --help\n";
  return line;
}

}  // namespace tolvaren::platform::flags
