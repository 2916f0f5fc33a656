/*
 * Builds the client listing in parts: NextPart feeds whole shards to the group writer, and through
 * gzip when asked, until enough output waits. Callers repeat it until done(), since the closing
 * text comes only with the last part.
 */
#include "proxy/client_list.h"

#include <utility>

namespace tolvaren {

ClientList::ClientList(ClientRegistry& registry, bool gzip)
    : registry_(registry) {
  if (gzip) gzip_.emplace();
}

const std::string& ClientList::error() const {
  static const std::string kNone;
  return gzip_ ? gzip_->error() : kNone;
}

std::string ClientList::NextPart(std::size_t size) {
  while (!done_ && next_shard_ < ClientRegistry::Shards()) {
    registry_.VisitKnown(next_shard_++,
                         [this](std::string_view fqdn) { groups_.Add(fqdn); });
    if (gzip_) {
      gzip_->Add(groups_.pending());
      groups_.pending().clear();
      if (gzip_->output_size() >= size) return gzip_->TakeOutput();
    } else if (groups_.pending().size() >= size) {
      return std::exchange(groups_.pending(), std::string());
    }
  }
  if (done_) return {};
  done_ = true;
  groups_.Finish();
  if (!gzip_) return std::move(groups_.pending());
  gzip_->Add(groups_.pending());
  groups_.pending().clear();
  // With done_ already set, a failed Finish gives an empty last part, so error() has to be
  // checked.
  auto rest = gzip_->Finish();
  return rest ? std::move(*rest) : std::string();
}

}  // namespace tolvaren
