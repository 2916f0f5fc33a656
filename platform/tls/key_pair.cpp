#include "platform/tls/key_pair.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/tls/pem_files.h"

namespace tolvaren::platform::tls {

std::optional<Error> LoadKeyPair(SSL_CTX* ctx, const std::string& cert_file,
                                 const std::string& key_file,
                                 const KeyPairNames& names) {
  RefusePassphrases(ctx);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    return PemFileError(names.cert, cert_file, PemContent::kCertificate);
  }
  // Loading the key checks it against the certificate already; only a
  // mismatch is told apart from a key file that gave nothing.
  const bool loaded =
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) == 1;
  if (!loaded) {
    const unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) != ERR_LIB_X509 ||
        ERR_GET_REASON(code) != X509_R_KEY_VALUES_MISMATCH) {
      return PemFileError(names.key, key_file, PemContent::kPrivateKey);
    }
  }
  if (!loaded || ERR_peek_last_error() != 0 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Error{std::string(names.key) + " " + key_file +
                 ": does not match the certificate of " +
                 std::string(names.cert_beside_key) + " " + cert_file};
  }
  return std::nullopt;
}

}  // namespace tolvaren::platform::tls
