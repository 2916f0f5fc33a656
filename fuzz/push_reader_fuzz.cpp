// Pushed responses: whatever a client (or an attacker posing as one) posts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/push_reader.h"
#include "tests/testing/streamed_push.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size of the pieces a streamed read takes.
  const std::size_t piece = 1 + data[0] % 16;
  std::string message(reinterpret_cast<const char*>(data + 1), size - 1);
  auto view = tolvaren::protocol::ReadResponse(std::string_view(message));
  const auto streamed = tolvaren::testing::ReadStreamed(message, piece);
  auto owned = tolvaren::protocol::ReadResponse(std::move(message));
  // Reading from a view, taking over the storage and reading piece by piece
  // must agree.
  if (static_cast<bool>(view) != static_cast<bool>(owned)) std::abort();
  if (view && (view->Body() != owned->Body() ||
               view->status_code != owned->status_code)) {
    std::abort();
  }
  if (static_cast<bool>(view) == streamed.error.has_value()) std::abort();
  if (view ? view->Body() != streamed.body ||
                 view->status_code != streamed.status_code ||
                 tolvaren::testing::FieldLines(view->headers) != streamed.fields
           : view.error().message != *streamed.error) {
    std::abort();
  }
  return 0;
}
