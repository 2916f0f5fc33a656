#include "platform/auth/basic_auth_users.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvaren::platform::auth {
namespace {

// A valid hash of "secret" at cost 4.
constexpr char kHash[] =
    "$2b$04$HhTwbGCB4F/isI982LJ0aeUj8qaWKasvMINoG9lbJXIS1xf1V9MrK";

TEST(BasicAuthUsersTest, BcryptHashForm) {
  EXPECT_TRUE(IsBcryptHash(kHash));
  std::string h = kHash;
  for (char variant : {'a', 'y'}) {
    h[2] = variant;
    EXPECT_TRUE(IsBcryptHash(h)) << h;
  }
  for (std::string bad :
       {std::string(kHash).substr(1), std::string(kHash) + "x",
        std::string("$2x$") + (kHash + 4), std::string("$2b$03$") + (kHash + 7),
        std::string("$2b$04$") + "!" + (kHash + 8)}) {
    EXPECT_FALSE(IsBcryptHash(bad)) << bad;
  }
}

}  // namespace
}  // namespace tolvaren::platform::auth
