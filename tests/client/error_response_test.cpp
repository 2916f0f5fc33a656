#include "client/error_response.h"

#include <gtest/gtest.h>

#include "protocol/fields.h"
#include "protocol/push_reader.h"

namespace tolvaren::client {
namespace {

TEST(ErrorResponse, IsPlainTextWithTheMessage) {
  auto r = ErrorResponse(502, "Error scraping \"u\": connect: refused");
  EXPECT_EQ(r.result_int(), 502u);
  EXPECT_EQ(r["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.body(), "Error scraping \"u\": connect: refused\n");
  // As the relay reads it when it is pushed.
  auto back = protocol::ReadResponse(protocol::FormatPushHead(r, "id1", "3") +
                                     r.body());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->status_code, 502);
  EXPECT_EQ(back->Body(), r.body());
  EXPECT_EQ(back->headers.Get(protocol::kScrapeTimeoutKey), "3");
}

}  // namespace
}  // namespace tolvaren::client
