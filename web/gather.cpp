/*
 * Collects metric families from all sources and turns them into one sorted, checked list. Gather
 * sorts the families by name, merges neighbours that agree on type and help, then has normalize
 * check names, order labels and series and look for duplicates. Faults go into one shared list, so
 * a single run can report several of them, and one entry is enough to make the whole gather fail
 * instead of returning partial data.
 */
#include "web/gather.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include "platform/text/quote.h"
#include "web/text_format.h"

namespace tolvaren {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// A digit is accepted anywhere but first, and a colon anywhere; label names do not allow the
// colon.
bool validMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool validLabelName(std::string_view name) {
  // Refuses the "__" prefix, while a single leading underscore passes: "_a" is valid, "__a" is
  // not.
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Decodes each sequence to its code point, because the byte pattern alone does not show every
// invalid form. The bytes C3 A9 give len = 2 and cp = 3, then (3 << 6) | 0x29 = 0xE9, which is
// accepted.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // Stops a sequence cut off at the end of the string before the loop below would read past it.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // A code point must use its shortest form: C0 80 decodes to 0 in two bytes and is refused.
    bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
                    (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// The type's name, for error texts.
std::string typeText(MetricType type) {
  const char* name = MetricTypeName(type);
  return name ? name : "unknown";
}

std::string labelsText(const ClientMetric& metric) {
  std::string out = "{";
  for (const auto& label : metric.label) {
    if (out.size() > 1) out += ',';
    out += label.name;
    out += '=';
    platform::text::AppendQuoted(out, label.value);
  }
  out += '}';
  return out;
}

// Sorts the series' labels by name and checks them; returns false after
// recording an error.
bool checkSeries(const MetricFamily& family, ClientMetric& metric,
                 std::vector<std::string>& errors) {
  // The duplicate check below compares neighbours only, and normalize compares whole label lists,
  // so both need the labels in name order.
  std::sort(metric.label.begin(), metric.label.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  auto quoted = [&family] { return platform::text::Quote(family.name); };
  for (std::size_t i = 0; i < metric.label.size(); ++i) {
    const auto& label = metric.label[i];
    // These two names are kept for the labels that the text format itself puts on histogram
    // buckets and summary quantiles.
    bool reserved =
        (family.type == MetricType::Histogram && label.name == "le") ||
        (family.type == MetricType::Summary && label.name == "quantile");
    if (!validLabelName(label.name) || reserved) {
      errors.push_back("collected metric " + quoted() +
                       " has invalid label name " +
                       platform::text::Quote(label.name));
      return false;
    }
    if (i > 0 && metric.label[i - 1].name == label.name) {
      errors.push_back("collected metric " + quoted() + " has label " +
                       platform::text::Quote(label.name) + " twice");
      return false;
    }
    if (!validUtf8(label.value)) {
      errors.push_back("collected metric " + quoted() + " has label " +
                       platform::text::Quote(label.name) +
                       " with a value that is not UTF-8: " +
                       platform::text::Quote(label.value));
      return false;
    }
  }
  return true;
}

// Series order: fewer labels first, then by label values, then by names (so
// that equal label sets end up next to each other).
bool seriesLess(const ClientMetric& a, const ClientMetric& b) {
  // Past this line both lists have the same length, so one index serves both. Values count before
  // names: {b="1"} sorts ahead of {a="2"}.
  if (a.label.size() != b.label.size()) return a.label.size() < b.label.size();
  for (std::size_t i = 0; i < a.label.size(); ++i) {
    if (a.label[i].value != b.label[i].value)
      return a.label[i].value < b.label[i].value;
  }
  for (std::size_t i = 0; i < a.label.size(); ++i) {
    if (a.label[i].name != b.label[i].name)
      return a.label[i].name < b.label[i].name;
  }
  return false;
}

// Checks and orders one merged family; drops the faulty series.
void normalize(MetricFamily& family, std::vector<std::string>& errors) {
  if (!validMetricName(family.name)) {
    errors.push_back("collected metric family " +
                     platform::text::Quote(family.name) +
                     " has an invalid name");
    // An empty family is removed by Gather after this step.
    family.metric.clear();
    return;
  }
  std::erase_if(family.metric, [&](ClientMetric& metric) {
    return !checkSeries(family, metric, errors);
  });
  std::stable_sort(family.metric.begin(), family.metric.end(), seriesLess);
  // Equal label sets are neighbours after the sort, so one pass finds them. Three equal series
  // give two errors; they stay in the list, as any error discards the result anyway.
  for (std::size_t i = 1; i < family.metric.size(); ++i) {
    if (family.metric[i - 1].label == family.metric[i].label) {
      errors.push_back(
          "collected metric " + family.name + " " +
          labelsText(family.metric[i]) +
          " was collected before with the same name and label values");
    }
  }
}

}  // namespace

platform::Result<std::vector<MetricFamily>> Gather(
    const std::vector<std::shared_ptr<const prometheus::Collectable>>&
        sources) {
  std::vector<std::string> errors;
  std::vector<MetricFamily> collected;
  for (const auto& source : sources) {
    // Caught per source, so that one failing collector does not hide the errors of the others.
    try {
      auto families = source->Collect();
      std::move(families.begin(), families.end(),
                std::back_inserter(collected));
    } catch (const std::exception& e) {
      errors.push_back(std::string("collecting metrics failed: ") + e.what());
    } catch (...) {
      errors.push_back("collecting metrics failed");
    }
  }
  // Puts families of the same name side by side for the merge. The stable sort keeps them in
  // source order, so the first source with series decides the type and help that the others must
  // match.
  std::stable_sort(
      collected.begin(), collected.end(),
      [](const auto& a, const auto& b) { return a.name < b.name; });

  std::vector<MetricFamily> families;
  families.reserve(collected.size());
  for (auto& family : collected) {
    // Skipped before the merge, so a family without series can neither set the type and help nor
    // conflict with them.
    if (family.metric.empty()) continue;
    if (families.empty() || families.back().name != family.name) {
      families.push_back(std::move(family));
      continue;
    }
    // One name from two sources: merge, if they agree on what it is.
    MetricFamily& merged = families.back();
    if (merged.type != family.type) {
      errors.push_back("gathered metric family " + family.name + " has type " +
                       typeText(family.type) + " but should have " +
                       typeText(merged.type));
    } else if (merged.help != family.help) {
      errors.push_back("gathered metric family " + family.name + " has help " +
                       platform::text::Quote(family.help) +
                       " but should have " +
                       platform::text::Quote(merged.help));
    } else {
      std::move(family.metric.begin(), family.metric.end(),
                std::back_inserter(merged.metric));
    }
  }
  // Runs after the merge, so that a series reported by two sources is found as a duplicate.
  for (auto& family : families) normalize(family, errors);
  std::erase_if(families, [](const MetricFamily& family) {
    return family.metric.empty();
  });

  // Joins the faults into one message, for example "2 error(s) occurred:" followed by two lines
  // that start with "* ".
  if (!errors.empty()) {
    std::string text = std::to_string(errors.size()) + " error(s) occurred:";
    for (const auto& error : errors) {
      text += "\n* ";
      text += error;
    }
    return platform::Error{std::move(text)};
  }
  return families;
}

}  // namespace tolvaren
