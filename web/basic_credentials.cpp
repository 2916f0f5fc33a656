/*
 * Turns a Basic credentials header value into a user name and password, and wipes the buffers that
 * held the password on the way. ParseBasicCredentials trims the value, checks the scheme, has
 * DecodeBase64 decode the rest and splits the result at the first colon. The move operations copy
 * the password and then wipe the source.
 */
#include "web/basic_credentials.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

#include "platform/text/ascii.h"

namespace tolvaren {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict standard base64: whole quanta, padding only at the end. OpenSSL's
// decoder would skip blanks and count padding as zero bytes, so the form is
// checked here and the padding taken off its count.
std::optional<std::string> DecodeBase64(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && in[in.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i < in.size() - pad; ++i) {
    if (!IsBase64Char(in[i])) return std::nullopt;
  }
  std::vector<unsigned char> out(in.size() / 4 * 3);
  // The decoder counts padding as output. "YTo=" gives n = 3 with pad = 1, so the text is the two
  // bytes "a:".
  const int n = EVP_DecodeBlock(
      out.data(), reinterpret_cast<const unsigned char*>(in.data()),
      static_cast<int>(in.size()));
  std::optional<std::string> text;
  if (n >= 0 && static_cast<std::size_t>(n) >= pad) {
    text.emplace(reinterpret_cast<const char*>(out.data()),
                 static_cast<std::size_t>(n) - pad);
  }
  OPENSSL_cleanse(out.data(), out.size());
  return text;
}

void Wipe(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

BasicCredentials::BasicCredentials(BasicCredentials&& other) noexcept
    : user(std::move(other.user)), password(other.password) {
  Wipe(other.password);
}

BasicCredentials& BasicCredentials::operator=(
    BasicCredentials&& other) noexcept {
  // Without this check a self-move would wipe the password it is meant to keep.
  if (this != &other) {
    user = std::move(other.user);
    // Wiped before the assignment, which may otherwise free the old buffer with the old password
    // still in it.
    Wipe(password);
    password = other.password;
    Wipe(other.password);
  }
  return *this;
}

BasicCredentials::~BasicCredentials() { Wipe(password); }

std::optional<BasicCredentials> ParseBasicCredentials(std::string_view value) {
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
  constexpr std::string_view kScheme = "basic";
  // The length test comes first so that the index stays in range; a bare "Basic" stops here.
  if (value.size() <= kScheme.size() || !IsBlank(value[kScheme.size()])) {
    return std::nullopt;
  }
  if (!platform::text::EqualsIgnoreCase(value.substr(0, kScheme.size()),
                                        kScheme)) {
    return std::nullopt;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  std::optional<std::string> decoded = DecodeBase64(value);
  if (!decoded) return std::nullopt;
  std::optional<BasicCredentials> out;
  const std::size_t colon = decoded->find(':');
  if (colon != std::string::npos) {
    out.emplace(decoded->substr(0, colon));
    // Assigned straight from the decoded text, since a substr would leave an unwiped temporary.
    // "a:b:c" gives user "a" and password "b:c".
    out->password.assign(*decoded, colon + 1);
  }
  Wipe(*decoded);
  return out;
}

}  // namespace tolvaren
