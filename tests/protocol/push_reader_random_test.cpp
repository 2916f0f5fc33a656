/*
 * Feeds ReadResponse damaged and random input and checks that it either fails or returns a
 * response that holds together. Mutate changes well-formed seeds a few steps at a time, so that
 * many inputs get past the status line; CheckParsed then tests the rules a parsed response must
 * keep. Both tests use fixed generator seeds, so a failure comes back on the next run.
 */
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <random>
#include <string>
#include <string_view>

#include "protocol/push_reader.h"

namespace tolvaren::protocol {
namespace {

constexpr std::array<std::string_view, 6> kSeeds = {
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\nId: "
    "a\r\n\r\n"
    "# HELP x\nx 1\n",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: T\r\n\r\n"
    "4;e=1\r\nabcd\r\n3\r\nxyz\r\n0\r\nT: v\r\n\r\n",
    "HTTP/1.0 503 Service Unavailable\r\nPragma: no-cache\r\nX-Long: a\r\n "
    "b\r\n\r\ndown\n",
    "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
    "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
    "HTTP/1.1 200 OK\nContent-Length: 2\nContent-Length: 2\n\nhi",
};

// Pieces that steer mutations towards the parser's decisions.
constexpr std::array<std::string_view, 16> kTokens = {
    "\r\n",
    "\n",
    " ",
    "\t",
    ":",
    ";",
    "0\r\n",
    "ffffffff",
    "chunked",
    "HTTP/1.1",
    "\r\n ",
    "Content-Length: ",
    "204 ",
    "Transfer-Encoding: chunked\r\n",
    "99999999999999999999",
    std::string_view("\0", 1),
};

std::string Mutate(std::string s, std::mt19937_64& rng) {
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    // The position may equal size(), the end, which insert, erase and substr all accept; anything
    // beyond would make them throw.
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:  // flip a byte
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 1:  // insert a token
        s.insert(at, kTokens[rng() % kTokens.size()]);
        break;
      case 2:  // cut the tail
        s.resize(at);
        break;
      case 3:  // delete a run
        s.erase(at, rng() % 8);
        break;
      case 4: {  // duplicate a run
        const std::string run = s.substr(at, rng() % 32);
        s.insert(at, run);
        break;
      }
      default:  // random bytes
        for (int n = static_cast<int>(rng() % 4); n > 0; --n) {
          // begin() is taken anew each round because an insert may move the storage.
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(at),
                   static_cast<char>(rng()));
        }
    }
  }
  return s;
}

// Whatever comes in, a success must describe its body truthfully, and no field
// may carry a byte that would break the relayed reply.
void CheckParsed(std::string_view input, const http::Response& r) {
  ASSERT_LE(r.Body().size(), input.size());
  ASSERT_FALSE(r.headers.Has("Transfer-Encoding"));
  for (const auto& [name, value] : r.headers) {
    ASSERT_FALSE(name.empty());
    // Bytes from 0x80 on fail here too: they are negative where char is signed and above 0x7f
    // where it is not.
    for (char c : name) ASSERT_TRUE(c > ' ' && c < 0x7f && c != ':') << name;
    // The cast lets bytes from 0x80 on through, which values may hold.
    for (char c : value)
      ASSERT_TRUE(c == '\t' || static_cast<unsigned char>(c) >= 0x20) << value;
  }
  // A code such as 099 gives 0 here, not 1, so it may have a body.
  const bool body_allowed =
      r.status_code / 100 != 1 && r.status_code != 204 && r.status_code != 304;
  if (r.chunked) {
    ASSERT_FALSE(r.headers.Has("Content-Length"));
  }
  if (!body_allowed) {
    ASSERT_TRUE(r.Body().empty());
  }
  // Not checked for replies without a body: a 304 keeps its Content-Length as sent, which need not
  // match the empty body.
  if (body_allowed && r.headers.Has("Content-Length")) {
    const std::string_view cl = r.headers.Get("Content-Length");
    ASSERT_EQ(r.headers.GetAll("Content-Length").size(), 1u);
    uint64_t n = 0;
    ASSERT_EQ(std::from_chars(cl.data(), cl.data() + cl.size(), n).ec,
              std::errc());
    ASSERT_EQ(n, r.Body().size());
  }
}

TEST(ReadResponseFuzz, MutatedMessagesNeverBreakTheParser) {
  std::mt19937_64 rng(20240611);
  int parsed = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string input = Mutate(std::string(kSeeds[i % kSeeds.size()]), rng);
    // Every seventh input goes through two rounds, so up to eight steps.
    if (i % 7 == 0) input = Mutate(std::move(input), rng);
    auto r = ReadResponse(input);
    if (r.ok()) {
      ++parsed;
      CheckParsed(input, *r);
      // An ASSERT in CheckParsed only leaves that function, so this check is what stops the loop
      // and prints the input.
      if (HasFatalFailure()) {
        ADD_FAILURE() << "input: " << testing::PrintToString(input);
        return;
      }
    } else {
      ASSERT_FALSE(r.error().message.empty());
    }
  }
  // Mutations that leave a message whole must still parse.
  EXPECT_GT(parsed, 1000);
}

TEST(ReadResponseFuzz, RandomBytesNeverBreakTheParser) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 5000; ++i) {
    std::string input(rng() % 256, '\0');
    for (char& c : input) c = static_cast<char>(rng());
    auto r = ReadResponse(input);
    if (r.ok()) CheckParsed(input, *r);
  }
}

}  // namespace
}  // namespace tolvaren::protocol
