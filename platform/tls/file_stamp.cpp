/*
 * Builds comparable stamps with stat, which follows symbolic links, so pointing a link at another
 * file changes the device or inode recorded.
 */
#include "platform/tls/file_stamp.h"

#include <sys/stat.h>

namespace tolvaren::platform::tls {

std::vector<FileStamp> StampFiles(
    const std::vector<const std::string*>& paths) {
  std::vector<FileStamp> out;
  out.reserve(paths.size());
  for (const std::string* path : paths) {
    FileStamp s;
    struct stat st;
    if (!path->empty() && ::stat(path->c_str(), &st) == 0) {
      s.exists = true;
      s.device = st.st_dev;
      s.inode = st.st_ino;
      s.size = st.st_size;
      s.mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
      s.ctime_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
    }
    // Added even when stat failed, so that out[i] belongs to paths[i].
    out.push_back(s);
  }
  return out;
}

}  // namespace tolvaren::platform::tls
