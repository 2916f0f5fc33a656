#include "platform/http/header_set.h"

namespace tolvaren::platform::http {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

std::string HeaderSet::CanonicalKey(std::string_view name) {
  std::string key(name);
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return key;
  }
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
  auto it = fields_.find(CanonicalKey(name));
  return it == fields_.end() ? nullptr : &it->second;
}

std::string_view HeaderSet::Get(std::string_view name) const {
  const Values* values = GetAll(name);
  return values && !values->empty() ? std::string_view(values->front())
                                    : std::string_view();
}

void HeaderSet::Add(std::string_view name, std::string value) {
  fields_[CanonicalKey(name)].push_back(std::move(value));
}

void HeaderSet::Set(std::string_view name, std::string value) {
  Values& values = fields_[CanonicalKey(name)];
  values.clear();
  values.push_back(std::move(value));
}

void HeaderSet::SetAll(std::string_view name, Values values) {
  fields_[CanonicalKey(name)] = std::move(values);
}

void HeaderSet::Del(std::string_view name) {
  fields_.erase(CanonicalKey(name));
}

}  // namespace tolvaren::platform::http
