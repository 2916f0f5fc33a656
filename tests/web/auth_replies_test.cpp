#include "web/auth_replies.h"

#include <gtest/gtest.h>

namespace tolvaren {
namespace {

TEST(AuthRepliesTest, ChallengeForms) {
  const struct {
    RequestForm form;
    std::string_view realm;
    std::string_view credentials;
    int status;
    std::string_view field, value, body;
  } cases[] = {
      {RequestForm::kProxy, kRealm, "Proxy-Authorization", 407,
       "Proxy-Authenticate", R"(Basic realm="tolvaren", charset="UTF-8")",
       "Proxy Authentication Required"},
      {RequestForm::kPath, kRealm, "Authorization", 401, "WWW-Authenticate",
       R"(Basic realm="tolvaren", charset="UTF-8")", "Unauthorized"},
      {RequestForm::kPath, "a \"b\" \\c\r\n", "Authorization", 401,
       "WWW-Authenticate", R"(Basic realm="a \"b\" \\c", charset="UTF-8")",
       "Unauthorized"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CredentialsField(c.form), c.credentials);
    const AuthChallenge got = ChallengeFor(c.form, c.realm);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.field, c.field);
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.body, c.body);
  }
}

TEST(AuthRepliesTest, ForbiddenTextQuotesTheFqdn) {
  EXPECT_EQ(ForbiddenFqdnText("victim.example.org"),
            "the client certificate does not name \"victim.example.org\"");
  EXPECT_EQ(ForbiddenFqdnText("a\nb"),
            "the client certificate does not name \"a\\nb\"");
}

}  // namespace
}  // namespace tolvaren
