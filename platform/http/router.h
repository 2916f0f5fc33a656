#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace tolvaren::platform::http {

/// The path router: hands a request to the handler registered under exactly
/// its decoded path (case-sensitive; method and host play no part), redirects
/// non-canonical paths with 301, answers other paths 404 "404 page not found"
/// and the target "*" 400. Filled at start-up, then only read: safe to serve
/// from many threads once registration is over. Owned by its user for the life
/// of the server.
class Router {
 public:
  /// Registers `handler` under `path`; a second registration of a path
  /// replaces the first. REQUIRES: no request is being served.
  void Handle(std::string path, Handler handler);

  /// Answers `r` by the rules above.
  boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

/// The canonical form of a request path: "/" for an empty path, a leading "/"
/// added, runs of "/" collapsed, "." elements dropped, each ".." removing the
/// element before it (never above the root), and a trailing "/" kept.
std::string CleanPath(std::string_view path);

/// `path` escaped for use in a URL: everything but unreserved characters and
/// "$&+,/:;=@" is written as %XX.
std::string EscapePath(std::string_view path);

}  // namespace tolvaren::platform::http
