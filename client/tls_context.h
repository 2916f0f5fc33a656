#pragma once

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/tls/file_stamp.h"

namespace tolvaren::client {

/// The files of the client's TLS set-up, from the --tls.* flags. A plain
/// value.
struct TlsFiles {
  std::string ca_file{};    // empty: the system's default store
  std::string cert_file{};  // the client's certificate (chain) and key, both
  std::string key_file{};   // given or both empty
};

/// A context for connections to relays: TLS 1.2 or later, the relay's
/// certificate verified against `ca_file` (or the system's store), the
/// client's certificate when given, sessions kept for resumption. An error
/// names the flag and the file.
platform::Result<std::shared_ptr<boost::asio::ssl::context>> BuildTlsContext(
    const TlsFiles& files);

/// The current client context, rebuilt when the client's certificate, key or
/// CA file changes, so that rotating them needs no restart. Made once by main
/// and shared by every relay's connections; safe across threads.
class ReloadingTlsContext {
 public:
  /// Told of each failed reload (once per change of the files); the old
  /// context stays in use.
  using ErrorHook = std::function<void(const platform::Error&)>;

  static platform::Result<std::unique_ptr<ReloadingTlsContext>> Create(
      TlsFiles files, ErrorHook on_error,
      std::chrono::steady_clock::duration min_interval =
          std::chrono::seconds(1));

  /// The context for a new connection; looks at the files at most once per
  /// `min_interval` and rebuilds the context when one changed.
  std::shared_ptr<boost::asio::ssl::context> Current();

 private:
  ReloadingTlsContext(TlsFiles files, ErrorHook on_error,
                      std::chrono::steady_clock::duration min_interval);
  std::vector<platform::tls::FileStamp> stamps() const;

  const TlsFiles files_;
  const ErrorHook on_error_;
  const std::chrono::steady_clock::duration min_interval_;

  std::mutex mu_;  // guards everything below
  std::vector<platform::tls::FileStamp> stamps_;
  std::chrono::steady_clock::time_point next_check_;
  std::shared_ptr<boost::asio::ssl::context> current_;
};

}  // namespace tolvaren::client
