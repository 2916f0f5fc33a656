#include "platform/http/header_set.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <utility>

#include "platform/text/ascii.h"
#include "platform/text/byte_lanes.h"

namespace tolvaren::platform::http {

namespace {

// IsCanonicalName eight bytes at a time: every lookup of a name not written
// in the code and every parsed field passes here. A letter in the wrong case
// is looked for first; only a name that has one needs its characters checked.
bool IsCanonical(std::string_view name) {
  namespace lanes = text::lanes;
  std::uint64_t starts_word = 0x80;  // lanes where an upper-case letter belongs
  for (std::size_t at = 0; at < name.size(); at += 8) {
    const std::uint64_t w = lanes::Load(name.data() + at, name.size() - at);
    const std::uint64_t hyphens = lanes::Equal(w, '-');
    const std::uint64_t upper_here = starts_word | hyphens << 8;
    const std::uint64_t wrong_case =
        (lanes::Between(w, 'a' - 1, 'z' + 1) & upper_here) |
        (lanes::Between(w, 'A' - 1, 'Z' + 1) & ~upper_here);
    if (wrong_case != 0) return !IsFieldName(name);
    starts_word = hyphens >> 56;
  }
  return true;
}

thread_local HeaderSetWork work;

// Orders fields (and looks up names) by name, counting for
// HeaderNameComparisons.
struct NameLess {
  bool operator()(const HeaderSet::Field& a, const HeaderSet::Field& b) const {
    ++work.comparisons;
    return a.name < b.name;
  }
  bool operator()(const HeaderSet::Field& f, std::string_view key) const {
    ++work.comparisons;
    return f.name < key;
  }
  bool operator()(std::string_view key, const HeaderSet::Field& f) const {
    ++work.comparisons;
    return key < f.name;
  }
};

}  // namespace

HeaderSetWork HeaderSetWorkOnThisThread() { return work; }

HeaderSet::Field::Field(Field&& other) noexcept
    : name(std::move(other.name)), value(std::move(other.value)) {
  ++work.moves;
}

HeaderSet::Field& HeaderSet::Field::operator=(Field&& other) noexcept {
  name = std::move(other.name);
  value = std::move(other.value);
  ++work.moves;
  return *this;
}

std::string HeaderSet::CanonicalKey(std::string_view name) {
  std::string key(name);
  if (IsCanonical(name)) return key;
  bool upper = true;
  for (char& c : key) {
    c = upper ? text::ToUpperAscii(c) : text::ToLowerAscii(c);
    upper = c == '-';
  }
  return key;
}

// `name` when it is canonical already, else its canonical form kept in
// `storage`: lookups of canonical names make no copy.
std::string_view HeaderSet::keyOf(FieldName name, std::string& storage) {
  if (name.known_canonical() || IsCanonical(name.view())) return name.view();
  storage = CanonicalKey(name.view());
  return storage;
}

std::pair<HeaderSet::Fields::const_iterator, HeaderSet::Fields::const_iterator>
HeaderSet::range(std::string_view key) const {
  // Searched, not walked: a name may hold any number of values.
  return std::equal_range(fields_.begin(), fields_.end(), key, NameLess());
}

std::pair<HeaderSet::Fields::iterator, HeaderSet::Fields::iterator>
HeaderSet::range(std::string_view key) {
  const auto [first, last] = std::as_const(*this).range(key);
  return {fields_.begin() + (first - fields_.cbegin()),
          fields_.begin() + (last - fields_.cbegin())};
}

HeaderSet::Values HeaderSet::GetAll(FieldName name) const {
  std::string storage;
  const auto [first, last] = range(keyOf(name, storage));
  const Field* base = fields_.data();
  return Values(base + (first - fields_.cbegin()),
                base + (last - fields_.cbegin()));
}

std::string_view HeaderSet::Get(FieldName name) const {
  const Values values = GetAll(name);
  return values.empty() ? std::string_view() : std::string_view(values.front());
}

void HeaderSet::Add(FieldName name, std::string value) {
  std::string storage;
  const std::string_view key = keyOf(name, storage);
  if (fields_.empty() || !NameLess()(key, fields_.back())) {
    fields_.push_back(Field{std::string(key), std::move(value)});
    return;
  }
  const auto last = range(key).second;
  fields_.insert(last, Field{std::string(key), std::move(value)});
}

void HeaderSet::AddFields(Fields fields) {
  for (Field& f : fields) {
    if (!IsCanonical(f.name)) f.name = CanonicalKey(f.name);
  }
  // Sorted through their positions, so that each field moves once: moving
  // the fields themselves through a sort's passes cost most of the time. The
  // position breaks ties, keeping each name's values in the order given.
  if (!std::is_sorted(fields.begin(), fields.end(), NameLess())) {
    struct Key {
      std::string_view name;  // into the field, which stays put meanwhile
      std::uint32_t at;
    };
    std::vector<Key> order;
    order.reserve(fields.size());
    for (std::uint32_t i = 0; i < fields.size(); ++i) {
      order.push_back(Key{fields[i].name, i});
    }
    std::sort(order.begin(), order.end(), [](const Key& a, const Key& b) {
      ++work.comparisons;
      const int c = a.name.compare(b.name);
      return c != 0 ? c < 0 : a.at < b.at;
    });
    Fields sorted;
    sorted.reserve(fields.size());
    for (const Key& key : order) sorted.push_back(std::move(fields[key.at]));
    fields = std::move(sorted);
  }
  if (fields_.empty()) {
    fields_ = std::move(fields);
    return;
  }
  // A merge takes equal names from the first range first: the values held
  // stay ahead of the new ones.
  Fields merged;
  merged.reserve(fields_.size() + fields.size());
  std::merge(std::make_move_iterator(fields_.begin()),
             std::make_move_iterator(fields_.end()),
             std::make_move_iterator(fields.begin()),
             std::make_move_iterator(fields.end()), std::back_inserter(merged),
             NameLess());
  fields_ = std::move(merged);
}

void HeaderSet::Set(FieldName name, std::string value) {
  std::string storage;
  const std::string_view key = keyOf(name, storage);
  const auto [first, last] = range(key);
  if (first == last) {
    fields_.insert(last, Field{std::string(key), std::move(value)});
    return;
  }
  first->value = std::move(value);
  fields_.erase(first + 1, last);
}

void HeaderSet::Del(FieldName name) {
  std::string storage;
  const auto [first, last] = range(keyOf(name, storage));
  fields_.erase(first, last);
}

void HeaderSet::Replace(HeaderSet&& from) {
  if (fields_.empty()) {
    fields_ = std::move(from.fields_);
    return;
  }
  // Both are sorted by name: merge them, leaving out this set's entries under
  // the names that `from` brings.
  Fields merged;
  merged.reserve(fields_.size() + from.fields_.size());
  auto mine = fields_.begin();
  auto theirs = from.fields_.begin();
  while (mine != fields_.end() || theirs != from.fields_.end()) {
    if (theirs == from.fields_.end() ||
        (mine != fields_.end() && NameLess()(*mine, *theirs))) {
      merged.push_back(std::move(*mine++));
      continue;
    }
    while (mine != fields_.end() && mine->name == theirs->name) ++mine;
    merged.push_back(std::move(*theirs++));
  }
  fields_ = std::move(merged);
  from.fields_.clear();
}

}  // namespace tolvaren::platform::http
