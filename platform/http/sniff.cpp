/*
 * Guesses a body's media type from its leading bytes. DetectContentType cuts the body to the
 * sniffing limit, finds the first byte after leading whitespace, and uses that byte and the very
 * first one to pick from kCandidates a 64-bit set of signatures worth trying. FirstMatch runs
 * Matches over that set in table order, first for the early table and then, after a separate MP4
 * check, for the late one. If nothing matches, a scan for control bytes decides between plain text
 * and a binary stream. All tables are compile-time constants, so calls share no mutable state.
 */
#include "platform/http/sniff.h"

#include <array>
#include <bit>
#include <cstdint>
#include <iterator>

#include "platform/text/byte_lanes.h"

namespace tolvaren::platform::http {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// Vertical tab (0x0B) is not in this set: it ends the leading whitespace, and HasBinaryBytes then
// counts it as binary.
bool IsWhitespace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// Bytes that end a tag name in the HTML signatures.
bool IsTagTerminator(unsigned char b) { return b == ' ' || b == '>'; }

// kExact compares a plain prefix, and kMasked ANDs each body byte with its mask byte first.
// kMaskedSkipWs does the same after the leading whitespace. kHtml also skips whitespace, ignores
// letter case and wants a terminator after the name.
enum class Kind { kExact, kMasked, kMaskedSkipWs, kHtml };

struct Signature {
  Kind kind;
  // Never empty, since MakeCandidates reads its first byte. Letters of kHtml patterns must be
  // upper case, and a pattern holding a zero byte needs the sv suffix, because a plain literal
  // would end at that byte.
  std::string_view pattern;
  std::string_view mask;  // for kMasked*: same length as pattern
  std::string_view type;
};

// Matched in order; the first match wins.
constexpr Signature kSignatures[] = {
    {Kind::kHtml, "<!DOCTYPE HTML", {}, kHtml},
    {Kind::kHtml, "<HTML", {}, kHtml},
    {Kind::kHtml, "<HEAD", {}, kHtml},
    {Kind::kHtml, "<SCRIPT", {}, kHtml},
    {Kind::kHtml, "<IFRAME", {}, kHtml},
    {Kind::kHtml, "<H1", {}, kHtml},
    {Kind::kHtml, "<DIV", {}, kHtml},
    {Kind::kHtml, "<FONT", {}, kHtml},
    {Kind::kHtml, "<TABLE", {}, kHtml},
    {Kind::kHtml, "<A", {}, kHtml},
    {Kind::kHtml, "<STYLE", {}, kHtml},
    {Kind::kHtml, "<TITLE", {}, kHtml},
    {Kind::kHtml, "<B", {}, kHtml},
    {Kind::kHtml, "<BODY", {}, kHtml},
    {Kind::kHtml, "<BR", {}, kHtml},
    {Kind::kHtml, "<P", {}, kHtml},
    {Kind::kHtml, "<!--", {}, kHtml},
    {Kind::kMaskedSkipWs, "<?xml", "\xFF\xFF\xFF\xFF\xFF",
     "text/xml; charset=utf-8"},
    {Kind::kExact, "%PDF-", {}, "application/pdf"},
    {Kind::kExact, "%!PS-Adobe-", {}, "application/postscript"},

    // Byte order marks.
    {Kind::kMasked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv,
     "text/plain; charset=utf-16be"},
    {Kind::kMasked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv,
     "text/plain; charset=utf-16le"},
    {Kind::kMasked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, kText},

    // Images.
    {Kind::kExact, "\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {Kind::kExact, "\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {Kind::kExact, "BM", {}, "image/bmp"},
    {Kind::kExact, "GIF87a", {}, "image/gif"},
    {Kind::kExact, "GIF89a", {}, "image/gif"},
    {Kind::kMasked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {Kind::kExact, "\x89PNG\x0D\x0A\x1A\x0A", {}, "image/png"},
    {Kind::kExact, "\xFF\xD8\xFF", {}, "image/jpeg"},

    // Audio and video, in the order the algorithm prescribes (MP4 is checked
    // separately between these and WebM).
    {Kind::kMasked, ".snd", "\xFF\xFF\xFF\xFF", "audio/basic"},
    {Kind::kMasked,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {Kind::kMasked, "ID3", "\xFF\xFF\xFF", "audio/mpeg"},
    {Kind::kMasked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", "application/ogg"},
    {Kind::kMasked, "MThd\x00\x00\x00\x06"sv,
     "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "audio/midi"},
    {Kind::kMasked,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {Kind::kMasked, "RIFF\x00\x00\x00\x00WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

// Tried only once the early table and IsMp4 have both failed. Bit numbers run on from the early
// table, so moving an entry between the tables changes its precedence.
constexpr Signature kLateSignatures[] = {
    {Kind::kExact, "\x1A\x45\xDF\xA3", {}, "video/webm"},

    // Fonts: 34 bytes of anything, then "LP".
    {Kind::kMasked,
     "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
     "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {Kind::kExact, "\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {Kind::kExact, "OTTO", {}, "font/otf"},
    {Kind::kExact, "ttcf", {}, "font/collection"},
    {Kind::kExact, "wOFF", {}, "font/woff"},
    {Kind::kExact, "wOF2", {}, "font/woff2"},

    // Archives.
    {Kind::kExact, "\x1F\x8B\x08", {}, "application/x-gzip"},
    {Kind::kExact, "PK\x03\x04", {}, "application/zip"},
    // RAR as RAR Labs defines its signatures (v1.5 to v4.0, then v5+).
    {Kind::kExact, "Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {Kind::kExact,
     "Rar!\x1A\x07\x01\x00"sv,
     {},
     "application/x-rar-compressed"},

    {Kind::kExact, "\x00\x61\x73\x6D"sv, {}, "application/wasm"},
};

// Matches indexes the mask by pattern position, so a shorter mask would be read past its end.
// Checked at compile time, this also catches an sv suffix left off only one of the two.
constexpr bool MasksFit(const auto& table) {
  for (const Signature& sig : table) {
    if ((sig.kind == Kind::kMasked || sig.kind == Kind::kMaskedSkipWs) &&
        sig.mask.size() != sig.pattern.size()) {
      return false;
    }
  }
  return true;
}
static_assert(MasksFit(kSignatures) && MasksFit(kLateSignatures));

// Takes the body from its first byte, whatever the kind; first_non_ws must not exceed its size, as
// remove_prefix requires.
bool Matches(const Signature& sig, std::string_view data, size_t first_non_ws) {
  // The first byte was tested through kCandidates.
  switch (sig.kind) {
    case Kind::kExact:
      return data.starts_with(sig.pattern);
    case Kind::kMaskedSkipWs:
      data.remove_prefix(first_non_ws);
      [[fallthrough]];
    case Kind::kMasked:
      if (data.size() < sig.pattern.size()) return false;
      for (size_t i = 0; i < sig.pattern.size(); ++i) {
        // Only the body byte is masked, so a pattern byte must be zero wherever its mask is zero.
        // That is how the four bytes after "RIFF" may hold anything.
        if ((static_cast<unsigned char>(data[i]) &
             static_cast<unsigned char>(sig.mask[i])) !=
            static_cast<unsigned char>(sig.pattern[i])) {
          return false;
        }
      }
      return true;
    case Kind::kHtml: {
      data.remove_prefix(first_non_ws);
      // The extra byte is the terminator, so a body ending right after the name does not match.
      // "<b>" matches "<B", while "<body>" fails there on the 'o' and goes on to match "<BODY".
      if (data.size() < sig.pattern.size() + 1) return false;
      for (size_t i = 0; i < sig.pattern.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(data[i]);
        const char p = sig.pattern[i];
        // Clearing bit 0x20 turns 'a' (0x61) into 'A' (0x41). Other pattern bytes are compared
        // untouched, since the same step would turn '<' (0x3C) into 0x1C.
        if (p >= 'A' && p <= 'Z') b &= 0xDF;  // letters match either case
        if (b != static_cast<unsigned char>(p)) return false;
      }
      return IsTagTerminator(
          static_cast<unsigned char>(data[sig.pattern.size()]));
    }
  }
  return false;
}

// Needs at least four bytes. The casts to unsigned char stop a byte of 0x80 or more from being
// sign-extended where char is signed.
uint32_t BigEndian32(std::string_view b) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[3]));
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool IsMp4(std::string_view data) {
  // Twelve bytes hold the box size, "ftyp" and the major brand.
  if (data.size() < 12) return false;
  const uint32_t box_size = BigEndian32(data);
  // The whole box must lie within the sniffed prefix. A multiple of four keeps each brand read
  // below inside the box.
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // A box of 24 bytes has its brands read at 8, 16 and 20. A size of 8 or less runs no round and
  // gives false.
  for (size_t st = 8; st < box_size; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    // Three letters are compared, so "mp41" and "mp42" both count.
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

constexpr std::size_t kEarly = std::size(kSignatures);
constexpr std::size_t kAll = kEarly + std::size(kLateSignatures);
// Each signature owns one bit of a 64-bit set.
static_assert(kAll <= 64);

constexpr const Signature& SignatureAt(std::size_t i) {
  return i < kEarly ? kSignatures[i] : kLateSignatures[i - kEarly];
}

// For each byte, the signatures (bit i: SignatureAt(i)) that a body may match
// when that byte comes first (at_start), or first after the leading
// whitespace (after_ws, for the signatures that skip it): most bodies are
// then tried against no signature at all.
struct Candidates {
  std::array<std::uint64_t, 256> at_start{};
  std::array<std::uint64_t, 256> after_ws{};
};

// Must let through every first byte that Matches would accept: a signature whose bit is missing
// for a byte is never tried on such a body.
constexpr Candidates MakeCandidates() {
  Candidates c;
  for (std::size_t i = 0; i < kAll; ++i) {
    const Signature& sig = SignatureAt(i);
    const bool skips_ws =
        sig.kind == Kind::kHtml || sig.kind == Kind::kMaskedSkipWs;
    // A zero first mask byte makes the signature a candidate for all 256 bytes, as with the font
    // entry that starts with 34 free bytes. kMaskedSkipWs is filtered on its full first byte, so
    // its mask should start with 0xFF.
    const auto mask = static_cast<unsigned char>(
        sig.kind == Kind::kMasked ? sig.mask[0] : '\xFF');
    for (unsigned b = 0; b < 256; ++b) {
      // HTML tag names match in either case.
      const bool folds = sig.kind == Kind::kHtml && b >= 'a' && b <= 'z';
      if (((folds ? b & 0xDF : b) & mask) !=
          static_cast<unsigned char>(sig.pattern[0])) {
        continue;
      }
      (skips_ws ? c.after_ws : c.at_start)[b] |= std::uint64_t{1} << i;
    }
  }
  return c;
}
constexpr Candidates kCandidates = MakeCandidates();

// Entries from 0x20 up stay false, so 0x7F and the bytes of UTF-8 sequences count as text.
constexpr std::array<bool, 256> MakeBinaryTable() {
  std::array<bool, 256> table{};
  for (int b = 0; b < 0x20; ++b) {
    table[b] = b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || b >= 0x1C;
  }
  return table;
}
constexpr std::array<bool, 256> kBinaryBytes = MakeBinaryTable();

// Control bytes other than \t \n \f \r and ESC. Eight bytes at a time: the
// whole sniffed prefix of every body without a type passes here.
bool HasBinaryBytes(std::string_view data) {
  namespace lanes = text::lanes;
  std::size_t at = 0;
  for (; at + 8 <= data.size(); at += 8) {
    // Has to agree with kBinaryBytes, or the answer would depend on where a byte falls. 0x08 and
    // 0x0E are binary there, so the range must leave out both its ends.
    const std::uint64_t w = lanes::Load(data.data() + at, 8);
    const std::uint64_t allowed =
        (lanes::Between(w, 0x08, 0x0E) & ~lanes::Equal(w, 0x0B)) |
        lanes::Equal(w, 0x1B);
    if ((lanes::Below(w, 0x20) & ~allowed) != 0) return true;
  }
  // The last size % 8 bytes: a body of 20 takes two words, then bytes 16 to 19 here.
  for (; at < data.size(); ++at) {
    if (kBinaryBytes[static_cast<unsigned char>(data[at])]) return true;
  }
  return false;
}

// The first signature among `candidates` in [from, to) that `data` matches.
const Signature* FirstMatch(std::uint64_t candidates, std::size_t from,
                            std::size_t to, std::string_view data,
                            std::size_t first_non_ws) {
  // Keeps bits from to to-1. Shifting a 64-bit value by 64 is undefined, hence the separate case
  // for a full table.
  candidates &= (to == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1) &
                ~((std::uint64_t{1} << from) - 1);
  // Each round clears the lowest set bit (0b1100 becomes 0b1000), so signatures are tried in
  // ascending index, which is table order.
  for (; candidates != 0; candidates &= candidates - 1) {
    const Signature& sig = SignatureAt(std::countr_zero(candidates));
    if (Matches(sig, data, first_non_ws)) return &sig;
  }
  return nullptr;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t first_non_ws = 0;
  while (first_non_ws < data.size() &&
         IsWhitespace(static_cast<unsigned char>(data[first_non_ws]))) {
    ++first_non_ws;
  }
  std::uint64_t candidates = 0;
  // An empty body has no first byte to look up; it matches nothing and ends as plain text.
  if (!data.empty()) {
    candidates |= kCandidates.at_start[static_cast<unsigned char>(data[0])];
  }
  // False when the body is all whitespace, which also ends as plain text.
  if (first_non_ws < data.size()) {
    // A signature has its bit in only one of the two tables, so merging the sets loses nothing.
    candidates |=
        kCandidates.after_ws[static_cast<unsigned char>(data[first_non_ws])];
  }
  if (const Signature* sig =
          FirstMatch(candidates, 0, kEarly, data, first_non_ws)) {
    return sig->type;
  }
  if (IsMp4(data)) return "video/mp4";
  if (const Signature* sig =
          FirstMatch(candidates, kEarly, kAll, data, first_non_ws)) {
    return sig->type;
  }
  if (!HasBinaryBytes(data.substr(first_non_ws))) return kText;
  return "application/octet-stream";
}

}  // namespace tolvaren::platform::http
