// The push whose page is passed on to its scrape as it arrives.
#include <optional>
#include <string>
#include <utility>

#include "platform/http/body_pipe.h"
#include "platform/http/sniff.h"
#include "protocol/fields.h"
#include "protocol/push_reader.h"
#include "proxy/front_door.h"

namespace tolvaren {

namespace asio = boost::asio;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// A pushed message's head is read into memory before the scrape it names is
// known. The client never sends a head larger than 1 MiB.
constexpr std::size_t kMaxStreamedHead = (1 << 20) + (64 << 10);

}  // namespace

asio::awaitable<bool> httpHandler::streamPush(ResponseWriter& w, Request& r) {
  // The push's answer when its message's head cannot be read.
  auto unreadable = [&](const std::string& err) {
    logger.Error({"msg", "Error reading pushed response:", "err", err});
    platform::http::Error(w, "Error pushing: " + err, 500);
  };
  std::string buffered = std::move(r.body);
  r.body.clear();
  std::optional<protocol::PushedHead> head;
  for (;;) {
    auto read = protocol::ReadResponseHead(buffered);
    if (!read) {
      unreadable(read.error().message);
      co_return true;
    }
    if (*read) {
      head = std::move(**read);
      break;
    }
    if (buffered.size() > kMaxStreamedHead) {
      unreadable("the pushed response's head is over 1 MiB");
      co_return true;
    }
    auto more = co_await r.body_stream->Read();
    if (!more) {
      unreadable(more.error().message);
      co_return true;
    }
    if (more->empty()) {
      // The whole message was shorter than a head: read as any push is, for
      // the same error.
      r.body = std::move(buffered);
      r.body_stream = nullptr;
      co_return false;
    }
    buffered.append(*more);
  }

  const protocol::BodyFraming framing = head->framing;
  auto pipe = platform::http::BodyPipe::Make(
      framing.kind == protocol::BodyFraming::kLength
          ? std::optional(framing.length)
          : std::nullopt);
  auto response =
      std::make_shared<platform::http::Response>(std::move(head->response));
  std::string scrape_id(response->headers.Get(protocol::kScrapeIdField));
  logger.Info({"msg", "Got /push", "scrape_id", scrape_id});
  if (r.peer_identity != nullptr) {
    const std::optional<std::string> fqdn = coordinator.ScrapeFqdn(scrape_id);
    if (refuseFqdn(w, r, fqdn ? *fqdn : std::string_view())) co_return true;
  }
  // The push's answer when its page could not be passed on.
  auto failed = [&](const std::string& err) {
    logger.Error({"msg", "Error pushing:", "err", err, "scrape_id", scrape_id});
    platform::http::Error(w, "Error pushing: " + err, 500);
  };
  response->streamed = true;
  response->streamed_body = std::move(pipe.reader);
  if (auto err = co_await coordinator.ScrapeResult(std::move(response))) {
    failed(err->message);
    co_return true;
  }

  // The page, piece by piece as it arrives: the next read waits until the
  // scrape's reply has taken the piece before.
  protocol::BodyDecoder decoder(framing);
  // What came of the message and is not decoded yet.
  std::string pending = buffered.substr(head->size);
  std::string().swap(buffered);
  std::optional<std::string> failure;
  bool reader_gone = false;
  std::size_t passed = 0;
  bool fill = false;
  // The piece just read, when it went into pieces' storage.
  platform::http::BodyPiece in;
  for (;;) {
    // A piece that is all page passes on as it came, without a copy.
    platform::http::BodyPiece piece;
    if (pending.empty() && !in.empty() && decoder.TakeWhole(in.size())) {
      piece = std::move(in);
    } else {
      pending.append(std::move(in).Gather());
      std::string decoded;
      if (!decoder.TakeWhole(pending, decoded)) {
        auto used = decoder.Decode(pending, decoded);
        if (!used) {
          failure = used.error().message;
          break;
        }
        pending.erase(0, *used);
      }
      piece = std::move(decoded);
    }
    in = platform::http::BodyPiece();
    if (!piece.empty()) {
      passed += piece.size();
      const bool taken = co_await pipe.writer.Put(std::move(piece));
      if (!taken) {
        reader_gone = true;
        break;
      }
      // Once the reply's head can go (it waits for bytes to sniff a type
      // from), the rest of the page goes in full pieces, each read into the
      // storage of one the reply has written: fewer hand-overs and larger
      // writes, and Prometheus reads the page whole anyway.
      if (!fill && passed >= platform::http::kSniffLen) {
        r.body_stream->FillPieces();
        fill = true;
      }
    }
    if (decoder.done()) break;
    if (fill) {
      auto more = co_await r.body_stream->ReadPiece(pipe.writer.TakeSpare());
      if (!more) {
        failure = more.error().message;
        break;
      }
      in = std::move(*more);
    } else {
      auto more = co_await r.body_stream->Read();
      if (!more) {
        failure = more.error().message;
        break;
      }
      in = std::move(*more);
    }
    if (in.empty()) {
      if (auto err = decoder.End(pending)) failure = err->message;
      break;
    }
  }
  if (failure) {
    // The scrape's reply is cut: Prometheus sees its connection close.
    pipe.writer.Fail();
    failed(*failure);
    co_return true;
  }
  if (!reader_gone) {
    const bool finished = co_await pipe.writer.Finish();
    reader_gone = !finished;
  }
  if (reader_gone) {
    // Prometheus went away, or the scrape's time ran out. The rest of the
    // page is read and dropped, so that the client's connection stays usable
    // and its push gets an answer rather than a reset it would retry.
    for (;;) {
      auto more = co_await r.body_stream->Read();
      if (!more || more->empty()) break;
    }
    failed("the scrape's reply was given up before the end of the page");
  }
  co_return true;
}

}  // namespace tolvaren
