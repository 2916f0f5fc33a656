#include "protocol/push_reader.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/text/ascii.h"
#include "platform/text/decimal.h"
#include "platform/text/quote.h"

namespace tolvaren::protocol {

namespace text = platform::text;
using text::EqualsIgnoreCase;
using text::ParseDecimal;
using text::TrimBlanks;

namespace {

using http::HeaderSet;

constexpr std::string_view kUnexpectedEof = "unexpected EOF";
// No line of a pushed message (status, field with its folds, chunk size,
// trailer) may be longer: the same bound as a request's whole head.
constexpr std::size_t kMaxLineBytes = 1 << 20;
constexpr std::string_view kLineTooLong = "line too long: over 1 MiB";

Error Fail(std::string_view text) { return Error{std::string(text)}; }

// "<what> <quoted value>", the form of the status line errors.
Error FailQuoted(std::string_view what, std::string_view value) {
  std::string text(what);
  text += ' ';
  text::AppendQuoted(text, value);
  return Error{std::move(text)};
}

Error FailLine(std::string_view what, std::string_view line) {
  std::string text(what);
  text.append(line);
  return Error{std::move(text)};
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// field-vchar, obs-text, space and tab: no CR, LF or other control byte may
// reach the fields that are relayed.
bool IsValueByte(unsigned char c) {
  return c >= 0x80 || (c >= 0x20 && c != 0x7f) || c == '\t';
}

// "HTTP/major.minor"; each number at most 1000000.
bool ParseHttpVersion(std::string_view proto, int& major, int& minor) {
  if (proto == "HTTP/1.1") {
    major = 1, minor = 1;
    return true;
  }
  if (proto == "HTTP/1.0") {
    major = 1, minor = 0;
    return true;
  }
  constexpr std::string_view kPrefix = "HTTP/";
  if (!proto.starts_with(kPrefix)) return false;
  proto.remove_prefix(kPrefix.size());
  const size_t dot = proto.find('.');
  if (dot == std::string_view::npos) return false;
  constexpr uint64_t kBig = 1000000;
  const auto maj = ParseDecimal(proto.substr(0, dot), kBig);
  const auto min = ParseDecimal(proto.substr(dot + 1), kBig);
  if (!maj || !min) return false;
  major = static_cast<int>(*maj);
  minor = static_cast<int>(*min);
  return true;
}

/// A read position over the message, on the caller's stack; one thread.
// Lines end at LF, and a CR just before it is dropped; a last line without LF
// still counts as a line, as a buffered line reader returns it.
class Cursor {
 public:
  explicit Cursor(std::string_view in) : in_(in) {}

  bool AtEnd() const { return pos_ == in_.size(); }
  size_t Remaining() const { return in_.size() - pos_; }
  std::string_view Rest() const { return in_.substr(pos_); }
  bool NextIsBlank() const { return !AtEnd() && IsBlank(in_[pos_]); }
  void Skip(size_t n) { pos_ += n; }
  void SkipBlanks() {
    while (NextIsBlank()) ++pos_;
  }

  // False at the end of the input.
  bool ReadLine(std::string_view& line) {
    if (AtEnd()) return false;
    const size_t lf = in_.find('\n', pos_);
    if (lf == std::string_view::npos) {
      line = in_.substr(pos_);
      pos_ = in_.size();
      return true;
    }
    line = in_.substr(pos_, lf - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = lf + 1;
    return true;
  }

  // A chunk-size line must end in LF; false when the input ends first.
  bool ReadTerminatedLine(std::string_view& line) {
    const size_t lf = in_.find('\n', pos_);
    if (lf == std::string_view::npos) return false;
    line = in_.substr(pos_, lf - pos_);
    pos_ = lf + 1;
    return true;
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

// Reads a header block through its empty line into `headers`, or only checks
// it when `headers` is null (trailers). Folded lines (obs-fold) join with one
// space. A name that is a token but for spaces cannot be relayed and is left
// out; any other malformed line is an error.
std::optional<Error> ReadHeaderBlock(Cursor& in, HeaderSet* headers) {
  std::string_view line;
  if (in.NextIsBlank()) {
    in.ReadLine(line);
    return FailLine("malformed MIME header initial line: ", line);
  }
  std::string folded;
  // Collected and added at once: adding one by one would shift the set for
  // every field that sorts before the last.
  HeaderSet::Fields fields;
  for (;;) {
    if (!in.ReadLine(line)) return Fail(kUnexpectedEof);
    if (line.size() > kMaxLineBytes) return Fail(kLineTooLong);
    if (line.empty()) {
      if (headers != nullptr) headers->AddFields(std::move(fields));
      return std::nullopt;
    }
    if (line.find(':') == std::string_view::npos) {
      return FailLine("malformed MIME header line: ", line);
    }
    std::string_view field = TrimBlanks(line);
    if (in.NextIsBlank()) {
      folded.assign(field);
      while (in.NextIsBlank()) {
        in.SkipBlanks();
        folded += ' ';
        std::string_view more;
        if (!in.ReadLine(more)) break;
        folded.append(TrimBlanks(more));
        if (folded.size() > kMaxLineBytes) return Fail(kLineTooLong);
      }
      field = folded;
    }

    const size_t colon = field.find(':');
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = field.substr(colon + 1);
    if (name.empty()) return FailLine("malformed MIME header line: ", field);
    bool has_space = false;
    for (unsigned char c : name) {
      if (c == ' ') {
        has_space = true;
      } else if (!http::IsTokenChar(c)) {
        return FailLine("malformed MIME header line: ", field);
      }
    }
    for (unsigned char c : value) {
      if (!IsValueByte(c))
        return FailLine("malformed MIME header line: ", field);
    }
    if (headers != nullptr && !has_space) {
      fields.push_back(
          HeaderSet::Field{std::string(name), std::string(TrimBlanks(value))});
    }
  }
}

// Whether the fields ask for chunked framing. Only "chunked" alone is
// understood: any other transfer coding would leave the relayed body still
// coded with nothing saying so. HTTP/1.0 has no transfer codings.
Result<bool> IsChunked(const http::Response& r) {
  const HeaderSet::Values codings = r.headers.GetAll("Transfer-Encoding");
  if (codings.empty()) return false;
  if (r.proto_major < 1 || (r.proto_major == 1 && r.proto_minor < 1))
    return false;
  if (codings.size() == 1 &&
      EqualsIgnoreCase(TrimBlanks(codings.front()), "chunked")) {
    return true;
  }
  std::string joined;
  for (const std::string& v : codings) {
    if (!joined.empty()) joined += ", ";
    joined += v;
  }
  return FailQuoted("unsupported transfer encoding:", joined);
}

// The one Content-Length value, repeated copies of it folded into one.
Result<std::optional<uint64_t>> ContentLength(HeaderSet& headers,
                                              bool body_allowed) {
  const HeaderSet::Values values = headers.GetAll("Content-Length");
  if (values.empty()) return std::optional<uint64_t>();
  const std::string first(TrimBlanks(values.front()));
  for (const std::string& v : values) {
    if (TrimBlanks(v) != first) {
      std::string text = "bad Content-Length: conflicting values ";
      text::AppendQuoted(text, first);
      text += " and ";
      text::AppendQuoted(text, TrimBlanks(v));
      return Error{std::move(text)};
    }
  }
  if (values.size() > 1) headers.Set("Content-Length", first);
  if (!body_allowed) return std::optional<uint64_t>();
  const auto n = ParseDecimal(first, INT64_MAX);
  if (!n) return FailQuoted("bad Content-Length", first);
  return std::optional<uint64_t>(*n);
}

// The size of a chunk from its size line (without the LF); extensions are
// ignored.
Result<uint64_t> ParseChunkSize(std::string_view line) {
  line = line.substr(0, line.find(';'));
  while (!line.empty() && (IsBlank(line.back()) || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.empty()) return Fail("malformed chunked encoding: empty chunk size");
  if (line.size() > 16)
    return FailQuoted("malformed chunked encoding: chunk size too large", line);
  uint64_t size = 0;
  for (char c : line) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (const char l = text::ToLowerAscii(c); l >= 'a' && l <= 'f') {
      digit = l - 'a' + 10;
    } else {
      return FailQuoted("malformed chunked encoding: invalid chunk size", line);
    }
    size = size << 4 | static_cast<uint64_t>(digit);
  }
  return size;
}

// Decodes a chunked body, chunk extensions ignored, trailers read and dropped.
// A chunk is checked against the input left before anything is copied.
std::optional<Error> ReadChunked(Cursor& in, std::string& body) {
  for (;;) {
    std::string_view line;
    if (!in.ReadTerminatedLine(line)) return Fail(kUnexpectedEof);
    if (line.size() > kMaxLineBytes) return Fail(kLineTooLong);
    auto parsed = ParseChunkSize(line);
    if (!parsed) return parsed.error();
    const uint64_t size = *parsed;
    if (size == 0) break;
    if (size > in.Remaining()) return Fail(kUnexpectedEof);
    body.append(in.Rest().substr(0, size));
    in.Skip(size);
    const std::string_view rest = in.Rest();
    if (rest.starts_with("\r\n")) {
      in.Skip(2);
    } else if (rest.starts_with('\n')) {
      in.Skip(1);
    } else if (rest.empty() || rest == "\r") {
      return Fail(kUnexpectedEof);
    } else {
      return Fail(
          "malformed chunked encoding: chunk data not followed by CRLF");
    }
  }
  return ReadHeaderBlock(in, nullptr);
}

// Reads the status line and the fields into `r` and says how the body is
// framed.
Result<BodyFraming> ReadHead(Cursor& in, http::Response& r) {
  std::string_view line;
  if (!in.ReadLine(line)) return Fail(kUnexpectedEof);
  if (line.size() > kMaxLineBytes) return Fail(kLineTooLong);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos)
    return FailQuoted("malformed HTTP response", line);
  const std::string_view proto = line.substr(0, space);
  std::string_view status = line.substr(space + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  const size_t code_end = status.find(' ');
  const std::string_view code = status.substr(0, code_end);
  const auto code_value =
      code.size() == 3 ? ParseDecimal(code, 999) : std::nullopt;
  if (!code_value) return FailQuoted("malformed HTTP status code", code);
  if (!ParseHttpVersion(proto, r.proto_major, r.proto_minor)) {
    return FailQuoted("malformed HTTP version", proto);
  }
  r.proto.assign(proto);
  r.status_code = static_cast<int>(*code_value);
  if (code_end != std::string_view::npos)
    r.status.assign(status.substr(code_end + 1));

  if (auto err = ReadHeaderBlock(in, &r.headers)) return std::move(*err);

  if (r.headers.Get("Pragma") == "no-cache" &&
      !r.headers.Has("Cache-Control")) {
    r.headers.Add("Cache-Control", "no-cache");
  }

  // Framing by RFC 7230 §3.3.3, as the answer to a GET.
  auto chunked = IsChunked(r);
  if (!chunked) return chunked.error();
  // The body is decoded here and relayed with framing of the relay's own, so
  // the pushed framing fields would no longer describe it.
  r.headers.Del("Transfer-Encoding");
  if (*chunked) {
    r.headers.Del("Content-Length");
    r.headers.Del("Trailer");
  }
  const int code_class = r.status_code / 100;
  const bool body_allowed =
      code_class != 1 && r.status_code != 204 && r.status_code != 304;
  auto length = ContentLength(r.headers, body_allowed && !*chunked);
  if (!length) return length.error();
  if (!body_allowed) return BodyFraming{BodyFraming::kNone, 0};
  if (*chunked) return BodyFraming{BodyFraming::kChunked, 0};
  if (*length) return BodyFraming{BodyFraming::kLength, **length};
  return BodyFraming{BodyFraming::kToEnd, 0};
}

// Reads `message`; when `storage` holds the message, a body that is a plain
// tail of it takes over that storage instead of being copied.
Result<http::Response> Read(std::string_view message, std::string* storage,
                            HeaderSet* broken_head) {
  Cursor in(message);
  http::Response r;
  auto framing = ReadHead(in, r);
  if (!framing) return framing.error();
  if (framing->kind == BodyFraming::kNone) return r;
  const std::optional<uint64_t> length = framing->kind == BodyFraming::kLength
                                             ? std::optional(framing->length)
                                             : std::nullopt;
  const bool is_chunked = framing->kind == BodyFraming::kChunked;

  if (is_chunked) {
    r.chunked = true;
    if (auto err = ReadChunked(in, r.body)) {
      if (broken_head != nullptr) *broken_head = std::move(r.headers);
      return std::move(*err);
    }
  } else {
    if (length && *length > in.Remaining()) {
      if (broken_head != nullptr) *broken_head = std::move(r.headers);
      return Fail(kUnexpectedEof);
    }
    // Bytes after the body belong to no message; they are ignored.
    const std::string_view body =
        length ? in.Rest().substr(0, *length) : in.Rest();
    if (storage == nullptr) {
      r.body.assign(body);
    } else {
      const std::size_t offset =
          static_cast<std::size_t>(body.data() - message.data());
      const std::size_t size = body.size();
      r.body = std::move(*storage);
      r.body.resize(offset + size);
      r.body_offset = offset;
    }
  }
  return r;
}

}  // namespace

Result<http::Response> ReadResponse(std::string_view message) {
  return Read(message, nullptr, nullptr);
}

Result<http::Response> ReadResponse(std::string&& message) {
  return Read(message, &message, nullptr);
}

Result<http::Response> ReadResponse(std::string&& message, HeaderSet& head) {
  return Read(message, &message, &head);
}

namespace {

// The end of a header block that starts at `from` in `bytes`: the offset
// after its empty line, or npos while the line is not there.
std::size_t HeaderBlockEnd(std::string_view bytes, std::size_t from) {
  for (std::size_t pos = from; pos <= bytes.size();) {
    const std::size_t lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos) return std::string_view::npos;
    if (lf == pos || (lf == pos + 1 && bytes[pos] == '\r')) return lf + 1;
    pos = lf + 1;
  }
  return std::string_view::npos;
}

}  // namespace

Result<std::optional<PushedHead>> ReadResponseHead(std::string_view bytes) {
  using Out = std::optional<PushedHead>;
  // The status line, then the fields through their empty line.
  const std::size_t status_end = bytes.find('\n');
  const std::size_t end = status_end == std::string_view::npos
                              ? std::string_view::npos
                              : HeaderBlockEnd(bytes, status_end + 1);
  if (end == std::string_view::npos) {
    // Only a line too long can be told before the head is whole.
    if (bytes.size() > kMaxLineBytes &&
        bytes.find('\n') == std::string_view::npos) {
      return Fail(kLineTooLong);
    }
    return Out();
  }
  PushedHead head;
  Cursor in(bytes.substr(0, end));
  auto framing = ReadHead(in, head.response);
  if (!framing) return framing.error();
  head.framing = *framing;
  head.response.chunked = framing->kind == BodyFraming::kChunked;
  head.size = end;
  return Out(std::move(head));
}

Result<std::size_t> ChunkedDecoder::Decode(std::string_view in,
                                           std::string& out) {
  std::size_t used = 0;
  for (;;) {
    const std::string_view rest = in.substr(used);
    switch (state_) {
      case State::kSize: {
        const std::size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) {
          if (rest.size() > kMaxLineBytes) return Fail(kLineTooLong);
          return used;
        }
        if (lf > kMaxLineBytes) return Fail(kLineTooLong);
        auto size = ParseChunkSize(rest.substr(0, lf));
        if (!size) return size.error();
        used += lf + 1;
        left_ = *size;
        state_ = left_ == 0 ? State::kTrailers : State::kData;
        break;
      }
      case State::kData: {
        if (rest.empty()) return used;
        const std::size_t n =
            static_cast<std::size_t>(std::min<uint64_t>(left_, rest.size()));
        out.append(rest.substr(0, n));
        used += n;
        left_ -= n;
        if (left_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd:
        if (rest.starts_with("\r\n")) {
          used += 2;
        } else if (rest.starts_with('\n')) {
          used += 1;
        } else if (rest.empty() || rest == "\r") {
          return used;
        } else {
          return Fail(
              "malformed chunked encoding: chunk data not followed by CRLF");
        }
        state_ = State::kSize;
        break;
      case State::kTrailers: {
        const std::size_t end = HeaderBlockEnd(rest, 0);
        if (end == std::string_view::npos) {
          // Trailers are read whole before they are checked: bounded as one
          // line is.
          if (rest.size() > kMaxLineBytes) return Fail(kLineTooLong);
          return used;
        }
        Cursor trailers(rest.substr(0, end));
        if (auto err = ReadHeaderBlock(trailers, nullptr)) {
          return std::move(*err);
        }
        used += end;
        state_ = State::kDone;
        return used;
      }
      case State::kDone:
        return used;
    }
  }
}

Result<std::size_t> BodyDecoder::Decode(std::string_view in, std::string& out) {
  switch (framing_.kind) {
    case BodyFraming::kNone:
      return in.size();
    case BodyFraming::kChunked:
      if (chunked_.done()) return in.size();
      return chunked_.Decode(in, out);
    case BodyFraming::kLength: {
      const std::size_t n =
          static_cast<std::size_t>(std::min<uint64_t>(left_, in.size()));
      out.append(in.substr(0, n));
      left_ -= n;
      return in.size();  // what lies past the body is ignored
    }
    case BodyFraming::kToEnd:
      out.append(in);
      return in.size();
  }
  return in.size();
}

bool BodyDecoder::TakeWhole(std::string& in, std::string& out) {
  if (!out.empty() || !TakeWhole(in.size())) return false;
  out = std::move(in);
  in.clear();
  return true;
}

bool BodyDecoder::TakeWhole(std::size_t n) {
  const bool whole = framing_.kind == BodyFraming::kToEnd ||
                     (framing_.kind == BodyFraming::kLength && n <= left_);
  if (whole && framing_.kind == BodyFraming::kLength) left_ -= n;
  return whole;
}

bool BodyDecoder::done() const {
  switch (framing_.kind) {
    case BodyFraming::kNone:
      return true;
    case BodyFraming::kChunked:
      return chunked_.done();
    case BodyFraming::kLength:
      return left_ == 0;
    case BodyFraming::kToEnd:
      return false;
  }
  return false;
}

Error ChunkedDecoder::End(std::string_view left) const {
  if (state_ == State::kTrailers) {
    Cursor trailers(left);
    if (auto err = ReadHeaderBlock(trailers, nullptr)) return std::move(*err);
  }
  return Fail(kUnexpectedEof);
}

std::optional<Error> BodyDecoder::End(std::string_view left) const {
  if (framing_.kind == BodyFraming::kToEnd || done()) return std::nullopt;
  if (framing_.kind == BodyFraming::kChunked) return chunked_.End(left);
  return Fail(kUnexpectedEof);
}

}  // namespace tolvaren::protocol
