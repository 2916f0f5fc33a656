#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvaren::platform::http {

/// Whether `c` may appear in a field name (an RFC 7230 token character).
bool IsTokenChar(unsigned char c);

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
  std::string_view Get(std::string_view name) const;
  /// All values under `name`.
  Values GetAll(std::string_view name) const;
  bool Has(std::string_view name) const { return !GetAll(name).empty(); }

  /// Adds one field after the values already under its name. Cheap when
  /// names come in ascending order; otherwise it shifts the fields after it,
  /// so parsers collect their fields and use AddFields.
  void Add(std::string_view name, std::string value);
  /// Adds every field, in time n log n whatever the order: names are
  /// canonicalised here, and a name's values follow those it held, in the
  /// order given.
  void AddFields(Fields fields);
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  /// Every name of `from` takes its values from there, replacing what this
  /// set held under it; other names stay as they are.
  void Replace(HeaderSet&& from);

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  Fields::const_iterator begin() const { return fields_.begin(); }
  Fields::const_iterator end() const { return fields_.end(); }

 private:
  static std::string_view keyOf(std::string_view name, std::string& storage);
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
