/*
 * Builds the reply parts for refused requests, with the proxy or the plain header names and status
 * chosen by the request's form.
 */
#include "web/auth_replies.h"

#include "platform/text/quote.h"

namespace tolvaren {

std::string_view CredentialsField(RequestForm form) {
  return form == RequestForm::kProxy ? "Proxy-Authorization" : "Authorization";
}

AuthChallenge ChallengeFor(RequestForm form, std::string_view realm) {
  std::string value = "Basic realm=\"";
  for (char c : realm) {
    // The cast keeps bytes from 0x80 up, which a signed char would make negative and drop. A realm
    // a"b becomes a\"b.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    if (c == '"' || c == '\\') value += '\\';
    value += c;
  }
  value += "\", charset=\"UTF-8\"";
  if (form == RequestForm::kProxy) {
    return {407, "Proxy-Authenticate", std::move(value),
            "Proxy Authentication Required"};
  }
  return {401, "WWW-Authenticate", std::move(value), "Unauthorized"};
}

std::string ForbiddenFqdnText(std::string_view fqdn) {
  return "the client certificate does not name " + platform::text::Quote(fqdn);
}

}  // namespace tolvaren
