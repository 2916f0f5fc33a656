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

namespace tolvaren::platform::tls {

/// The current TLS context of one side (the relay's listener, or the
/// client's connections to relays), rebuilt when one of its files changes,
/// so that rotating a certificate, key or CA needs no restart. Safe across
/// threads.
///
/// How the relay's wiring step uses it: per accepted socket, once its first
/// bytes arrive, take Current() and make a TlsSession over it (which keeps
/// that context for the connection's life); run the handshake under a time
/// limit (a client that never finishes must not hold the socket); on
/// success, read
/// VerifiedPeerIdentity from the session's native handle and hand it to each
/// request of the connection. Before closing, call TlsSession::Shutdown:
/// OpenSSL drops the session of a connection that ends without close_notify,
/// and the client's next connection then needs a full handshake.
class ReloadingContext {
 public:
  using Context = std::shared_ptr<boost::asio::ssl::context>;
  /// Reads the files and builds a context from them (blocking); an error
  /// names the file.
  using Build = std::function<Result<Context>()>;
  /// Told of each failed reload (once per change of the files); the old
  /// context stays in use. Called on the thread that checked; Current() on
  /// other threads goes on meanwhile.
  using ErrorHook = std::function<void(const Error&)>;

  /// Builds the first context; fails as `build` does. `files` are the paths
  /// that `build` reads (empty ones are skipped); `min_interval` bounds how
  /// often Current() looks at them.
  static Result<std::unique_ptr<ReloadingContext>> Create(
      std::vector<std::string> files, Build build, ErrorHook on_error,
      std::chrono::steady_clock::duration min_interval =
          std::chrono::seconds(1));

  /// The context to use for a new connection. At most once per
  /// `min_interval` it stats the files (a cheap system call each) and, when
  /// one changed, rebuilds the context from them on this thread (a few
  /// milliseconds of file reading, once per rotation); other threads keep
  /// getting the old context meanwhile, never waiting for the rebuild.
  Context Current();

  /// Looks at the files now, whatever the interval; true when a new context
  /// was swapped in.
  bool CheckNow();

  /// Replaces the hook told of failed reloads, for a context made before
  /// there was anywhere to tell them (the client's, made while its options
  /// are read, before its logger).
  void OnError(ErrorHook on_error);

 private:
  ReloadingContext(std::vector<std::string> files, Build build,
                   ErrorHook on_error,
                   std::chrono::steady_clock::duration min_interval);
  std::vector<FileStamp> Stamps() const;
  bool Check();  // REQUIRES: check_mu_ held

  const std::vector<std::string> files_;
  const Build build_;
  const std::chrono::steady_clock::duration min_interval_;

  std::mutex check_mu_;  // one checker at a time; guards stamps_, on_error_
  ErrorHook on_error_;
  std::vector<FileStamp> stamps_;
  std::atomic<std::chrono::steady_clock::rep> next_check_{0};

  std::mutex mu_;  // guards current_ only; held for a pointer copy
  Context current_;
};

}  // namespace tolvaren::platform::tls
