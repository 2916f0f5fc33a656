#include "proxy/front_door.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/http/accept.h"
#include "platform/http/body_pipe.h"
#include "platform/text/quote.h"
#include "platform/text/space.h"
#include "platform/tls/peer_identity.h"
#include "protocol/client_fqdn.h"
#include "protocol/fields.h"
#include "protocol/poll_reply_writer.h"
#include "protocol/push_reader.h"
#include "protocol/scrape_url.h"
#include "proxy/client_list.h"
#include "proxy/target_groups.h"
#include "web/auth_replies.h"
#include "web/gzip.h"

namespace tolvaren {

namespace asio = boost::asio;
using platform::http::Request;
using platform::http::ResponseWriter;

std::atomic<int> httpHandler::unfinished_{0};

httpHandler::httpHandler(const platform::log::Logger& logger,
                         Coordinator& coordinator,
                         std::unique_ptr<platform::http::Router> mux,
                         const WebSecurity* security)
    : logger(logger),
      coordinator(coordinator),
      mux(std::move(mux)),
      security_(security) {}

std::unique_ptr<httpHandler> newHTTPHandler(
    const platform::log::Logger& logger, Coordinator& coordinator,
    std::unique_ptr<platform::http::Router> mux, Metrics& metrics,
    const WebSecurity* security) {
  auto h = std::make_unique<httpHandler>(logger, coordinator, std::move(mux),
                                         security);
  using Member =
      asio::awaitable<void> (httpHandler::*)(ResponseWriter&, Request&);
  auto bind = [self = h.get()](Member op) -> platform::http::Handler {
    return
        [self, op](ResponseWriter& w, Request& r) { return (self->*op)(w, r); };
  };
  const std::pair<const char*, platform::http::Handler> table[] = {
      {"/push", bind(&httpHandler::handlePush)},
      {"/poll", bind(&httpHandler::handlePoll)},
      {"/clients", bind(&httpHandler::handleListClients)},
      {"/metrics", metrics.ExpositionHandler()},
  };
  for (const auto& [path, handler] : table) {
    h->mux->Handle(path, metrics.InstrumentPath(path, handler));
  }
  h->proxy = metrics.InstrumentProxy(bind(&httpHandler::handleProxy));
  return h;
}

namespace {

asio::awaitable<void> Done() { co_return; }

// Answers a request without valid credentials.
void Challenge(ResponseWriter& w, bool proxied) {
  const AuthChallenge c =
      ChallengeFor(proxied ? RequestForm::kProxy : RequestForm::kPath, kRealm);
  w.Header().Set(c.field, c.value);
  platform::http::Error(w, c.body, c.status);
}

}  // namespace

// Not a coroutine, so that it adds no frame to every waiting poll; only a
// password that is not cached yet costs one (its bcrypt check runs off the
// I/O threads).
asio::awaitable<void> httpHandler::ServeHTTP(ResponseWriter& w, Request& r) {
  if (!coordinator.Stopping()) {
    w.CountUntilWritten(unfinished_);
  } else {
    // Polls and scrapes are refused at once; the stop waits for pushes only.
    w.Header().Set("Connection", "close");
    if (r.url.host.empty() && r.url.path == "/push")
      w.CountUntilWritten(unfinished_);
  }
  if (security_ == nullptr) return dispatch(w, r);
  for (const auto& [name, value] : security_->headers) {
    w.Header().Set(name, value);
  }
  // Before any credentials: a password never stands for a certificate.
  if (refuseUncertified(w, r)) return Done();
  const bool proxied = !r.url.host.empty();
  const bool ask = security_->passwords != nullptr && !r.peer_identity;
  std::optional<BasicCredentials> credentials;
  if (ask) {
    const auto values = r.headers.GetAll(
        CredentialsField(proxied ? RequestForm::kProxy : RequestForm::kPath));
    // A field given twice counts as none.
    if (values.size() == 1) credentials = ParseBasicCredentials(values.front());
  }
  // Meant for this relay alone: it never reaches a client.
  if (proxied) r.headers.Del("Proxy-Authorization");
  if (!ask) return dispatch(w, r);
  if (!credentials) {
    Challenge(w, proxied);
    return Done();
  }
  if (security_->passwords->CheckCached(credentials->user,
                                        credentials->password)) {
    return dispatch(w, r);
  }
  return checkThenDispatch(w, r, std::move(*credentials), proxied);
}

asio::awaitable<void> httpHandler::dispatch(ResponseWriter& w, Request& r) {
  if (!r.url.host.empty()) return proxy(w, r);
  return mux->ServeHTTP(w, r);
}

asio::awaitable<void> httpHandler::checkThenDispatch(
    ResponseWriter& w, Request& r, BasicCredentials credentials, bool proxied) {
  const std::optional<bool> ok = co_await security_->pool->Check(
      PasswordPool::SourceOf(r.remote_address), std::move(credentials));
  if (!ok) {
    platform::http::Error(
        w, "503 Service Unavailable: too many password checks in flight", 503);
    co_return;
  }
  if (!*ok) {
    Challenge(w, proxied);
    co_return;
  }
  co_await dispatch(w, r);
}

// Refuses a poll or push without a verified certificate where the web
// config verifies them. Plain, like refuseFqdn.
bool httpHandler::refuseUncertified(ResponseWriter& w, const Request& r) const {
  if (security_ == nullptr || !security_->clients_need_certificates ||
      r.peer_identity != nullptr || !r.url.host.empty() ||
      (r.url.path != "/poll" && r.url.path != "/push")) {
    return false;
  }
  logger.Log(platform::log::Level::kWarn,
             {"msg", kCertificateNeededMsg, "path", r.url.path, "remote",
              r.remote_address},
             std::source_location::current());
  platform::http::Error(w, kCertificateNeededText, 403);
  return true;
}

// Refuses a poll or push for `fqdn` when the connection's certificate does
// not name it. A plain function: its locals stay out of the poll's frame.
bool httpHandler::refuseFqdn(ResponseWriter& w, const Request& r,
                             std::string_view fqdn) const {
  if (r.peer_identity == nullptr) return refuseUncertified(w, r);
  if (platform::tls::IdentityMayServe(*r.peer_identity, fqdn)) return false;
  logger.Log(platform::log::Level::kWarn,
             {"msg", kForbiddenFqdnMsg, "subject", r.peer_identity->subject,
              "fqdn", fqdn},
             std::source_location::current());
  platform::http::Error(w, ForbiddenFqdnText(fqdn), 403);
  return true;
}

// A name beyond a DNS name's bound would stay in the registry, outside the
// body budget, until it expires: 30 polls of 10 MiB names held 310 MB.
bool httpHandler::refuseLongFqdn(ResponseWriter& w, const Request& r) const {
  if (platform::text::TrimSpace(r.body).size() <= protocol::kMaxFqdnBytes) {
    return false;
  }
  platform::http::Error(w,
                        "Error polling: FQDN longer than " +
                            std::to_string(protocol::kMaxFqdnBytes) + " bytes",
                        400);
  return true;
}

namespace {

// The poll's body, the client's FQDN, without outer white space. Taken from
// the request, which has no other use for it: a waiting poll holds one copy.
std::string TakeFqdn(Request& r) {
  const std::string_view fqdn = platform::text::TrimSpace(r.body);
  if (fqdn.size() == r.body.size()) return std::move(r.body);
  return std::string(fqdn);
}

}  // namespace

asio::awaitable<void> httpHandler::handlePoll(ResponseWriter& w, Request& r) {
  // The answer is built outside this frame: a poll waits here for minutes,
  // and whatever the frame holds, each waiting poll holds.
  if (refuseLongFqdn(w, r) ||
      refuseFqdn(w, r, platform::text::TrimSpace(r.body))) {
    co_return;
  }
  auto request =
      co_await coordinator.WaitForScrapeInstruction(TakeFqdn(r), r.token);
  answerPoll(w, request);
}

void httpHandler::answerPoll(
    ResponseWriter& w,
    const platform::Result<std::shared_ptr<Request>>& request) const {
  if (!request) {
    logger.Info({"msg", "Error WaitForScrapeInstruction:", "err",
                 request.error().message});
    // 503 tells the client to poll again shortly, here or elsewhere.
    if (coordinator.Stopping()) w.Header().Set("Connection", "close");
    platform::http::Error(
        w, "Error WaitForScrapeInstruction: " + request.error().message,
        coordinator.Stopping() ? 503 : 408);
    return;
  }
  const Request& scrape = **request;
  std::string message;
  protocol::WriteProxyRequest(scrape, message);
  w.Write(std::move(message));
  // The scrape's body, and its share of the body budget, stay until the
  // poll's reply is written, whenever the scrape ends.
  w.KeepUntilWritten(*request);
  if (logger.Enabled(platform::log::Level::kInfo)) {  // spares the URL text
    logger.Info({"msg", "Responded to /poll", "url", scrape.url.Redacted(),
                 "scrape_id", scrape.headers.Get(protocol::kScrapeIdField)});
  }
}

asio::awaitable<void> httpHandler::handlePush(ResponseWriter& w, Request& r) {
  if (refuseUncertified(w, r)) co_return;
  if (r.body_stream != nullptr) {
    const bool done = co_await streamPush(w, r);
    if (done) co_return;
  }
  platform::http::HeaderSet broken;  // the head of a message cut short
  auto parsed = protocol::ReadResponse(std::move(r.body), broken);
  if (!parsed) {
    logger.Error({"msg", "Error reading pushed response:", "err",
                  parsed.error().message});
    // A client that learns mid-page that the target broke off, or that the
    // page outgrows a push, leaves the message unfinished: its scrape gets a
    // clear 502 now instead of a timeout.
    if (broken.Has(protocol::kScrapeIdKey)) {
      std::string scrape_id(broken.Get(protocol::kScrapeIdKey));
      if (r.peer_identity != nullptr) {
        const std::optional<std::string> fqdn =
            coordinator.ScrapeFqdn(scrape_id);
        if (refuseFqdn(w, r, fqdn ? *fqdn : std::string_view())) co_return;
      }
      auto failure = std::make_shared<platform::http::Response>();
      failure->proto = "HTTP/1.1";
      failure->status_code = 502;
      failure->status = "Bad Gateway";
      failure->headers.Set(protocol::kScrapeIdKey, std::move(scrape_id));
      // Only a scrape that waits already takes it.
      failure->headers.Set(protocol::kScrapeTimeoutKey, "0");
      failure->headers.Set("Content-Type", "text/plain; charset=utf-8");
      failure->headers.Set("X-Content-Type-Options", "nosniff");
      failure->body =
          "Error scraping: the client's push broke off before "
          "the end of the response: " +
          parsed.error().message + "\n";
      co_await coordinator.ScrapeResult(std::move(failure));
    }
    platform::http::Error(w, "Error pushing: " + parsed.error().message, 500);
    co_return;
  }
  auto response =
      std::make_shared<platform::http::Response>(std::move(*parsed));
  // The page's bytes count against the body budget until its scrape's reply
  // is written.
  response->body_share = std::move(r.body_share);
  std::string scrape_id(response->headers.Get(protocol::kScrapeIdField));
  logger.Info({"msg", "Got /push", "scrape_id", scrape_id});
  if (r.peer_identity != nullptr) {
    // Only the scrape's own client may answer it; an ID that names no scrape
    // in flight names no FQDN either, and is refused.
    const std::optional<std::string> fqdn = coordinator.ScrapeFqdn(scrape_id);
    if (refuseFqdn(w, r, fqdn ? *fqdn : std::string_view())) co_return;
  }
  if (auto err = co_await coordinator.ScrapeResult(std::move(response))) {
    logger.Error(
        {"msg", "Error pushing:", "err", err->message, "scrape_id", scrape_id});
    platform::http::Error(w, "Error pushing: " + err->message, 500);
  }
}

asio::awaitable<void> httpHandler::handleProxy(ResponseWriter& w, Request& r) {
  // A port the client cannot connect to (92656 would wrap to 27120) never
  // reaches it: the client keeps the same rule.
  if (auto authority = protocol::ParseScrapeAuthority(r.url.host); !authority) {
    const std::string url = r.url.Redacted();
    logger.Error({"msg", "Error scraping:", "err", authority.error().message,
                  "url", url});
    platform::http::Error(w,
                          "Error scraping " + platform::text::Quote(url) +
                              ": " + authority.error().message,
                          400);
    co_return;
  }
  auto timeout = coordinator.ScrapeTimeout(r.headers);
  auto token = platform::sync::CancelToken::WithTimeout(
      co_await asio::this_coro::executor, r.token, timeout);
  // The scrape owns its copy: a poll may still be writing it after we answered.
  auto scrape = std::make_shared<Request>();
  scrape->method = std::move(r.method);
  scrape->url = std::move(r.url);
  scrape->host = std::move(r.host);
  scrape->version_major = r.version_major;
  scrape->version_minor = r.version_minor;
  scrape->headers = std::move(r.headers);
  scrape->body = std::move(r.body);
  scrape->body_share = std::move(r.body_share);
  scrape->body_chunked = r.body_chunked;
  scrape->remote_address = std::move(r.remote_address);
  scrape->token = token;

  auto response = co_await coordinator.DoScrape(token, scrape);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  answerScrape(w, response, *scrape, executor);
  token->Cancel();
}

void httpHandler::answerScrape(
    ResponseWriter& w,
    platform::Result<std::shared_ptr<platform::http::Response>>& response,
    const Request& scrape, const asio::any_io_executor& executor) const {
  if (!response) {
    const std::string url = scrape.url.Redacted();
    logger.Error({"msg", "Error scraping:", "err", response.error().message,
                  "url", url});
    // The relay ends next: the connection goes with this reply.
    if (coordinator.Stopping()) w.Header().Set("Connection", "close");
    platform::http::Error(w,
                          "Error scraping " + platform::text::Quote(url) +
                              ": " + response.error().message,
                          coordinator.Stopping() ? 503 : 500);
    return;
  }
  auto& pushed = **response;
  if (pushed.status_code < 200) {
    // "HTTP/1.1 099 X" parses, and a 1xx is only ever an interim answer:
    // neither can be the final status of a reply.
    const std::string url = scrape.url.Redacted();
    std::string err = "client pushed invalid status code " +
                      std::to_string(pushed.status_code);
    logger.Error({"msg", "Error scraping:", "err", err, "url", url});
    platform::http::Error(
        w, "Error scraping " + platform::text::Quote(url) + ": " + err, 502);
  } else if (pushed.streamed) {
    w.Header().Replace(std::move(pushed.headers));
    w.WriteHeader(pushed.status_code);
    // The page must be through by the scrape's deadline, as a whole one
    // must have arrived by then.
    if (auto deadline = scrape.token->Deadline()) {
      pushed.streamed_body.SetDeadline(executor, *deadline);
    }
    w.Stream(std::move(pushed.streamed_body));
  } else {
    copyHTTPResponse(pushed, w);
    // With its share of the body budget, until the reply is written.
    w.KeepUntilWritten(*response);
  }
  pushed.body.clear();
  pushed.body_offset = 0;
}

void copyHTTPResponse(platform::http::Response& response, ResponseWriter& w) {
  w.Header().Replace(std::move(response.headers));
  w.WriteHeader(response.status_code);
  w.Write(std::move(response.body), response.body_offset);
}

bool AcceptsJson(const platform::http::HeaderSet& headers) {
  for (std::string_view value : headers.GetAll("Accept")) {
    for (const auto& range : platform::http::ParseAccept(value)) {
      if (range.Is("application", "json") || range.Is("application", "*")) {
        return true;
      }
    }
  }
  return false;
}

namespace {

// What /clients gathers before it sends: enough that a list of a few
// thousand clients goes out whole with its length, little next to the list
// of a million.
constexpr std::size_t kClientsPartBytes = 256 << 10;

// Hands the rest of a long list to its reply a part at a time: each part is
// made once the reply has taken the one before, so the answer holds one part
// however long the list. On the loop of the request that asked.
asio::awaitable<void> SendRestOfList(std::unique_ptr<ClientList> list,
                                     platform::http::BodyPipeWriter out,
                                     const platform::log::Logger& logger) {
  bool taken = true;
  while (taken && !list->done()) {
    std::string part = list->NextPart(kClientsPartBytes);
    if (!list->error().empty()) {
      out.Fail();  // the reply is cut short: it can no longer say so
      taken = false;
    } else if (!part.empty()) {
      taken = co_await out.Put(std::move(part));
    }
  }
  if (taken) co_await out.Finish();
  // Logged whether or not the requester read it all.
  logger.Info({"msg", "Responded to /clients", "client_count", list->count()});
}

}  // namespace

asio::awaitable<void> httpHandler::handleListClients(ResponseWriter& w,
                                                     Request& r) {
  // Prometheus's HTTP service discovery asks for JSON and refuses text/plain.
  const bool json = AcceptsJson(r.headers);
  const bool gzip = AcceptsGzip(r.headers.Get("Accept-Encoding"));
  // At a million clients a copy of the FQDNs and the whole text would each
  // cost about as much as the registry: the list is made from the registry
  // as it is sent.
  auto list = std::make_unique<ClientList>(coordinator.registry(), gzip);
  std::string first = list->NextPart(kClientsPartBytes);
  if (!list->error().empty()) {
    platform::http::Error(w, list->error(), 500);
    co_return;
  }
  if (gzip) {
    // What the server would sniff from the plain text, which it does not do
    // for an encoded body.
    w.Header().Set("Content-Type",
                   json ? "application/json" : "text/plain; charset=utf-8");
    w.Header().Set("Content-Encoding", "gzip");
  } else if (json) {
    w.Header().Set("Content-Type", "application/json");
  }
  w.Write(std::move(first));
  if (list->done()) {
    logger.Info(
        {"msg", "Responded to /clients", "client_count", list->count()});
    co_return;
  }
  auto pipe = platform::http::BodyPipe::Make(std::nullopt);
  w.Stream(std::move(pipe.reader));
  asio::co_spawn(
      co_await asio::this_coro::executor,
      SendRestOfList(std::move(list), std::move(pipe.writer), logger),
      [&logger = logger](std::exception_ptr e) {
        if (e) {
          logger.Error({"msg", "Listing clients failed", "err",
                        platform::ExceptionText(e)});
        }
      });
}

}  // namespace tolvaren
