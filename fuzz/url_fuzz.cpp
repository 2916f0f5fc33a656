// Request targets, the text form of what they parse to, and the mask of a
// password in any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  for (bool connect : {false, true}) {
    auto url = tolvaren::platform::http::ParseRequestTarget(target, connect);
    if (!url) continue;
    const std::string text = url->Redacted();
    const std::string uri = url->RequestUri();
    // A password is written as "xxxxx", whatever it is.
    if (url->password && text.find(":xxxxx@") == std::string::npos) {
      std::abort();
    }
    if (uri.empty()) std::abort();
    // The mask over the text finds the password that the parse found.
    if (url->password && tolvaren::platform::http::MaskPassword(target).find(
                             ":xxxxx@") == std::string::npos) {
      std::abort();
    }
  }
  // Any text at all: the mask only ever replaces what stood between the
  // first ':' of the user information and its '@'.
  const std::string masked = tolvaren::platform::http::MaskPassword(target);
  if (masked.size() > target.size() + 5) std::abort();
  return 0;
}
