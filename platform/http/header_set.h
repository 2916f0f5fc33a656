#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::platform::http {

/// Whether `c` may appear in a field name (an RFC 7230 token character).
bool IsTokenChar(unsigned char c);

/// Header fields keyed by canonical name ("Content-Type": first letter and each
/// letter after a hyphen upper case, the rest lower case), each with its values
/// in order; iterated in ascending byte order of name. Not safe across threads.
class HeaderSet {
 public:
  using Values = std::vector<std::string>;
  using Map = std::map<std::string, Values, std::less<>>;

  /// The canonical form of a field name. Names holding a space or a character
  /// that no field name may hold are returned unchanged.
  static std::string CanonicalKey(std::string_view name);

  /// The first value under `name`, or empty.
  std::string_view Get(std::string_view name) const;
  /// All values under `name` (null when there are none).
  const Values* GetAll(std::string_view name) const;
  bool Has(std::string_view name) const { return GetAll(name) != nullptr; }

  void Add(std::string_view name, std::string value);
  void Set(std::string_view name, std::string value);
  void SetAll(std::string_view name, Values values);
  void Del(std::string_view name);

  bool empty() const { return fields_.empty(); }
  Map::const_iterator begin() const { return fields_.begin(); }
  Map::const_iterator end() const { return fields_.end(); }

 private:
  // The values under `name`, made empty when the field is new.
  Values& slot(std::string_view name);

  Map fields_;
};

}  // namespace tolvaren::platform::http
