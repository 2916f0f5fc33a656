// Durations, byte sizes and whole command lines (arguments split at NUL).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flags/byte_size.h"
#include "platform/flags/duration.h"
#include "platform/flags/flags.h"

namespace flags = tolvaren::platform::flags;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto d = flags::ParseDuration(input)) {
    // The short form reads back as the same duration.
    auto again = flags::ParseDuration(flags::FormatDuration(*d));
    if (!again || *again != *d) std::abort();
  }
  // The result is dropped: the call just has to return for whatever bytes it gets.
  flags::ParseByteSize(input);

  // Built on the first input and reused, which works because Parse is const and leaves no state
  // behind.
  static const flags::FlagSet* set = [] {
    auto* s = new flags::FlagSet;
    s->Duration("a.duration", "A duration.", "5m");
    s->ByteSize("a.size", "A size.", "1GiB");
    s->Text("a.text", "A text.", ":8080");
    s->Switch("a.switch", "A switch.");
    s->Enum("a.level", "A level.", "info", {"debug", "info"}, "level");
    return s;
  }();
  std::vector<std::string_view> args;
  std::size_t start = 0;
  // Runs one step past the last byte to close the final argument: "a\0b" gives "a" and "b", and
  // empty input gives one empty argument.
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      args.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  auto values = set->Parse(args);
  // Success and failure are both acceptable, but a failure has to carry a message.
  if (!values && values.error().message.empty()) std::abort();
  return 0;
}
