/*
 * Builds the JSON list in one buffer: each Add appends a group, and Finish closes the list before
 * the text is moved out.
 */
#include "proxy/target_groups.h"

#include "platform/text/json.h"

namespace tolvaren {

std::string EncodeTargetGroups(const std::vector<std::string>& fqdns) {
  TargetGroupsWriter writer;
  std::size_t size = 3;
  for (const auto& fqdn : fqdns) size += fqdn.size() + kTargetGroupOverhead;
  writer.pending().reserve(size);
  for (const auto& fqdn : fqdns) writer.Add(fqdn);
  writer.Finish();
  return std::move(writer.pending());
}

void TargetGroupsWriter::Add(std::string_view fqdn) {
  // Counted rather than judged by the text, since a caller may already have emptied pending().
  if (count_++ != 0) out_.push_back(',');
  out_.append("{\"targets\":[");
  platform::text::AppendJsonString(out_, fqdn);
  out_.append("],\"labels\":null}");
}

void TargetGroupsWriter::Finish() { out_.append("]\n"); }

}  // namespace tolvaren
