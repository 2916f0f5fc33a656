/*
 * Runs HTTP response texts through ReadResponse and, for the table cases, also through
 * ReadStreamed in pieces of several sizes, so that a result cannot depend on where the input is
 * cut. One parameterized test takes the messages that must fail and compares the exact error text;
 * the other takes those that must parse and compares status, fields, body and framing. The tables
 * group their cases by the part of the message they stress. Separate tests at the end cover the
 * protocol version, the work spent on many fields and the limit on line length.
 */
#include "protocol/push_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/testing/streamed_push.h"

namespace tolvaren::protocol {
namespace {

using namespace std::string_literals;
using tolvaren::testing::ReadStreamed;
using tolvaren::testing::Streamed;

// The header set as "Name: value" lines, in the set's order.
std::vector<std::string> Fields(const http::HeaderSet& headers) {
  // A repeated name gives one line for each of its values, so the tests can see duplicates and
  // their order as well as the content.
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers)
    lines.push_back(name + ": " + value);
  return lines;
}

// Pieces of one byte, of a few, and the whole message at once.
constexpr std::size_t kPieces[] = {1, 2, 7, std::string_view::npos};

// `name` becomes the last part of the test's name, so it must be unique within its table and hold
// only letters, digits and underscores. `error` is compared as a whole, so a case must spell out
// the full text, including quotes and escapes.
struct ErrorCase {
  const char* name;
  std::string message;
  std::string error;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ErrorCase. Without it, a failure would print the parameter as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// An empty fixture that ties the test below to its parameter type; each table instantiated under
// this name runs the same test body.
class ReadResponseErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReadResponseErrors, FailsWithExactText) {
  auto r = ReadResponse(GetParam().message);
  // The assertion must end the test when the message parses, since there is then no error to read.
  // What was parsed goes into the failure output.
  ASSERT_FALSE(r.ok()) << "parsed status " << r->status_code << ", body "
                       << r->Body();
  EXPECT_EQ(r.error().message, GetParam().error);
  // Pieces of one byte also separate the CR from the LF of each line end, so the streaming reader
  // has to carry its state across every boundary. The `npos` piece gives it the message in one go.
  for (std::size_t piece : kPieces) {
    const Streamed streamed = ReadStreamed(GetParam().message, piece);
    // This has to be an assertion, because the next line dereferences the optional error.
    ASSERT_TRUE(streamed.error) << "piece " << piece;
    EXPECT_EQ(*streamed.error, GetParam().error) << "piece " << piece;
  }
}

// The checks run in a fixed order: first a space in the line, then the code, then the version.
// "SPDY 2000 OK" is wrong in both of the latter and must be reported for its code. A last line
// without a line feed is still judged: "garbage" is malformed, while "HTTP/1.1 200 OK" passes and
// then misses the header block. The quoted text is escaped, so a tab in the input is expected as a
// backslash and a "t". Major version 1000001 is refused; 1000000 is accepted in a later table.
INSTANTIATE_TEST_SUITE_P(
    StatusLine, ReadResponseErrors,
    ::testing::Values(
        ErrorCase{"Empty", "", "unexpected EOF"},
        ErrorCase{"StatusLineOnly", "HTTP/1.1 200 OK\r\n", "unexpected EOF"},
        ErrorCase{"StatusLineWithoutLineFeed", "HTTP/1.1 200 OK",
                  "unexpected EOF"},
        ErrorCase{"NoSpace", "HTTP/1.1\r\n\r\n",
                  R"(malformed HTTP response "HTTP/1.1")"},
        ErrorCase{"NoSpaceNoLineFeed", "garbage",
                  R"(malformed HTTP response "garbage")"},
        ErrorCase{"EmptyLine", "\r\n\r\n", R"(malformed HTTP response "")"},
        ErrorCase{"TabsAreNoSpaces", "HTTP/1.1\t200\tOK\r\n\r\n",
                  R"(malformed HTTP response "HTTP/1.1\t200\tOK")"},
        ErrorCase{"OddBytesAreEscaped", "\x01\xff\"\\\x7f\r\n"s,
                  R"(malformed HTTP response "\x01\xff\"\\\x7f")"},
        ErrorCase{"FourDigitCode", "HTTP/1.1 2000 OK\r\n\r\n",
                  R"(malformed HTTP status code "2000")"},
        ErrorCase{"TwoDigitCode", "HTTP/1.1 20 OK\r\n\r\n",
                  R"(malformed HTTP status code "20")"},
        ErrorCase{"LeadingSpacesSkipped", "HTTP/1.1   20 OK\r\n\r\n",
                  R"(malformed HTTP status code "20")"},
        ErrorCase{"NoCode", "HTTP/1.1 \r\n\r\n",
                  R"(malformed HTTP status code "")"},
        ErrorCase{"PlusSign", "HTTP/1.1 +12 OK\r\n\r\n",
                  R"(malformed HTTP status code "+12")"},
        ErrorCase{"MinusSign", "HTTP/1.1 -12 OK\r\n\r\n",
                  R"(malformed HTTP status code "-12")"},
        ErrorCase{"NotDigits", "HTTP/1.1 2x0 OK\r\n\r\n",
                  R"(malformed HTTP status code "2x0")"},
        ErrorCase{"CodeCheckedBeforeVersion", "SPDY 2000 OK\r\n\r\n",
                  R"(malformed HTTP status code "2000")"},
        ErrorCase{"NotHttp", "HTTX/1.1 200 OK\r\n\r\n",
                  R"(malformed HTTP version "HTTX/1.1")"},
        ErrorCase{"LowerCaseHttp", "http/1.1 200 OK\r\n\r\n",
                  R"(malformed HTTP version "http/1.1")"},
        ErrorCase{"NoMinor", "HTTP/1 200 OK\r\n\r\n",
                  R"(malformed HTTP version "HTTP/1")"},
        ErrorCase{"EmptyMinor", "HTTP/1. 200 OK\r\n\r\n",
                  R"(malformed HTTP version "HTTP/1.")"},
        ErrorCase{"SignedMajor", "HTTP/+1.1 200 OK\r\n\r\n",
                  R"(malformed HTTP version "HTTP/+1.1")"},
        ErrorCase{"MajorTooLarge", "HTTP/1000001.0 200 OK\r\n\r\n",
                  R"(malformed HTTP version "HTTP/1000001.0")"},
        ErrorCase{"TwoDots", "HTTP/1.1.1 200 OK\r\n\r\n",
                  R"(malformed HTTP version "HTTP/1.1.1")"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike the status line errors, these repeat the offending line without quotes or escapes, so a
// bare CR or a NUL shows up as itself. The NUL case needs the `s` suffix on both strings, since a
// plain literal converted to std::string would end at the NUL. A first line that starts with a
// space has no field to continue and gets its own message; of the two spaces before "A", one
// belongs to the message and one to the line.
INSTANTIATE_TEST_SUITE_P(
    HeaderBlock, ReadResponseErrors,
    ::testing::Values(
        ErrorCase{"EndsBeforeEmptyLine", "HTTP/1.1 200 OK\r\nA: b\r\n",
                  "unexpected EOF"},
        ErrorCase{"LastLineWithoutLineFeed", "HTTP/1.1 200 OK\r\nA: b",
                  "unexpected EOF"},
        ErrorCase{"NoColon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n",
                  "malformed MIME header line: NoColon"},
        ErrorCase{"EmptyName", "HTTP/1.1 200 OK\r\n: v\r\n\r\n",
                  "malformed MIME header line: : v"},
        ErrorCase{"BadNameByte", "HTTP/1.1 200 OK\r\nA\"b: v\r\n\r\n",
                  "malformed MIME header line: A\"b: v"},
        ErrorCase{"BareCarriageReturnInValue",
                  "HTTP/1.1 200 OK\r\nA: x\ry\r\n\r\n",
                  "malformed MIME header line: A: x\ry"},
        ErrorCase{"NulInValue", "HTTP/1.1 200 OK\r\nA: x\0y\r\n\r\n"s,
                  "malformed MIME header line: A: x\0y"s},
        ErrorCase{"FoldedFirstLine", "HTTP/1.1 200 OK\r\n A: b\r\n\r\n",
                  "malformed MIME header initial line:  A: b"}),
    [](const auto& info) { return std::string(info.param.name); });

// 9223372036854775807 is the largest signed 64-bit value: it is taken as a length and fails
// because the body is too short, while one more is refused as a number. A length must be digits
// alone, so a sign, a list and an empty value fail too, even where a body follows. Repeated
// Transfer-Encoding fields are reported joined by a comma, which is why two lines of "chunked"
// read as "chunked, chunked".
INSTANTIATE_TEST_SUITE_P(
    Framing, ReadResponseErrors,
    ::testing::Values(
        ErrorCase{"ContentLengthBeyondInput",
                  "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                  "unexpected EOF"},
        ErrorCase{
            "ContentLengthMaxBeyondInput",
            "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\nabc",
            "unexpected EOF"},
        ErrorCase{
            "ContentLengthOverflows",
            "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
            R"(bad Content-Length "9223372036854775808")"},
        ErrorCase{"ContentLengthNotNumber",
                  "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n",
                  R"(bad Content-Length "12a")"},
        ErrorCase{"ContentLengthSigned",
                  "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\nx",
                  R"(bad Content-Length "+1")"},
        ErrorCase{"ContentLengthEmpty",
                  "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\nx",
                  R"(bad Content-Length "")"},
        ErrorCase{"ContentLengthList",
                  "HTTP/1.1 200 OK\r\nContent-Length: 1, 1\r\n\r\nx",
                  R"(bad Content-Length "1, 1")"},
        ErrorCase{"ContentLengthConflict",
                  "HTTP/1.1 200 OK\r\nContent-Length: 1\r\ncontent-length: "
                  "2\r\n\r\nxy",
                  R"(bad Content-Length: conflicting values "1" and "2")"},
        ErrorCase{"UnknownTransferCoding",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nx",
                  R"(unsupported transfer encoding: "gzip")"},
        ErrorCase{"ChunkedAfterAnotherCoding",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, "
                  "chunked\r\n\r\n0\r\n\r\n",
                  R"(unsupported transfer encoding: "gzip, chunked")"},
        ErrorCase{"ChunkedTwice",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
                  "chunked\r\nTransfer-Encoding: "
                  "chunked\r\n\r\n0\r\n\r\n",
                  R"(unsupported transfer encoding: "chunked, chunked")"}),
    [](const auto& info) { return std::string(info.param.name); });

// This is a plain pointer, so each entry that extends it needs the `s` suffix on the other
// operand; two literals cannot be added.
constexpr const char* kChunkedHead =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// A size may have up to 16 hex digits, so "ffffffffffffffff" is accepted, but 17 digits are
// refused even when their value is 1. The huge sizes must end in a missing-input error: reserving
// that much memory up front would fail before the end of input is noticed. After "2" and the bytes
// "ab" the reader expects CRLF and meets "c". The zero chunk does not finish the message by
// itself; the empty line after the trailers is needed as well.
INSTANTIATE_TEST_SUITE_P(
    ChunkedBody, ReadResponseErrors,
    ::testing::Values(
        ErrorCase{"NoChunks", kChunkedHead, "unexpected EOF"},
        ErrorCase{"SizeLineWithoutLineFeed", kChunkedHead + "5"s,
                  "unexpected EOF"},
        ErrorCase{"DataCut", kChunkedHead + "5\r\nab"s, "unexpected EOF"},
        ErrorCase{"NoCrlfAfterData", kChunkedHead + "5\r\nabcde"s,
                  "unexpected EOF"},
        ErrorCase{"HalfCrlfAfterData", kChunkedHead + "5\r\nabcde\r"s,
                  "unexpected EOF"},
        ErrorCase{"NoLastChunk", kChunkedHead + "5\r\nabcde\r\n"s,
                  "unexpected EOF"},
        ErrorCase{"NoEndAfterLastChunk", kChunkedHead + "5\r\nabcde\r\n0\r\n"s,
                  "unexpected EOF"},
        ErrorCase{"TrailerCut", kChunkedHead + "0\r\nExpires: x\r\n"s,
                  "unexpected EOF"},
        ErrorCase{"HugeSizeDoesNotAllocate",
                  kChunkedHead + "8000000000000000\r\nab"s, "unexpected EOF"},
        ErrorCase{"MaxSizeDoesNotAllocate",
                  kChunkedHead + "ffffffffffffffff\r\nab"s, "unexpected EOF"},
        ErrorCase{
            "SizeTooLong",
            kChunkedHead + "00000000000000001\r\na\r\n0\r\n\r\n"s,
            R"(malformed chunked encoding: chunk size too large "00000000000000001")"},
        ErrorCase{"SizeNotHex", kChunkedHead + "zz\r\n"s,
                  R"(malformed chunked encoding: invalid chunk size "zz")"},
        ErrorCase{"SizeSigned", kChunkedHead + "-1\r\n"s,
                  R"(malformed chunked encoding: invalid chunk size "-1")"},
        ErrorCase{"SizeLeadingSpace", kChunkedHead + " 1\r\nx\r\n0\r\n\r\n"s,
                  R"(malformed chunked encoding: invalid chunk size " 1")"},
        ErrorCase{"SizeEmpty", kChunkedHead + "\r\n"s,
                  "malformed chunked encoding: empty chunk size"},
        ErrorCase{
            "DataLongerThanSize", kChunkedHead + "2\r\nabc\r\n0\r\n\r\n"s,
            "malformed chunked encoding: chunk data not followed by CRLF"},
        ErrorCase{"MalformedTrailer",
                  kChunkedHead + "0\r\nNot a field\r\n\r\n"s,
                  "malformed MIME header line: Not a field"},
        // Named before the missing end, also when the trailers come in
        // pieces.
        ErrorCase{"MalformedTrailerThenCut",
                  kChunkedHead + "0\r\nBad\x04: v\r\nmore"s,
                  "malformed MIME header line: Bad\x04: v"}),
    [](const auto& info) { return std::string(info.param.name); });

// `fields` lists the lines in the header set's order, sorted by name, and not in the order of the
// message. `reason` is the text after the code, without the code itself. `chunked` tells whether
// the body was read in chunks, so it stays false where a Transfer-Encoding was present but not
// applied.
struct OkCase {
  const char* name;
  std::string message;
  int status_code;
  std::string reason;
  std::vector<std::string> fields;
  std::string body;
  bool chunked = false;
};

void PrintTo(const OkCase& c, std::ostream* os) { *os << c.name; }

// Carries the cases that must parse. It is kept apart from the error fixture because a test body
// can take just one parameter type.
class ReadResponseParses : public ::testing::TestWithParam<OkCase> {};

TEST_P(ReadResponseParses, StatusFieldsAndBody) {
  const OkCase& c = GetParam();
  // Both forms: reading a view, and taking the message's storage.
  for (bool take : {false, true}) {
    // The casts select the overload. `c.message` is copied for the taking form, so the case is
    // still whole for the streamed runs below; the view form reads `c.message` itself, which
    // outlives `r`.
    auto r = take ? ReadResponse(std::string(c.message))
                  : ReadResponse(std::string_view(c.message));
    // The streamed operands are evaluated only when the assertion fails, so reading the error here
    // does no harm on success. The same holds for the dereferenced error in the loop below.
    ASSERT_TRUE(r.ok()) << r.error().message << " take=" << take;
    EXPECT_EQ(r->status_code, c.status_code) << take;
    EXPECT_EQ(r->status, c.reason) << take;
    EXPECT_EQ(Fields(r->headers), c.fields) << take;
    EXPECT_EQ(r->Body(), c.body) << take;
    EXPECT_EQ(r->chunked, c.chunked) << take;
  }
  // The streaming reader is held to the same expected values as the whole-message reader, so a
  // change in one that is not made in the other shows up here.
  for (std::size_t piece : kPieces) {
    const Streamed streamed = ReadStreamed(c.message, piece);
    ASSERT_FALSE(streamed.error) << *streamed.error << " piece " << piece;
    EXPECT_EQ(streamed.status_code, c.status_code) << piece;
    EXPECT_EQ(streamed.reason, c.reason) << piece;
    EXPECT_EQ(streamed.fields, c.fields) << piece;
    EXPECT_EQ(streamed.body, c.body) << piece;
    EXPECT_EQ(streamed.chunked, c.chunked) << piece;
  }
}

// What ends the body is decided in order: a 1xx, 204 or 304 status means no body, then chunked
// framing wins over Content-Length, then the length counts, and failing all these the body runs to
// the end of input. A 304 must therefore parse even with the length "junk". Chunked framing
// removes Transfer-Encoding, Content-Length and Trailer from the fields, and the trailers are
// dropped: sizes "5" and "A" give 5 + 10 = 15 body bytes. HTTP/1.0 leaves the chunk bytes in the
// body but still loses the Transfer-Encoding field.
INSTANTIATE_TEST_SUITE_P(
    Framing, ReadResponseParses,
    ::testing::Values(
        OkCase{"ContentLengthKeptAndExtraBytesIgnored",
               "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
               "5\r\n\r\nhelloEXTRA",
               200,
               "OK",
               {"Content-Length: 5", "Content-Type: text/plain"},
               "hello"},
        OkCase{"LongBodyCutFromItsMessage",
               "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" +
                   std::string(40, 'b') + "EXTRA BYTES",
               200,
               "OK",
               {"Content-Length: 40"},
               std::string(40, 'b')},
        OkCase{"LongBodyUpToTheEnd",
               "HTTP/1.0 200 OK\r\n\r\n" + std::string(40, 'c'),
               200,
               "OK",
               {},
               std::string(40, 'c')},
        OkCase{"EqualContentLengthsFoldIntoOne",
               "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length:  "
               "3\r\n\r\nabc",
               200,
               "OK",
               {"Content-Length: 3"},
               "abc"},
        OkCase{"ZeroContentLength",
               "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nignored",
               200,
               "OK",
               {"Content-Length: 0"},
               ""},
        OkCase{"ChunkedWithExtensionsAndTrailersBeatsContentLength",
               "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
               "chunked\r\nContent-Length: 3\r\n"
               "Trailer: Expires\r\nX-A: b\r\n\r\n"
               "5;name=\"v;x\"\r\nhello\r\nA ; ext\r\n0123456789\r\n"
               "0;last\r\nExpires: never\r\nX-Trailer: t\r\n\r\nAFTER",
               200,
               "OK",
               {"X-A: b"},
               "hello0123456789",
               true},
        OkCase{"ChunkedCaseInsensitiveWithHexCaseAndBareLineFeeds",
               "HTTP/1.1 200 OK\nTransfer-Encoding:  Chunked "
               "\n\nA\n0123456789\nb\r\n"
               "abcdefghijk\r\n0\n\n",
               200,
               "OK",
               {},
               "0123456789abcdefghijk",
               true},
        OkCase{"ToEndOfInput",
               "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall\r\nof "
               "it\r\n",
               200,
               "OK",
               {"Content-Type: text/plain"},
               "all\r\nof it\r\n"},
        OkCase{
            "ToEndOfEmptyInput", "HTTP/1.1 200 OK\r\n\r\n", 200, "OK", {}, ""},
        OkCase{"Http10IgnoresTransferEncoding",
               "HTTP/1.0 200 OK\r\nTransfer-Encoding: "
               "chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
               200,
               "OK",
               {},
               "1\r\nx\r\n0\r\n\r\n"},
        OkCase{"NoContentHasNoBody",
               "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello",
               204,
               "No Content",
               {"Content-Length: 5"},
               ""},
        OkCase{"NotModifiedHasNoBodyWhateverItsLength",
               "HTTP/1.1 304 Not Modified\r\nContent-Length: junk\r\n\r\nhello",
               304,
               "Not Modified",
               {"Content-Length: junk"},
               ""},
        OkCase{"InformationalHasNoBody",
               "HTTP/1.1 101 Switching Protocols\r\n\r\nhello",
               101,
               "Switching Protocols",
               {},
               ""},
        OkCase{"NoContentDropsChunkedFraming",
               "HTTP/1.1 204 No Content\r\nTransfer-Encoding: "
               "chunked\r\nContent-Length: "
               "1\r\n\r\nzz",
               204,
               "No Content",
               {},
               "",
               false},
        OkCase{"CodeBelowHundredHasABody",
               "HTTP/1.1 099 Odd\r\n\r\nx",
               99,
               "Odd",
               {},
               "x"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Fields, ReadResponseParses,
    ::testing::Values(
        OkCase{"PragmaNoCacheAddsCacheControl",
               "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nPragma: x\r\n\r\n",
               200,
               "OK",
               {"Cache-Control: no-cache", "Pragma: no-cache", "Pragma: x"},
               ""},
        OkCase{"PragmaLeavesCacheControlAlone",
               "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nCache-Control: "
               "max-age=5\r\n\r\n",
               200,
               "OK",
               {"Cache-Control: max-age=5", "Pragma: no-cache"},
               ""},
        OkCase{"PragmaMustBeExact",
               "HTTP/1.1 200 OK\r\nPragma: No-Cache\r\n\r\n",
               200,
               "OK",
               {"Pragma: No-Cache"},
               ""},
        OkCase{"PragmaOnlyFirstValueCounts",
               "HTTP/1.1 200 OK\r\nPragma: x\r\nPragma: no-cache\r\n\r\n",
               200,
               "OK",
               {"Pragma: x", "Pragma: no-cache"},
               ""},
        OkCase{"NamesAreCanonical",
               "HTTP/1.1 200 OK\r\nID: one\r\nid: two\r\n"
               "x-prometheus-scrape-timeout-seconds: 5\r\ncONTENT-tYPE: "
               "text/plain\r\n\r\n",
               200,
               "OK",
               {"Content-Type: text/plain", "Id: one", "Id: two",
                "X-Prometheus-Scrape-Timeout-Seconds: 5"},
               ""},
        OkCase{"ValuesTrimmedAndFoldedLinesJoined",
               "HTTP/1.1 200 OK\r\nX-Long:  a  \r\n   b\r\n\tc "
               "\r\nX-Tab:\tv\t\r\nX-Empty:\r\n\r\n",
               200,
               "OK",
               {"X-Empty: ", "X-Long: a b c", "X-Tab: v"},
               ""},
        OkCase{"NameWithSpaceIsLeftOut",
               "HTTP/1.1 200 OK\r\nBad Name: x\r\nGood: y\r\n\r\n",
               200,
               "OK",
               {"Good: y"},
               ""},
        OkCase{"ObsTextKept",
               "HTTP/1.1 200 OK\r\nX-U: caf\xc3\xa9\r\n\r\n",
               200,
               "OK",
               {"X-U: caf\xc3\xa9"},
               ""},
        OkCase{"NoReasonPhrase", "HTTP/1.1 503\r\n\r\n", 503, "", {}, ""},
        OkCase{"ReasonWithSpaces",
               "HTTP/1.1 503 Service  Unavailable \r\n\r\n",
               503,
               "Service  Unavailable ",
               {},
               ""},
        OkCase{"LargeVersion",
               "HTTP/1000000.0 200 OK\r\n\r\n",
               200,
               "OK",
               {},
               ""}),
    [](const auto& info) { return std::string(info.param.name); });

// `proto` keeps the version as it was written, while the two numbers are parsed from it. A major
// version of 2 is accepted in this textual form, and 1.0 must be told apart from 1.1 because it
// changes the framing.
TEST(ReadResponse, RecordsTheProtocolVersion) {
  auto r = ReadResponse(std::string_view("HTTP/2.0 200 OK\r\n\r\n"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->proto, "HTTP/2.0");
  EXPECT_EQ(r->proto_major, 2);
  EXPECT_EQ(r->proto_minor, 0);

  r = ReadResponse(std::string_view("HTTP/1.0 200 OK\r\n\r\n"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->proto_major, 1);
  EXPECT_EQ(r->proto_minor, 0);
}

// A push may carry a million fields, in any order: reading it must stay
// n log n (adding field by field into the sorted set took minutes).
TEST(ReadResponse, ManyFieldsStayNLogN) {
  // `log_n` has to match `n`: 2 to the power of 17 is 131072. Change both together, or the bounds
  // below lose their meaning.
  constexpr std::uint64_t n = 1 << 17;
  constexpr std::uint64_t log_n = 17;
  std::string message = "HTTP/1.1 200 OK\r\n";
  // Counting down means that, among names of equal length, each sorts before the one added ahead
  // of it. Inserting such names one at a time at their sorted place would shift the earlier ones
  // again and again.
  for (std::uint64_t i = n; i > 0; --i) {
    message += "X-" + std::to_string(i) + ": v\r\n";
  }
  message += "Content-Length: 2\r\n\r\nok";
  // The work is judged by the difference between two readings, so whatever the thread counted
  // earlier has no effect. Keep the message building outside this pair.
  const http::HeaderSetWork before = http::HeaderSetWorkOnThisThread();
  auto r = ReadResponse(message);
  const http::HeaderSetWork after = http::HeaderSetWorkOnThisThread();
  ASSERT_TRUE(r) << r.error().message;
  // The extra one is the Content-Length field.
  EXPECT_EQ(r->headers.size(), n + 1);
  EXPECT_EQ(r->Body(), "ok");
  // Counted operations are bounded instead of elapsed time, so the result does not hang on the
  // speed of the machine. The limits come to 8912896 moves and 17825792 comparisons, while
  // shifting half the set for each field would take about 8.6 billion moves. The constant factors
  // leave room for a different sorting method.
  EXPECT_LE(after.moves - before.moves, 4 * n * log_n);
  EXPECT_LE(after.comparisons - before.comparisons, 8 * n * log_n);
}

TEST(ReadResponse, RefusesLinesOverOneMiB) {
  // One byte over 1048576, so any line holding this text is too long whatever its name and
  // separators add.
  const std::string endless((1 << 20) + 1, 'a');
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each kind of line has its own case: status line, field, folded field, chunk size line and
  // trailer. The folded parts are cut by 9 bytes to 1048568, so each physical line stays under the
  // limit and just the joined field exceeds it. The chunk extension counts towards its line
  // although its content is otherwise ignored.
  const std::string cases[] = {
      "HTTP/1.1 200 " + endless + "\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX-Big: " + endless + "\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX-Folded: a\r\n " + endless.substr(9) + "\r\n " +
          endless.substr(9) + "\r\n\r\n",
      chunked + "1;" + endless + "\r\na\r\n0\r\n\r\n",
      chunked + "1\r\na\r\n0\r\nX-T: " + endless + "\r\n\r\n",
  };
  for (const std::string& message : cases) {
    auto r = ReadResponse(message);
    // The output shows the first 60 bytes, enough to tell most of the cases apart without printing
    // over a megabyte.
    ASSERT_FALSE(r) << message.substr(0, 60);
    EXPECT_EQ(r.error().message, "line too long: over 1 MiB")
        << message.substr(0, 60);
  }
}

}  // namespace
}  // namespace tolvaren::protocol
