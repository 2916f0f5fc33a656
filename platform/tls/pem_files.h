#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvaren::platform::tls {

/// What a PEM file was meant to hold.
enum class PemContent { kCertificate, kPrivateKey };

/// Why OpenSSL found no usable `content` in the file at `path`, in words an
/// operator can act on: the system's reason when it cannot be opened ("No
/// such file or directory"), "is a folder, not a file", "is empty", "is not
/// PEM (no -----BEGIN line)", "holds no PEM certificate" or "holds no PEM
/// private key", "holds an encrypted private key (give it unencrypted)", and
/// "holds a PEM certificate (or private key) that does not parse". Call
/// after a load from `path` failed: it reads the file again (blocking,
/// at most its first MiB) and empties OpenSSL's error queue.
std::string PemFileProblem(const std::string& path, PemContent content);

/// The error of a file that gave OpenSSL nothing usable: "<name> <path>:
/// <PemFileProblem>", `name` being how the setting is called. Call as
/// PemFileProblem.
Error PemFileError(std::string_view name, const std::string& path,
                   PemContent content);

/// Makes `ctx` refuse encrypted keys instead of asking for a passphrase on
/// the terminal, which would stop a start-up, or a reload, for good.
void RefusePassphrases(SSL_CTX* ctx);

}  // namespace tolvaren::platform::tls
