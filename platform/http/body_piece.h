#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvaren::platform::http {

/// A piece of a body as it was read, its transfer coding left in place: the
/// body's bytes are those of `bytes` at `spans`, in order, or all of `bytes`
/// when there are no spans. A chunked body passes on this way without being
/// gathered: its writer hands the spans to the kernel in one call.
struct BodyPiece {
  struct Span {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };

  BodyPiece() = default;
  // Implicit: a contiguous piece is a string.
  BodyPiece(std::string contiguous) : bytes(std::move(contiguous)) {}

  /// How many bytes of the body it holds.
  std::size_t size() const {
    if (spans.empty()) return bytes.size();
    std::size_t n = 0;
    for (const Span& s : spans) n += s.size;
    return n;
  }
  bool empty() const { return size() == 0; }
  std::string_view span(const Span& s) const {
    return std::string_view(bytes).substr(s.offset, s.size);
  }
  /// The body's bytes in one string (a copy only when there are spans).
  std::string Gather() && {
    if (spans.empty()) return std::move(bytes);
    std::string out;
    out.reserve(size());
    for (const Span& s : spans) out.append(span(s));
    return out;
  }

  std::string bytes;
  std::vector<Span> spans;
};

}  // namespace tolvaren::platform::http
