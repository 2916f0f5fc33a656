#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "proxy/client_registry.h"
#include "proxy/target_groups.h"
#include "web/gzip.h"

namespace tolvaren {

/// The body of /clients made a part at a time straight from the registry, a
/// shard at a time, gzipped as it goes when asked: no copy of the FQDNs and
/// never the whole text at once. Owned by one answer; the registry must
/// outlive it. Not safe across threads.
class ClientList {
 public:
  ClientList(ClientRegistry& registry, bool gzip);

  /// Encodes shards until at least `size` bytes are ready, or to the end of
  /// the list, and hands them over; the last part may be shorter.
  std::string NextPart(std::size_t size);
  /// The whole list has been handed over.
  bool done() const { return done_; }
  /// What went wrong with the compression, or empty; nothing is right after.
  const std::string& error() const;
  /// The clients listed so far.
  std::size_t count() const { return groups_.count(); }

 private:
  ClientRegistry& registry_;
  TargetGroupsWriter groups_;
  std::optional<GzipStream> gzip_;
  std::size_t next_shard_ = 0;
  bool done_ = false;
};

}  // namespace tolvaren
