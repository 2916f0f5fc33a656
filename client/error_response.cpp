/*
 * Fills in a plain-text error reply with its status, two header fields and body; it sets no
 * Content-Length itself.
 */
#include "client/error_response.h"

#include <boost/beast/http/field.hpp>

namespace tolvaren::client {

ScrapeResponse ErrorResponse(int status, std::string_view text) {
  ScrapeResponse r;
  r.result(static_cast<unsigned>(status));
  r.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.body().assign(text).push_back('\n');
  return r;
}

}  // namespace tolvaren::client
