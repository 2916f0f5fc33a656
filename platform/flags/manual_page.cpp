// The manual page of a flag set: the usage's options as a man(7) page.
#include "platform/flags/manual_page.h"

#include "platform/flags/flags.h"

namespace tolvaren::platform::flags {
namespace {

void AppendSection(std::string& out, const ManualSection& section) {
  out += ".SH " + RoffText(section.heading) + '\n';
  bool first = true;
  for (const std::string& paragraph : section.paragraphs) {
    if (!first) out += ".PP\n";
    out += RoffText(paragraph) + '\n';
    first = false;
  }
}

// "NAME" for "name": the listing's stand-in for a value without default.
std::string Placeholder(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

}  // namespace

std::string RoffText(std::string_view text) {
  std::string out;
  // A "." or "'" opening a line would be read as a request.
  if (text.starts_with('.') || text.starts_with('\'')) out += "\\&";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        out += "\\-";
        break;
      case '\n':
      case '\r':
        out += ' ';
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string FlagSet::Manual(const ManualPage& page) const {
  std::string title = Placeholder(page.program);
  std::string out = ".\\\" Made by " + page.program +
                    " --help-man from its flag table.\n"
                    ".TH " +
                    RoffText(title) + " 1 \"" + RoffText(page.date) + "\" \"" +
                    RoffText(page.source) + "\" \"User Commands\"\n";
  // Flag names are not to be hyphenated, nor spread out by justification.
  out += ".nh\n.ad l\n";
  AppendSection(out, {"NAME", {page.program + " - " + page.summary}});
  out +=
      ".SH SYNOPSIS\n\\fB" + RoffText(page.program) + "\\fR [\\fIflags\\fR]\n";
  AppendSection(out, {"DESCRIPTION", page.description});

  out += ".SH OPTIONS\n";
  for (std::size_t i = 0; i < flags_.size(); ++i) {
    const Flag& flag = flags_[i];
    if (flag.hidden) continue;
    out += ".TP\n";
    if (i == kHelp) out += "\\fB\\-h\\fR, ";
    out += "\\fB\\-\\-" + RoffText(flag.name) + "\\fR";
    std::string help = flag.help;
    if (flag.manual_default) {
      out += "=\\fI" + RoffText(Placeholder(flag.name)) + "\\fR";
      help += " Default: " + *flag.manual_default + ".";
    } else if (flag.kind != Kind::kSwitch) {
      // The value as the usage shows it: the default, or the stand-in.
      const std::string form = Form(i);
      out += "=\\fI" + RoffText(form.substr(form.find('=') + 1)) + "\\fR";
    }
    out += '\n' + RoffText(help) + '\n';
  }
  for (const ManualSection& section : page.sections) {
    AppendSection(out, section);
  }
  return out;
}

}  // namespace tolvaren::platform::flags
