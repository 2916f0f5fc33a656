#pragma once

#include <string>
#include <string_view>

namespace tolvaren {

/// How a request reached the relay, which decides where its credentials are.
enum class RequestForm {
  kProxy,  // absolute form: a scrape to relay; `Proxy-Authorization`
  kPath,   // /poll, /push, /clients, /metrics; `Authorization`
};

/// The field a request of `form` carries its Basic credentials in. A
/// credential in the other field does not count. The wiring step removes
/// `Proxy-Authorization` from a proxy request before it goes on to a client;
/// that request's `Authorization` belongs to the target and passes untouched.
std::string_view CredentialsField(RequestForm form);

/// The reply to a request of `form` without valid credentials.
struct AuthChallenge {
  int status;              // 407 or 401
  std::string_view field;  // "Proxy-Authenticate" or "WWW-Authenticate"
  std::string value;       // Basic realm="...", charset="UTF-8"
  std::string_view body;   // the status text
};
/// `realm` is quoted as the field's syntax wants ('"' and '\' escaped;
/// control characters dropped).
AuthChallenge ChallengeFor(RequestForm form, std::string_view realm);

/// The realm the relay names in its challenges.
inline constexpr std::string_view kRealm = "tolvaren";

/// Reply text (status 403) to a poll or push whose FQDN the connection's
/// certificate does not name. The warn line beside it carries the
/// certificate's subject and the FQDN under these keys.
std::string ForbiddenFqdnText(std::string_view fqdn);
inline constexpr std::string_view kForbiddenFqdnMsg =
    "Client certificate does not name the FQDN";

/// Reply text (status 403) to a poll or push without a verified client
/// certificate where the web config verifies them, whatever its
/// credentials; and the warn line beside it.
inline constexpr std::string_view kCertificateNeededText =
    "a verified client certificate is needed to poll or push";
inline constexpr std::string_view kCertificateNeededMsg =
    "Poll or push without a verified client certificate refused";

}  // namespace tolvaren
