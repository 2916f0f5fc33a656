/*
 * Builds the JSON array in one string; an empty list gives "[]" and the line feed.
 */
#include "proxy/target_groups.h"

#include "platform/text/json.h"

namespace tolvaren {

std::string EncodeTargetGroups(const std::vector<std::string>& fqdns) {
  std::string out;
  std::size_t size = 3;
  // The 32 covers a group's 28 fixed bytes, two quotes and a comma.
  for (const auto& fqdn : fqdns) size += fqdn.size() + 32;
  out.reserve(size);
  out.push_back('[');
  for (std::size_t i = 0; i < fqdns.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.append("{\"targets\":[");
    platform::text::AppendJsonString(out, fqdns[i]);
    out.append("],\"labels\":null}");
  }
  out.append("]\n");
  return out;
}

}  // namespace tolvaren
