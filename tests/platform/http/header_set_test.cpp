#include "platform/http/header_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::platform::http {
namespace {

// The set as "Name: value" lines, in iteration order.
std::vector<std::string> Lines(const HeaderSet& h) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : h) lines.push_back(name + ": " + value);
  return lines;
}

std::vector<std::string> All(const HeaderSet& h, std::string_view name) {
  const HeaderSet::Values values = h.GetAll(name);
  return {values.begin(), values.end()};
}

TEST(HeaderSetTest, CanonicalKeys) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"content-type", "Content-Type"},
      {"X-FOO-bar", "X-Foo-Bar"},
      {"id", "Id"},
      {"x--y", "X--Y"},
      {"-a", "-A"},
      {"", ""},
      // Not a field name: left as it is.
      {"bad name", "bad name"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(HeaderSet::CanonicalKey(in), want) << in;
  }
}

// Names are checked eight bytes at a time; this compares the result with the
// rule applied a byte at a time, on names of every length around the word
// boundaries, made of the bytes that matter (letters of both cases and next
// to the ranges' ends, hyphens, a space, a byte above 127).
TEST(HeaderSetTest, CanonicalKeysMatchTheRuleByteByByte) {
  const auto by_byte = [](std::string name) {
    for (unsigned char c : name) {
      if (c <= ' ' || c >= 0x7F ||
          std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) !=
              std::string_view::npos) {
        return name;
      }
    }
    bool upper = true;
    for (char& c : name) {
      c = upper
              ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      upper = c == '-';
    }
    return name;
  };
  const std::string_view alphabet = "aAzZ`-0@[{ \xC3";
  std::mt19937 random(17);
  for (int round = 0; round < 20000; ++round) {
    std::string name(random() % 26, 'x');
    // Mostly token bytes, so that most names reach the case check.
    for (char& c : name) {
      c = alphabet[random() % (random() % 8 == 0 ? alphabet.size() : 7)];
    }
    ASSERT_EQ(HeaderSet::CanonicalKey(name), by_byte(name)) << name;
    ASSERT_EQ(IsCanonicalName(name), by_byte(name) == name) << name;
  }
}

// Names written in the code (or kept in constants) are checked while
// compiling; the others (above: "x-B", "accept", "id") are canonicalised when
// they are used.
static_assert(
    FieldName("X-Prometheus-Scrape-Timeout-Seconds").known_canonical());
static_assert(!FieldName("x-B").known_canonical());
static_assert(FieldName("bad name").known_canonical());
static_assert(FieldName(std::string_view("Id")).known_canonical());

TEST(HeaderSetTest, ValuesKeepTheirOrderAndNamesSortInBytes) {
  HeaderSet h;
  h.Add("x-b", "1");
  h.Add("Accept", "text/plain");
  h.Add("X-B", "2");
  h.Add("x-a", "only");
  h.Add("x-b", "3");
  EXPECT_EQ(Lines(h),
            (std::vector<std::string>{"Accept: text/plain", "X-A: only",
                                      "X-B: 1", "X-B: 2", "X-B: 3"}));
  EXPECT_EQ(h.Get("x-B"), "1");
  EXPECT_EQ(All(h, "X-B"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(h.GetAll("X-B").back(), "3");
  EXPECT_EQ(h.GetAll("X-B").size(), 3u);
  EXPECT_TRUE(h.GetAll("X-C").empty());
  EXPECT_EQ(h.Get("X-C"), "");
  EXPECT_FALSE(h.Has("X"));  // no prefix match
  EXPECT_TRUE(h.Has("accept"));
}

TEST(HeaderSetTest, SetReplacesEveryValueAndDelRemovesThem) {
  HeaderSet h;
  h.Add("Id", "a");
  h.Add("Id", "b");
  h.Add("Zz", "z");
  h.Set("id", "c");
  EXPECT_EQ(Lines(h), (std::vector<std::string>{"Id: c", "Zz: z"}));
  h.Set("Aa", "new");
  EXPECT_EQ(Lines(h), (std::vector<std::string>{"Aa: new", "Id: c", "Zz: z"}));
  h.Del("ID");
  h.Del("Missing");
  EXPECT_EQ(Lines(h), (std::vector<std::string>{"Aa: new", "Zz: z"}));
  h.Del("aa");
  h.Del("zz");
  EXPECT_TRUE(h.empty());
}

TEST(HeaderSetTest, ReplaceTakesTheOtherSetsNamesWhole) {
  HeaderSet mine;
  mine.Add("A", "mine");
  mine.Add("B", "mine 1");
  mine.Add("B", "mine 2");
  mine.Add("D", "mine");
  HeaderSet theirs;
  theirs.Add("B", "theirs");
  theirs.Add("C", "theirs 1");
  theirs.Add("C", "theirs 2");
  theirs.Add("E", "theirs");
  mine.Replace(std::move(theirs));
  EXPECT_EQ(Lines(mine),
            (std::vector<std::string>{"A: mine", "B: theirs", "C: theirs 1",
                                      "C: theirs 2", "D: mine", "E: theirs"}));

  HeaderSet empty;
  HeaderSet source;
  source.Add("X", "1");
  empty.Replace(std::move(source));
  EXPECT_EQ(Lines(empty), (std::vector<std::string>{"X: 1"}));
}

TEST(HeaderSetTest, NamesThatAreNoTokensStayApart) {
  HeaderSet h;
  h.Add("bad name", "1");
  h.Add("Bad Name", "2");
  EXPECT_EQ(h.Get("bad name"), "1");
  EXPECT_EQ(h.Get("Bad Name"), "2");
  EXPECT_EQ(Lines(h), (std::vector<std::string>{"Bad Name: 2", "bad name: 1"}));
}

// A request head or a push may bring a million fields, in any order: building
// the set must stay n log n. Adding them one by one into the sorted set
// shifted every later field each time, which took seconds.
TEST(HeaderSetTest, BuildingAndLookingUpStayNLogN) {
  constexpr std::uint64_t n = 1 << 16;
  constexpr std::uint64_t log_n = 16;
  HeaderSet::Fields fields;
  for (std::uint64_t i = n; i > 0; --i) {
    // Descending names, and every other field under one name.
    fields.emplace_back(i % 2 ? "x-many" : "x-" + std::to_string(i),
                        std::to_string(i));
  }
  const HeaderSetWork before = HeaderSetWorkOnThisThread();
  HeaderSet h;
  h.Add("X-Many", "first");
  h.AddFields(std::move(fields));
  for (std::uint64_t i = 0; i < n; ++i) h.Get("X-Many");
  const HeaderSetWork after = HeaderSetWorkOnThisThread();
  EXPECT_LE(after.moves - before.moves, 4 * n * log_n);
  EXPECT_LE(after.comparisons - before.comparisons, 8 * n * log_n);

  ASSERT_EQ(h.size(), n + 1);
  const HeaderSet::Values many = h.GetAll("x-many");
  ASSERT_EQ(many.size(), n / 2 + 1);
  EXPECT_EQ(many.front(), "first");  // held values stay ahead
  EXPECT_EQ(*++many.begin(), std::to_string(n - 1));
  EXPECT_EQ(many.back(), "1");
  EXPECT_EQ(h.Get("X-2"), "2");
  EXPECT_TRUE(std::is_sorted(
      h.begin(), h.end(),
      [](const auto& a, const auto& b) { return a.name < b.name; }));
}

}  // namespace
}  // namespace tolvaren::platform::http
