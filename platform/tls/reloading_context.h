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
#include "platform/tls/web_config.h"

namespace tolvaren::platform::tls {

/// The server's current TLS context, rebuilt when the certificate, key or
/// client CA file changes, so that rotating them needs no restart. Built once
/// at start-up and shared by the listening side; safe across threads.
///
/// How the wiring step uses it: per accepted socket, take Current() and make
/// a TlsSession over it (which keeps that context for the connection's
/// life); run ServerHandshake under a time limit (a client that never
/// finishes must not hold the socket); on success, read VerifiedPeerIdentity
/// from the session's native handle and hand it to each request of the
/// connection. Before closing, call TlsSession::Shutdown: OpenSSL drops the
/// session of a connection that ends without close_notify, and the client's
/// next connection then needs a full handshake.
class ReloadingContext {
 public:
  /// Told of each failed reload, whose error names the file; the old context
  /// stays in use. Called on the thread that checked; Current() on other
  /// threads goes on meanwhile.
  using ErrorHook = std::function<void(const Error&)>;

  /// Builds the first context; fails as BuildServerContext does.
  /// `min_interval` bounds how often Current() looks at the files.
  static Result<std::unique_ptr<ReloadingContext>> Create(
      TlsServerConfig config, ErrorHook on_error,
      std::chrono::steady_clock::duration min_interval =
          std::chrono::seconds(1));

  /// The context to use for a new connection. At most once per
  /// `min_interval` it stats the files (three cheap system calls) and, when
  /// one changed, rebuilds the context from them on this thread (a few
  /// milliseconds of file reading, once per rotation); other threads keep
  /// getting the old context meanwhile, never waiting for the rebuild.
  std::shared_ptr<boost::asio::ssl::context> Current();

  /// Looks at the files now, whatever the interval; true when a new context
  /// was swapped in.
  bool CheckNow();

 private:
  ReloadingContext(TlsServerConfig config, ErrorHook on_error,
                   std::chrono::steady_clock::duration min_interval);
  std::vector<FileStamp> Stamps() const;
  bool Check();  // REQUIRES: check_mu_ held

  const TlsServerConfig config_;
  const ErrorHook on_error_;
  const std::chrono::steady_clock::duration min_interval_;

  std::mutex check_mu_;  // one checker at a time; guards stamps_, next_check_
  std::vector<FileStamp> stamps_;
  std::atomic<std::chrono::steady_clock::rep> next_check_{0};

  std::mutex mu_;  // guards current_ only; held for a pointer copy
  std::shared_ptr<boost::asio::ssl::context> current_;
};

}  // namespace tolvaren::platform::tls
