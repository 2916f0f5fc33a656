#include "web/password_checker.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>

namespace tolvaren {
namespace {

// A bcrypt hash of `password` at the lowest cost, with `prefix` ("$2b$").
std::string Hash(const std::string& password, const char* prefix = "$2b$") {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, 4, nullptr, 0, setting, sizeof setting),
            nullptr);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting, data.get());
  EXPECT_NE(out, nullptr);
  return out ? out : "";
}

TEST(PasswordCheckerTest, BcryptVariants) {
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    const std::string hash = Hash("s3cret", prefix);
    ASSERT_EQ(hash.substr(0, 4), prefix);
    EXPECT_TRUE(BcryptMatches("s3cret", hash)) << prefix;
    EXPECT_FALSE(BcryptMatches("s3creT", hash)) << prefix;
    EXPECT_FALSE(BcryptMatches("", hash)) << prefix;
  }
  EXPECT_FALSE(BcryptMatches("s3cret", "$2b$04$short"));
  EXPECT_FALSE(BcryptMatches("s3cret", ""));
}

TEST(PasswordCheckerTest, OnlySuccessesAreRemembered) {
  PasswordChecker checker({{"prom", Hash("s3cret")}, {"ops", Hash("other")}});
  EXPECT_FALSE(checker.CheckCached("prom", "s3cret"));

  EXPECT_FALSE(checker.Check("prom", "wrong"));
  EXPECT_FALSE(checker.CheckCached("prom", "wrong"));

  EXPECT_TRUE(checker.Check("prom", "s3cret"));
  EXPECT_TRUE(checker.CheckCached("prom", "s3cret"));
  // Remembered per user, for that password only.
  EXPECT_FALSE(checker.CheckCached("prom", "s3cre"));
  EXPECT_FALSE(checker.CheckCached("prom", "s3crett"));
  EXPECT_FALSE(checker.CheckCached("ops", "s3cret"));
  EXPECT_FALSE(checker.Check("ops", "s3cret"));

  // A wrong try after a success leaves the success in place.
  EXPECT_FALSE(checker.Check("prom", "wrong"));
  EXPECT_TRUE(checker.CheckCached("prom", "s3cret"));
}

TEST(PasswordCheckerTest, RefusesUnknownUsersAndNulBytes) {
  PasswordChecker checker({{"prom", Hash("ab")}});
  EXPECT_FALSE(checker.Check("nobody", "ab"));
  EXPECT_FALSE(checker.CheckCached("nobody", "ab"));
  EXPECT_FALSE(checker.Check("Prom", "ab"));  // user names are exact
  // bcrypt would read only up to the NUL, and take this for "ab".
  EXPECT_FALSE(checker.Check("prom", std::string("ab\0cd", 5)));
  EXPECT_FALSE(checker.CheckCached("prom", std::string("ab\0cd", 5)));

  PasswordChecker empty({});
  EXPECT_FALSE(empty.Check("prom", "ab"));
}

}  // namespace
}  // namespace tolvaren
