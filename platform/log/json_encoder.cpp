#include "platform/log/json_encoder.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/log/value_text.h"
#include "platform/text/json.h"

namespace tolvaren::platform::log {
namespace {

struct Member {
  const Value* key;
  const Value* value;
};

bool KeyLess(const Member& a, const Member& b) {
  DigitBuffer abuf, bbuf;
  return ValueText(*a.key, abuf) < ValueText(*b.key, bbuf);
}

void AppendJsonValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
      text::AppendJsonString(out, v.text());
      return;
    case Value::Kind::kInt: {
      DigitBuffer buf;
      out += ValueText(v, buf);
      return;
    }
    case Value::Kind::kNull:
      out += "null";
      return;
  }
}

}  // namespace

void AppendJsonLine(std::string& out, std::span<const Value> kv) {
  // Reused across events on this thread, so sorting allocates nothing once
  // warm.
  thread_local std::vector<Member> members;
  members.clear();
  for (std::size_t i = 0; i + 1 < kv.size(); i += 2) {
    members.push_back({&kv[i], &kv[i + 1]});
  }
  // Stable, so that among repeated names the last given stays last.
  std::stable_sort(members.begin(), members.end(), KeyLess);

  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && !KeyLess(members[i], members[i + 1])) {
      continue;  // a later member has the same name and wins
    }
    if (!first) out += ',';
    first = false;
    DigitBuffer buf;
    text::AppendJsonString(out, ValueText(*members[i].key, buf));
    out += ':';
    AppendJsonValue(out, *members[i].value);
  }
  out += "}\n";
}

}  // namespace tolvaren::platform::log
