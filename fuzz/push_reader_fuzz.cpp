// Pushed responses: whatever a client (or an attacker posing as one) posts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/push_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string message(reinterpret_cast<const char*>(data), size);
  auto view = tolvaren::protocol::ReadResponse(std::string_view(message));
  auto owned = tolvaren::protocol::ReadResponse(std::move(message));
  // Reading from a view and taking over the storage must agree.
  if (static_cast<bool>(view) != static_cast<bool>(owned)) std::abort();
  if (view && (view->Body() != owned->Body() ||
               view->status_code != owned->status_code)) {
    std::abort();
  }
  return 0;
}
