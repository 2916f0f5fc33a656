#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvaren::platform::http {

namespace detail {
constexpr std::array<bool, 256> MakeTokenTable() {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}
inline constexpr std::array<bool, 256> kTokenChars = MakeTokenTable();
}  // namespace detail

/// Whether `c` may appear in a field name (an RFC 7230 token character).
constexpr bool IsTokenChar(unsigned char c) { return detail::kTokenChars[c]; }

/// Whether name is a field name: one token character or more.
constexpr bool IsFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

/// Whether canonicalising `name` leaves it as it is: it is canonical already,
/// or it holds a character that no field name may hold.
constexpr bool IsCanonicalName(std::string_view name) {
  bool upper = true;
  bool canonical = true;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return true;
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) {
      canonical = false;
    }
    upper = c == '-';
  }
  return canonical;
}

/// A field name as lookups take it. A name written in the code has its form
/// checked while compiling, so that looking it up checks nothing at run
/// time; any other name is checked when it is used.
class FieldName {
 public:
  template <std::size_t N>
  consteval FieldName(const char (&name)[N])  // NOLINT: implicit on purpose
      : name_(name, N - 1), canonical_(IsCanonicalName(name_)) {}
  // Checked too when it makes a constant (a name kept in a constexpr
  // variable); free at run time.
  constexpr FieldName(std::string_view name)  // NOLINT
      : name_(name),
        canonical_(std::is_constant_evaluated() && IsCanonicalName(name)) {}
  FieldName(const std::string& name) : name_(name) {}  // NOLINT

  constexpr std::string_view view() const { return name_; }
  /// Whether the name was found canonical while compiling.
  constexpr bool known_canonical() const { return canonical_; }

 private:
  std::string_view name_;
  bool canonical_ = false;
};

/// Header fields keyed by canonical name ("Content-Type": first letter and each
/// letter after a hyphen upper case, the rest lower case), each name with its
/// values in the order they were added. Iterated as (name, value) fields in
/// ascending byte order of name, a name's values in order. Held flat, one
/// entry per value, so that the few fields of a request take one allocation
/// and not a tree node and a list each. Not safe across threads.
class HeaderSet {
 public:
  struct Field {
    Field() = default;
    Field(std::string n, std::string v)
        : name(std::move(n)), value(std::move(v)) {}
    // Moves are counted (HeaderSetWork): shifting fields is what made
    // building a set quadratic.
    Field(Field&& other) noexcept;
    Field& operator=(Field&& other) noexcept;
    Field(const Field&) = default;
    Field& operator=(const Field&) = default;

    std::string name;
    std::string value;
  };
  using Fields = std::vector<Field>;

  /// The values under one name, in order: a view into the set, valid until
  /// the set changes. Empty when the name is absent.
  class Values {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = std::string;
      using difference_type = std::ptrdiff_t;
      using pointer = const std::string*;
      using reference = const std::string&;

      iterator() = default;
      explicit iterator(const Field* field) : field_(field) {}
      reference operator*() const { return field_->value; }
      pointer operator->() const { return &field_->value; }
      iterator& operator++() {
        ++field_;
        return *this;
      }
      iterator operator++(int) {
        iterator was = *this;
        ++field_;
        return was;
      }
      bool operator==(const iterator&) const = default;

     private:
      const Field* field_ = nullptr;
    };

    Values() = default;
    Values(const Field* first, const Field* last)
        : first_(first), last_(last) {}

    iterator begin() const { return iterator(first_); }
    iterator end() const { return iterator(last_); }
    std::size_t size() const {
      return static_cast<std::size_t>(last_ - first_);
    }
    bool empty() const { return first_ == last_; }
    const std::string& front() const { return first_->value; }
    const std::string& back() const { return (last_ - 1)->value; }

   private:
    const Field* first_ = nullptr;
    const Field* last_ = nullptr;
  };

  /// The canonical form of a field name. Names holding a space or a character
  /// that no field name may hold are returned unchanged.
  static std::string CanonicalKey(std::string_view name);

  /// The first value under `name`, or empty.
  std::string_view Get(FieldName name) const;
  /// All values under `name`.
  Values GetAll(FieldName name) const;
  bool Has(FieldName name) const { return !GetAll(name).empty(); }

  /// Adds one field after the values already under its name. Cheap when
  /// names come in ascending order; otherwise it shifts the fields after it,
  /// so parsers collect their fields and use AddFields.
  void Add(FieldName name, std::string value);
  /// Adds every field, in time n log n whatever the order: names are
  /// canonicalised here, and a name's values follow those it held, in the
  /// order given.
  void AddFields(Fields fields);
  void Set(FieldName name, std::string value);
  void Del(FieldName name);
  /// Every name of `from` takes its values from there, replacing what this
  /// set held under it; other names stay as they are.
  void Replace(HeaderSet&& from);

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  Fields::const_iterator begin() const { return fields_.begin(); }
  Fields::const_iterator end() const { return fields_.end(); }

 private:
  static std::string_view keyOf(FieldName name, std::string& storage);
  // The entries under canonical `key`: [first, last).
  std::pair<Fields::iterator, Fields::iterator> range(std::string_view key);
  std::pair<Fields::const_iterator, Fields::const_iterator> range(
      std::string_view key) const;

  Fields fields_;  // sorted by name; equal names in the order added
};

/// The work header sets have done on the calling thread so far: name
/// comparisons and field moves. Lets tests hold the building of a set to
/// n log n.
struct HeaderSetWork {
  std::uint64_t comparisons = 0;
  std::uint64_t moves = 0;
};
HeaderSetWork HeaderSetWorkOnThisThread();

}  // namespace tolvaren::platform::http
