#pragma once

#include <string>
#include <vector>

namespace tolvaren {

/// The target groups of /clients, the form Prometheus's HTTP service
/// discovery reads: compact JSON, one group per FQDN with its FQDN as the
/// only target and no labels, then a line feed.
std::string EncodeTargetGroups(const std::vector<std::string>& fqdns);

}  // namespace tolvaren
