#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvaren::platform::tls {

/// How errors name the two files of a key pair: the certificate and the key
/// as their setting is called ("--tls.cert-file"), and the certificate as the
/// key's mismatch error names it (a section of a config file names the key's
/// sibling without the section).
struct KeyPairNames {
  std::string_view cert;
  std::string_view key;
  std::string_view cert_beside_key;
};

/// Loads the certificate chain at `cert_file` and the private key at
/// `key_file` into `ctx`, the one way both programs load their own
/// certificate: an encrypted key is refused, never asked a passphrase for,
/// and the key must match the certificate. Reads the files (blocking).
/// Errors: "<cert> <file>: <problem>" and "<key> <file>: <problem>" in the
/// words of PemFileProblem, or "<key> <file>: does not match the certificate
/// of <cert_beside_key> <file>". Leaves OpenSSL's error queue empty on
/// failure.
std::optional<Error> LoadKeyPair(SSL_CTX* ctx, const std::string& cert_file,
                                 const std::string& key_file,
                                 const KeyPairNames& names);

}  // namespace tolvaren::platform::tls
