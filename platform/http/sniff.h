#pragma once

#include <cstddef>
#include <string_view>

namespace tolvaren::platform::http {

/// The number of leading body bytes that DetectContentType looks at.
inline constexpr std::size_t kSniffLen = 512;

/// The media type of `data` by the WHATWG MIME sniffing algorithm, looking at
/// its first kSniffLen bytes: HTML and XML markers, PDF, PostScript, byte order
/// marks, images, audio and video, fonts, archives and WebAssembly; then
/// "text/plain; charset=utf-8" when no binary bytes occur, else
/// "application/octet-stream". The result is a static text.
std::string_view DetectContentType(std::string_view data);

}  // namespace tolvaren::platform::http
