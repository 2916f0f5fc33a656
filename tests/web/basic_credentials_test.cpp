#include "web/basic_credentials.h"

#include <gtest/gtest.h>

namespace tolvaren {
namespace {

TEST(BasicCredentialsTest, Accepted) {
  const struct {
    std::string value, user, password;
  } cases[] = {
      {"Basic cHJvbTpzM2NyZXQ=", "prom", "s3cret"},
      {"basic cHJvbTpzM2NyZXQ=", "prom", "s3cret"},
      {"BASIC \t cHJvbTpzM2NyZXQ= ", "prom", "s3cret"},
      {" Basic cHJvbTpzM2NyZXQ=", "prom", "s3cret"},
      {"Basic YTpiOmM=", "a", "b:c"},  // split at the first colon
      {"Basic dXNlcjo=", "user", ""},
      {"Basic OnB3", "", "pw"},
      {"Basic dTpwYQ==", "u", "pa"},  // two padding characters
      {"Basic dTpwYWI=", "u", "pab"},
      {"Basic dTpwAHc=", "u",
       std::string("p\0w", 3)},  // NUL kept, for the checker
  };
  for (const auto& c : cases) {
    auto got = ParseBasicCredentials(c.value);
    ASSERT_TRUE(got.has_value()) << c.value;
    EXPECT_EQ(got->user, c.user) << c.value;
    EXPECT_EQ(got->password, c.password) << c.value;
  }
}

TEST(BasicCredentialsTest, Refused) {
  for (std::string_view value : {
           "",
           "Basic",
           "Basic ",
           "BasiccHJvbTpzM2NyZXQ=",
           "Bearer cHJvbTpzM2NyZXQ=",
           "Digest username=\"prom\"",
           "Basic dXNlcg==",           // no colon
           "Basic cHJvbTpzM2NyZXQ",    // padding missing
           "Basic cHJvbTpzM2NyZXQ==",  // too much padding
           "Basic dTpwYQ=",            // not whole quanta
           "Basic dTp=wYQ=",           // padding inside
           "Basic dTpw===",            // three padding characters
           "Basic dTp w",              // blank inside
           "Basic dTp-_w==",           // URL alphabet
           "Basic cHJvbTpzM2NyZXQ= x",
       }) {
    EXPECT_FALSE(ParseBasicCredentials(value).has_value()) << value;
  }
}

}  // namespace
}  // namespace tolvaren
