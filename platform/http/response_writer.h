#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/body_pipe.h"
#include "platform/http/header_set.h"
#include "platform/http/request.h"

namespace tolvaren::platform::http {

/// Collects one reply: header fields (changeable until the status is sent), the
/// status (sent once), and the body. The server writes it out when the handler
/// returns, so the body length is always known then. Owned by the connection
/// for one request; not safe across threads.
class ResponseWriter {
 public:
  /// The header set of the reply. After the status is sent, changes have no
  /// effect.
  HeaderSet& Header() { return headers_; }

  /// Sends the status; only the first call counts.
  void WriteHeader(int status);

  /// Appends body bytes, sending status 200 first if no status was sent.
  void Write(std::string_view bytes);
  /// Like Write, but takes the bytes without copying when nothing was written
  /// yet.
  void Write(std::string&& bytes);
  /// The same for the bytes of `storage` from `offset` on (a body inside the
  /// message it arrived in): the storage is kept whole, not moved up.
  void Write(std::string&& storage, std::size_t offset);
  /// For literals, which would fit both overloads above.
  void Write(const char* bytes) { Write(std::string_view(bytes)); }
  /// Has the body come from `body` as it arrives, after what was written
  /// here, sending status 200 first if no status was sent. The server sends
  /// the head once the first bytes are in: with the pipe's length as
  /// Content-Length when it has one (then nothing may be written here), else
  /// chunked (an HTTP/1.0 reply: ended by the close). A body that breaks off
  /// closes the connection.
  void Stream(BodyPipeReader body);
  /// The streamed body, or null.
  BodyPipeReader* streamed_body() { return streamed_.get(); }

  /// The status sent, or 0 when the handler has written nothing yet.
  int status() const { return status_; }
  /// The header fields as they stood when the status was sent.
  const HeaderSet& sent_headers() const { return sent_headers_; }
  std::string_view body() const {
    return std::string_view(body_).substr(body_offset_);
  }

  /// Has `observer` called with the reply once the handler has finished,
  /// before the reply is written. A wrapper that only observes the outcome
  /// (a metric) registers one instead of awaiting the handler in a coroutine
  /// of its own, whose frame every waiting request (a poll, for minutes)
  /// would hold. Observers registered later, by inner wrappers, run first,
  /// as inner coroutines would finish first.
  void OnFinish(std::function<void(const ResponseWriter&)> observer);
  /// Runs the observers; called once by whoever ran the handler (the server),
  /// after it finished without throwing.
  void Finish();

  /// Keeps `owner` alive until the writer is destroyed (once its reply is
  /// written or given up): what the body came from, with the body budget's
  /// share of it, so that the bytes count against the budget as long as the
  /// reply holds them. A later call replaces an earlier one.
  void KeepUntilWritten(std::shared_ptr<const void> owner) {
    kept_ = std::move(owner);
  }

  /// Keeps `counter` one higher from now until the writer is destroyed, which
  /// the server does once the reply is written or the connection is given
  /// up: an orderly stop waits on it for the replies begun. Once per writer;
  /// `counter` must outlive it.
  void CountUntilWritten(std::atomic<int>& counter) { counted_.Start(counter); }

 private:
  // Holds one count on a counter while it lives; moves with the writer.
  class CountHold {
   public:
    CountHold() = default;
    CountHold(CountHold&& other) noexcept
        : counter_(std::exchange(other.counter_, nullptr)) {}
    CountHold& operator=(CountHold&& other) noexcept {
      std::swap(counter_, other.counter_);
      return *this;
    }
    ~CountHold() {
      if (counter_ != nullptr)
        counter_->fetch_sub(1, std::memory_order_release);
    }
    void Start(std::atomic<int>& counter) {
      if (counter_ != nullptr) return;
      counter.fetch_add(1, std::memory_order_relaxed);
      counter_ = &counter;
    }

   private:
    std::atomic<int>* counter_ = nullptr;
  };

  HeaderSet headers_;
  HeaderSet sent_headers_;
  int status_ = 0;
  std::string body_;
  std::size_t body_offset_ = 0;  // where the body starts in body_
  std::function<void(const ResponseWriter&)> on_finish_;
  std::shared_ptr<const void> kept_;
  std::unique_ptr<BodyPipeReader> streamed_;
  CountHold counted_;
};

/// Answers a request; a coroutine on the connection's event loop. Handlers
/// report every outcome through the writer and never throw.
using Handler =
    std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

/// The plain-text error reply: Content-Type "text/plain; charset=utf-8",
/// X-Content-Type-Options "nosniff", the status, then `text` and a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);

}  // namespace tolvaren::platform::http
