/*
 * Maps a request's decoded path to a handler by exact lookup. A request passes the "*" check
 * first, then the canonical form check, then the lookup; each of the first two can end it with a
 * reply written straight into the writer. A path that is not canonical is cleaned, escaped and
 * sent back as a redirect, so the lookup sees canonical paths, except for CONNECT. The handler
 * table is read without a lock while serving.
 */
#include "platform/http/router.h"

namespace tolvaren::platform::http {

namespace {

// True when CleanPath(path) == path, checked without building the clean form.
bool IsCanonical(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  size_t start = 1;
  // For "/a/" the element "a" moves start to 3, the path's size, and the loop ends, so the
  // trailing slash passes. For "/a//b" the second element is empty at 3, before the end, and the
  // path is refused.
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    // An empty element is allowed only as the trailing "/".
    if ((element.empty() && end != path.size()) || element == "." ||
        element == "..") {
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool IsPathChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return c != 0 &&
         std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

void AppendHtmlEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
}

void Redirect(ResponseWriter& w, const Request& r, std::string location) {
  const bool get = r.method == "GET";
  // HEAD gets the same Content-Type as GET but no body; other methods get neither.
  if (get || r.method == "HEAD")
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string body;
  if (get) {
    body.append("<a href=\"");
    AppendHtmlEscaped(body, location);
    body.append("\">Moved Permanently</a>.\n");
  }
  // Moved last, since the link in the body is built from it above.
  w.Header().Set("Location", std::move(location));
  w.WriteHeader(301);
  if (get) w.Write(std::move(body));
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::string out = "/";
  out.reserve(path.size() + 1);
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Cuts the last element with its slash: "/a/b" becomes "/a". For "/a" the slash is at 0, so
      // the root slash is kept, and ".." at the root changes nothing.
      const size_t slash = out.rfind('/');
      out.resize(slash == 0 ? 1 : slash);
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(element);
  }
  // The root already ends in a slash, so "/a/../" gives "/" and not "//", while "/a/b/../" gives
  // "/a/".
  if (!path.empty() && path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that bytes from 0x80 up give a shift result of 8 to 15 and stay inside kHex. A
  // space, 0x20, becomes "%20".
  for (unsigned char c : path) {
    if (IsPathChar(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void Router::Handle(std::string path, Handler handler) {
  handlers_.insert_or_assign(std::move(path), std::move(handler));
}

namespace {

// The reply is already in the writer: nothing to wait for.
boost::asio::awaitable<void> Answered() { co_return; }

}  // namespace

// Not a coroutine: a matched request costs no frame of its own here, which
// matters for the long-waiting polls.
boost::asio::awaitable<void> Router::ServeHTTP(ResponseWriter& w,
                                               Request& r) const {
  if (r.raw_target == "*") {
    if (r.version_major > 1 || (r.version_major == 1 && r.version_minor >= 1)) {
      w.Header().Set("Connection", "close");
    }
    w.WriteHeader(400);
    return Answered();
  }
  // CONNECT paths are matched as they are, never redirected.
  if (r.method != "CONNECT" && !IsCanonical(r.url.path)) {
    std::string location = EscapePath(CleanPath(r.url.path));
    // The query is appended as it stands; escaping it would turn an existing "%20" into "%2520".
    if (!r.url.raw_query.empty()) {
      location.push_back('?');
      location.append(r.url.raw_query);
    }
    Redirect(w, r, std::move(location));
    return Answered();
  }
  auto it = handlers_.find(r.url.path);
  if (it == handlers_.end()) {
    Error(w, "404 page not found", 404);
    return Answered();
  }
  // Hands on the handler's own awaitable. A coroutine lambda reads its captures from the object in
  // the map, so the entry must stay in place until the handler has finished.
  return it->second(w, r);
}

}  // namespace tolvaren::platform::http
