#include "platform/http/sniff.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvaren::platform::http {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

TEST(DetectContentTypeTest, Table) {
  // Literals are split after hex escapes so that no escape swallows a letter.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", kText},
      {"\x01\x02\x03", kBinary},
      {"# HELP up Whether the target is up.\nup 1\n", kText},
      {"This is not HTML. It has \xE2\x98\x83 though.", kText},

      {"<HtMl><bOdY>blah</body></html>", kHtml},
      {"<HTML></HTML>", kHtml},
      {"   <!DOCTYPE HTML>...", kHtml},
      {"\r\n<html>...", kHtml},
      {"<a href=\"/push\">Moved Permanently</a>.\n", kHtml},
      {"<!-- comment -->", kHtml},
      {"<p>", kHtml},
      {"<htmlx>", kText},  // a tag name must end in a space or ">"
      {" GIF89a", kText},  // only the HTML and XML signatures skip blanks
      {" \x01", kBinary},
      {"<html", kText},  // ... and the byte after it must be there
      {"\n<?xml!", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},

      {"\xFE\xFF\x00\x41"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x41\x00"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"
       "abc",
       kText},

      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM...", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a...", "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},

      {".snd", "audio/basic"},
      {"FORM\x00\x00\x00\x00"
       "AIFFCOMM"sv,
       "audio/aiff"},
      {"ID3\x03\x00\x00\x00\x00\x0f"sv, "audio/mpeg"},
      {"OggS\x00\x02"sv, "application/ogg"},
      {"oggS\x00"sv, kBinary},
      {"MThd\x00\x00\x00\x06\x00\x01"sv, "audio/midi"},
      {"RIFF,\x00\x00\x00WAVEfmt "sv, "audio/wave"},
      {"RIFF,O\n\x00"
       "AVI LIST"sv,
       "video/avi"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom<\x06t\xbfmdat"sv,
       "video/mp4"},
      {"\x00\x00\x00\x18"
       "ftypisom\x00\x00\x00\x00isomiso2avc1"sv,
       kBinary},
      {"\x1A\x45\xDF\xA3", "video/webm"},

      {"\x00\x01\x00\x00\x00\x17\x01\x00"sv, "font/ttf"},
      {"OTTO\x00\x0e"sv, "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF\x00\x01"sv, "font/woff"},
      {"wOF2\x00\x01"sv, "font/woff2"},
      {"0123456789012345678901234567890123LP", "application/vnd.ms-fontobject"},

      {"\x1F\x8B\x08\x00"sv, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"Rar \x1A\x07\x00"sv, kBinary},
      {"\x00"
       "asm\x01\x00"sv,
       "application/wasm"},
  };
  for (const auto& [data, want] : cases) {
    EXPECT_EQ(DetectContentType(data), want)
        << testing::PrintToString(std::string(data));
  }
}

// Bodies are scanned for binary bytes eight at a time; this compares the
// verdict with a byte-at-a-time scan, on text of every length around the word
// boundaries holding each control byte, and bytes next to them, in turn.
TEST(DetectContentTypeTest, BinaryBytesFoundWhereverTheyAre) {
  const auto binary = [](unsigned char c) {
    return c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r' &&
           c != 0x1B;
  };
  for (std::size_t size = 1; size <= 20; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (unsigned c = 0; c <= 0x21; ++c) {
        std::string body(size, 'x');
        body[at] = static_cast<char>(c);
        if (c == 0x21) body[at] = '\x80';  // above 127: not binary
        const bool want = c != 0x21 && binary(static_cast<unsigned char>(c));
        ASSERT_EQ(DetectContentType(body), want ? kBinary : kText)
            << testing::PrintToString(body);
      }
    }
  }
}

TEST(DetectContentTypeTest, LooksAtTheFirst512BytesOnly) {
  std::string text(kSniffLen, 'a');
  EXPECT_EQ(DetectContentType(text + '\x01'), kText);
  text[kSniffLen - 1] = '\x01';
  EXPECT_EQ(DetectContentType(text), kBinary);
  // Leading whitespace counts towards the 512 bytes.
  EXPECT_EQ(DetectContentType(std::string(kSniffLen, ' ') + "<html>"), kText);
}

}  // namespace
}  // namespace tolvaren::platform::http
