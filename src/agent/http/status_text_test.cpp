// SPDX-License-Identifier: Apache-2.0
// The reason phrases of status lines, as clients and operators read them.
#include "agent/http/status_text.h"

#include <string>

#include "gtest/gtest.h"

namespace agent::http {
namespace {

TEST(StatusTextTest, EveryStatusTheListenerWrites) {
  struct Case {
    int status;
    const char* text;
  };
  const Case cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {307, "Temporary Redirect"},
      {400, "Bad Request"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {503, "Service Unavailable"},
      {505, "HTTP Version Not Supported"},
  };
  for (const Case& c : cases) EXPECT_EQ(std::string(StatusText(c.status)), c.text) << c.status;
}

TEST(StatusTextTest, OtherStatusesHaveNoPhrase) {
  for (int status : {-1, 0, 101, 201, 204, 299, 304, 401, 402, 418, 429, 502, 504, 599, 600}) {
    EXPECT_EQ(std::string(StatusText(status)), "") << status;
  }
}

}  // namespace
}  // namespace agent::http
