#include "platform/http/header_set.h"

#include <array>

namespace tolvaren::platform::http {

namespace {

constexpr std::array<bool, 256> MakeTokenTable() {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}
constexpr std::array<bool, 256> kTokenChars = MakeTokenTable();

// Whether canonicalising `name` leaves it as it is (already canonical, or
// holding a character that no field name may hold), so that lookups can use it
// without a copy.
bool IsCanonical(std::string_view name) {
  bool upper = true;
  bool canonical = true;
  for (unsigned char c : name) {
    if (!kTokenChars[c]) return true;
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) {
      canonical = false;
    }
    upper = c == '-';
  }
  return canonical;
}

}  // namespace

bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

std::string HeaderSet::CanonicalKey(std::string_view name) {
  std::string key(name);
  if (IsCanonical(name)) return key;
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return key;
}

const HeaderSet::Values* HeaderSet::GetAll(std::string_view name) const {
  // Callers mostly pass canonical names: look them up without a copy.
  auto it =
      IsCanonical(name) ? fields_.find(name) : fields_.find(CanonicalKey(name));
  return it == fields_.end() ? nullptr : &it->second;
}

std::string_view HeaderSet::Get(std::string_view name) const {
  const Values* values = GetAll(name);
  return values && !values->empty() ? std::string_view(values->front())
                                    : std::string_view();
}

HeaderSet::Values& HeaderSet::slot(std::string_view name) {
  if (IsCanonical(name)) {
    auto it = fields_.lower_bound(name);
    if (it != fields_.end() && it->first == name) return it->second;
    return fields_.emplace_hint(it, std::string(name), Values())->second;
  }
  return fields_[CanonicalKey(name)];
}

void HeaderSet::Add(std::string_view name, std::string value) {
  slot(name).push_back(std::move(value));
}

void HeaderSet::Set(std::string_view name, std::string value) {
  Values& values = slot(name);
  values.clear();
  values.push_back(std::move(value));
}

void HeaderSet::SetAll(std::string_view name, Values values) {
  slot(name) = std::move(values);
}

void HeaderSet::Del(std::string_view name) {
  if (IsCanonical(name)) {
    auto it = fields_.find(name);
    if (it != fields_.end()) fields_.erase(it);
    return;
  }
  fields_.erase(CanonicalKey(name));
}

}  // namespace tolvaren::platform::http
