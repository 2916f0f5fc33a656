#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/tls/reloading_context.h"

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
/// and shared by every relay's connections.
using ReloadingTlsContext = platform::tls::ReloadingContext;

/// The reloading context of `files`; fails at once as BuildTlsContext does.
platform::Result<std::unique_ptr<ReloadingTlsContext>> MakeReloadingTlsContext(
    TlsFiles files, ReloadingTlsContext::ErrorHook on_error,
    std::chrono::steady_clock::duration min_interval = std::chrono::seconds(1));

}  // namespace tolvaren::client
