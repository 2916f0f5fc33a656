#pragma once

#include <string>
#include <vector>

namespace tolvaren::platform::tls {

/// What tells a file changed: its identity, size and both change times, so
/// that a rename over it counts as well as a write into it. A plain value.
struct FileStamp {
  bool exists = false;
  unsigned long long device = 0, inode = 0;
  long long size = 0, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

/// The stamp of each path, in order; an empty path or a file that cannot be
/// looked at gets the stamp of a missing file.
std::vector<FileStamp> StampFiles(const std::vector<const std::string*>& paths);

}  // namespace tolvaren::platform::tls
