/*
 * Reads a text exposition strictly, line by line, and turns it into families with their samples.
 * ParseTextFormat drives the work: it tracks whether a TYPE line is due, hands sample lines to
 * parseSample and adds the results to the newest family. Rules that span several lines, such as
 * bucket order or repeated series, wait until a family is complete, when checkFamily and
 * checkGroups go over it. The helpers report a fault as a returned string and success as nullopt,
 * and ParseTextFormat puts the line number in front. SampleMap flattens the parsed result for
 * comparison.
 */
#include "tests/web/metrics_text_parser.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <set>

namespace tolvaren::testing {

namespace {

using platform::Error;

bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Takes a metric name (with colons) or a label name off the front of `s`.
std::string takeName(std::string_view& s, bool metric) {
  std::size_t n = 0;
  while (n < s.size() && (isNameStart(s[n]) || (metric && s[n] == ':') ||
                          (n > 0 && isDigit(s[n])))) {
    ++n;
  }
  std::string name(s.substr(0, n));
  s.remove_prefix(n);
  return name;
}

std::optional<double> parseValue(std::string_view s) {
  if (s == "+Inf") return std::numeric_limits<double>::infinity();
  if (s == "-Inf") return -std::numeric_limits<double>::infinity();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s.empty() || s.front() == '+') return std::nullopt;
  // from_chars would also accept spellings such as "inf" and "nan", so letters other than the
  // exponent mark are refused first. Only the three exact spellings above stand for non-finite
  // values.
  for (char c : s) {
    if (!isDigit(c) && c != '.' && c != 'e' && c != 'E' && c != '+' &&
        c != '-') {
      return std::nullopt;
    }
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must use up the whole text: "1.0.0" stops at the second dot and is refused. A value
  // out of range for a double fails through ec.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Unescapes `\\`, `\n` and, in label values, `\"`; anything else after a
// backslash is a fault.
std::optional<std::string> unescape(std::string_view s, bool quote) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // Steps on to the character after the backslash; a backslash at the very end has nothing to
    // escape and is a fault.
    if (++i == s.size()) return std::nullopt;
    if (s[i] == '\\') {
      out += '\\';
    } else if (s[i] == 'n') {
      out += '\n';
    } else if (quote && s[i] == '"') {
      out += '"';
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Returns the fault, or nullopt on success. `sample` is filled along the way, so after a fault it
// may be half set and should be dropped.
std::optional<std::string> parseSample(std::string_view line,
                                       ParsedSample& sample) {
  sample.name = takeName(line, true);
  if (sample.name.empty()) return "sample without a metric name";
  if (!line.empty() && line.front() == '{') {
    line.remove_prefix(1);
    std::set<std::string> seen;
    while (true) {
      // An empty name here also catches "{}" and a trailing comma, because a comma leads straight
      // back to this point.
      auto name = takeName(line, false);
      if (name.empty()) return "bad label name";
      if (!seen.insert(name).second) return "label " + name + " twice";
      if (!line.starts_with("=\"")) return "label " + name + " without =\"";
      line.remove_prefix(2);
      std::size_t end = 0;
      // Finds the closing quote by stepping over escaped pairs, so in a\"b" the scan goes 0, 1, 3,
      // 4 and stops at the last quote. A backslash as the final character pushes `end` past the
      // size, hence the >= below.
      while (end < line.size() && line[end] != '"')
        end += line[end] == '\\' ? 2 : 1;
      if (end >= line.size()) return "unterminated label value";
      auto value = unescape(line.substr(0, end), true);
      if (!value) return "bad escape in label value";
      sample.labels.emplace_back(name, *value);
      line.remove_prefix(end + 1);
      if (line.starts_with(",")) {
        line.remove_prefix(1);
        continue;
      }
      if (line.starts_with("}")) {
        line.remove_prefix(1);
        break;
      }
      return "expected , or } after a label";
    }
  }
  if (!line.starts_with(" ")) return "expected one space before the value";
  line.remove_prefix(1);
  // With no second space, find gives npos and substr takes the rest as the value. Two spaces
  // before the value leave an empty value text, which parseValue refuses.
  auto space = line.find(' ');
  sample.value_text = std::string(line.substr(0, space));
  auto value = parseValue(sample.value_text);
  if (!value) return "bad value " + sample.value_text;
  sample.value = *value;
  if (space != std::string_view::npos) {
    // The timestamp is checked as a whole integer but not kept in the sample. A trailing space
    // after the value makes it empty and so a fault.
    auto ts = line.substr(space + 1);
    std::int64_t t;
    auto [ptr, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), t);
    if (ts.empty() || ec != std::errc() || ptr != ts.data() + ts.size())
      return "bad timestamp";
  }
  return std::nullopt;
}

const std::string* labelValue(const ParsedSample& s, std::string_view name) {
  for (const auto& [n, v] : s.labels) {
    if (n == name) return &v;
  }
  return nullptr;
}

// The labels but `skip`, as a key.
std::string groupKey(const ParsedSample& s, std::string_view skip) {
  std::string key;
  for (const auto& [n, v] : s.labels) {
    if (n != skip) key += n + "=" + v + "\x1f";
  }
  return key;
}

// NaN fails the first comparison, and 2.5 fails the second because its floor is 2.
bool isCount(double v) { return v >= 0 && std::floor(v) == v; }

// Checks the order and consistency of a histogram's or summary's lines.
std::optional<std::string> checkGroups(const ParsedFamily& f) {
  const bool histogram = f.type == "histogram";
  const std::string extra = histogram ? "le" : "quantile";
  const std::string part = histogram ? f.name + "_bucket" : f.name;
  std::set<std::string> done;
  std::size_t i = 0;
  while (i < f.samples.size()) {
    const std::string key = groupKey(f.samples[i], extra);
    // A series that was already finished and turns up again later is caught here.
    if (!done.insert(key).second) return "series of " + f.name + " repeated";
    double last_bound = -std::numeric_limits<double>::infinity();
    double last_count = 0;
    std::size_t parts = 0;
    for (; i < f.samples.size() && f.samples[i].name == part; ++i, ++parts) {
      const auto& s = f.samples[i];
      const std::string* bound_text = labelValue(s, extra);
      if (bound_text == nullptr || s.labels.back().first != extra) {
        return part + " without " + extra + " as its last label";
      }
      if (groupKey(s, extra) != key)
        return part + " lines of two series interleave";
      auto bound = parseValue(*bound_text);
      if (!bound || std::isnan(*bound))
        return "bad " + extra + " " + *bound_text;
      // Strictly rising bounds refuse duplicates too, and nothing can follow +Inf. The start at
      // minus infinity means a bound of "-Inf" is refused even in first place.
      if (*bound <= last_bound)
        return extra + " values not rising in " + f.name;
      last_bound = *bound;
      if (histogram) {
        if (!isCount(s.value) || s.value < last_count)
          return "bucket counts not cumulative";
        last_count = s.value;
      }
    }
    // The test on `parts` is needed because last_bound starts at minus infinity, which isinf also
    // accepts. A summary may have no quantile lines at all.
    if (histogram && (parts == 0 || !std::isinf(last_bound))) {
      return f.name + " series without a +Inf bucket last";
    }
    // No label is skipped in this key, so a _sum or _count line that carries an le or quantile
    // label does not match the series.
    if (i >= f.samples.size() || f.samples[i].name != f.name + "_sum" ||
        groupKey(f.samples[i], "") != key) {
      return f.name + " series without _sum after its " + extra + " lines";
    }
    ++i;
    if (i >= f.samples.size() || f.samples[i].name != f.name + "_count" ||
        groupKey(f.samples[i], "") != key) {
      return f.name + " series without _count after _sum";
    }
    if (!isCount(f.samples[i].value)) return f.name + "_count is not a count";
    // After the loop last_count holds the +Inf bucket, so buckets of 1, 3 and 4 require a _count
    // of 4.
    if (histogram && f.samples[i].value != last_count)
      return f.name + "_count differs from +Inf";
    ++i;
  }
  return std::nullopt;
}

std::optional<std::string> checkFamily(const ParsedFamily& f) {
  if (f.samples.empty()) return "family " + f.name + " has no samples";
  if (f.type == "histogram" || f.type == "summary") return checkGroups(f);
  std::set<std::string> keys;
  for (const auto& s : f.samples) {
    if (s.name != f.name) return "sample " + s.name + " in family " + f.name;
    if (!keys.insert(groupKey(s, "")).second)
      return "series of " + f.name + " repeated";
    // Written as a negation so that NaN is refused along with negative values.
    if (f.type == "counter" && !(s.value >= 0))
      return "counter " + f.name + " below 0";
  }
  return std::nullopt;
}

}  // namespace

platform::Result<std::vector<ParsedFamily>> ParseTextFormat(
    std::string_view text) {
  std::vector<ParsedFamily> families;
  std::set<std::string> names;
  // The loop below relies on this: with a line feed at the end, find always succeeds. Otherwise
  // eol + 1 would wrap to 0 and nothing would be taken off `text`. Empty text passes and gives no
  // families.
  if (!text.empty() && text.back() != '\n')
    return Error{"no line feed at the end"};
  int lineno = 0;
  bool want_type = false;
  // Captures the counter by reference so that each message carries the line reached at the time of
  // the call.
  auto fail = [&lineno](const std::string& what) {
    return Error{"line " + std::to_string(lineno) + ": " + what};
  };
  while (!text.empty()) {
    ++lineno;
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    if (line.empty()) return fail("blank line");
    if (line.find('\r') != std::string_view::npos)
      return fail("carriage return");

    if (line.starts_with("# HELP ")) {
      if (want_type) return fail("HELP where TYPE was due");
      if (!families.empty()) {
        // The next HELP line is what shows the previous family to be complete, so a fault found
        // here carries the number of that HELP line, not of the faulty sample.
        if (auto err = checkFamily(families.back())) return fail(*err);
      }
      line.remove_prefix(7);
      ParsedFamily f;
      f.name = takeName(line, true);
      if (f.name.empty() || !line.starts_with(" "))
        return fail("bad HELP name");
      auto help = unescape(line.substr(1), false);
      if (!help) return fail("bad escape in HELP");
      f.help = *help;
      if (!names.insert(f.name).second)
        return fail("family " + f.name + " twice");
      families.push_back(std::move(f));
      want_type = true;
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      // want_type is set only after a family has been pushed, so past this check families.back()
      // exists.
      if (!want_type) return fail("TYPE without HELP just before");
      line.remove_prefix(7);
      auto name = takeName(line, true);
      if (name != families.back().name || !line.starts_with(" "))
        return fail("TYPE of " + name);
      auto type = std::string(line.substr(1));
      static const std::set<std::string> kTypes = {
          "counter", "gauge", "histogram", "summary", "untyped"};
      if (!kTypes.contains(type)) return fail("unknown type " + type);
      families.back().type = type;
      want_type = false;
      continue;
    }
    if (line.starts_with("#")) return fail("unexpected comment");
    if (families.empty() || want_type)
      return fail("sample before HELP and TYPE");

    ParsedFamily& f = families.back();
    ParsedSample sample;
    if (auto err = parseSample(line, sample)) return fail(*err);
    // A histogram has no sample under its bare name, while a summary uses that name for its
    // quantiles. Refusing foreign names here reports them with their own line number.
    std::set<std::string> allowed = {f.name};
    if (f.type == "histogram")
      allowed = {f.name + "_bucket", f.name + "_sum", f.name + "_count"};
    if (f.type == "summary")
      allowed = {f.name, f.name + "_sum", f.name + "_count"};
    if (!allowed.contains(sample.name))
      return fail(sample.name + " in family " + f.name);
    f.samples.push_back(std::move(sample));
  }
  if (want_type) return fail("HELP without TYPE at the end");
  // No further HELP line follows the last family, so it is checked here.
  if (!families.empty()) {
    if (auto err = checkFamily(families.back())) return fail(*err);
  }
  return families;
}

std::map<std::string, std::string> SampleMap(
    const std::vector<ParsedFamily>& families) {
  std::map<std::string, std::string> out;
  for (const auto& f : families) {
    for (const auto& s : f.samples) {
      // Label values go in unescaped, as ParseTextFormat left them. If two samples give the same
      // key, the later value replaces the earlier one.
      std::string key = s.name;
      if (!s.labels.empty()) {
        key += '{';
        for (std::size_t i = 0; i < s.labels.size(); ++i) {
          if (i > 0) key += ',';
          key += s.labels[i].first + "=\"" + s.labels[i].second + "\"";
        }
        key += '}';
      }
      out[key] = s.value_text;
    }
  }
  return out;
}

}  // namespace tolvaren::testing
