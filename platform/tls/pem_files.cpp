#include "platform/tls/pem_files.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tolvaren::platform::tls {
namespace {

// Enough for any certificate chain or key; the rest is not looked at.
constexpr std::size_t kMostRead = 1 << 20;

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

int NoPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

std::string PemFileProblem(const std::string& path, PemContent content) {
  // A certificate that parsed but that the TLS library will not use (a key
  // too small, a digest too weak) is refused by its own rules.
  const unsigned long code = ERR_peek_last_error();
  const int reason = ERR_GET_REASON(code);
  const char* refusal =
      ERR_GET_LIB(code) == ERR_LIB_SSL && (reason == SSL_R_EE_KEY_TOO_SMALL ||
                                           reason == SSL_R_CA_KEY_TOO_SMALL ||
                                           reason == SSL_R_CA_MD_TOO_WEAK)
          ? ERR_reason_error_string(code)
          : nullptr;
  ERR_clear_error();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  std::string text;
  char buf[16384];
  int read_errno = 0;
  while (text.size() < kMostRead) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_errno = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (read_errno == EISDIR) return "is a folder, not a file";
  if (read_errno != 0) return std::strerror(read_errno);
  if (IsBlank(text)) return "is empty";
  if (!Has(text, "-----BEGIN ")) return "is not PEM (no -----BEGIN line)";
  if (content == PemContent::kCertificate) {
    if (!Has(text, "CERTIFICATE-----")) return "holds no PEM certificate";
    if (refusal != nullptr) {
      return std::string("holds a certificate that TLS refuses: ") + refusal;
    }
    return "holds a PEM certificate that does not parse";
  }
  if (Has(text, "-----BEGIN ENCRYPTED PRIVATE KEY-----") ||
      Has(text, "Proc-Type: 4,ENCRYPTED")) {
    return "holds an encrypted private key (give it unencrypted)";
  }
  if (!Has(text, "PRIVATE KEY-----")) return "holds no PEM private key";
  return "holds a PEM private key that does not parse";
}

Error PemFileError(std::string_view name, const std::string& path,
                   PemContent content) {
  return Error{std::string(name) + " " + path + ": " +
               PemFileProblem(path, content)};
}

void RefusePassphrases(SSL_CTX* ctx) {
  SSL_CTX_set_default_passwd_cb(ctx, &NoPassphrase);
}

}  // namespace tolvaren::platform::tls
