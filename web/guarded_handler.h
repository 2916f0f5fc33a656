#pragma once

#include "platform/http/response_writer.h"
#include "web/web_security.h"

namespace tolvaren {

/// `inner` behind what a web config asks of a plain listener (one without
/// the relay's proxy form): the config's reply headers on every reply, and,
/// with `basic_auth_users`, Basic credentials in `Authorization` unless the
/// connection's certificate was verified; without them the reply is 401 with
/// a challenge. A password not seen yet is checked on `security`'s pool, off
/// the I/O thread. `security` may be null (then `inner` itself is returned)
/// and must outlive the handler.
platform::http::Handler GuardedHandler(const WebSecurity* security,
                                       platform::http::Handler inner);

}  // namespace tolvaren
