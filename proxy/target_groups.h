#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvaren {

/// The target groups of /clients, the form Prometheus's HTTP service
/// discovery reads: compact JSON, one group per FQDN with its FQDN as the
/// only target and no labels, then a line feed.
std::string EncodeTargetGroups(const std::vector<std::string>& fqdns);

/// The bytes of one group beside its escaped FQDN.
inline constexpr std::size_t kTargetGroupOverhead = 31;

/// The same text built group by group, so that a caller may take it away in
/// pieces (to compress them) as it grows. Owned by one request; not safe
/// across threads.
class TargetGroupsWriter {
 public:
  /// Appends the group of `fqdn`.
  void Add(std::string_view fqdn);
  /// Ends the list; call once, after the last Add.
  void Finish();
  /// The text not taken yet.
  std::string& pending() { return out_; }
  std::size_t count() const { return count_; }

 private:
  std::string out_ = "[";
  std::size_t count_ = 0;
};

}  // namespace tolvaren
