// SPDX-License-Identifier: Apache-2.0
#include "agent/grpc/status.h"

#include "gtest/gtest.h"

namespace agent::rpc {
namespace {

// Pins down how status values, HTTP statuses, reset codes and messages are read, mostly with
// tables of an input and the result wanted. The cases sit on the edges of the parsers: the last
// valid number and the one after it, padding, signs, broken escapes and the cut at the limit. The
// tests call pure functions and share nothing, so their order does not matter.
TEST(StatusTest, GrpcStatusValues) {
  struct Case {
    const char* value;
    Code want;
  } cases[] = {{"0", Code::kOk},           {"4", Code::kDeadlineExceeded},
               {"14", Code::kUnavailable}, {"16", Code::kUnauthenticated},
               {"17", Code::kUnknown},     {"", Code::kUnknown},
               {"01", Code::kUnknown},     {"-1", Code::kUnknown},
               {"1a", Code::kUnknown},     {"100", Code::kUnknown},
               {" 1", Code::kUnknown}};
  // The streamed value names the failing row, as the rows share one line number.
  for (const Case& c : cases) EXPECT_EQ(CodeFromGrpcStatus(c.value), c.want) << c.value;
}

TEST(StatusTest, HttpStatusesWithoutGrpcStatus) {
  struct Case {
    int http;
    Code want;
  } cases[] = {{400, Code::kInternal},         {401, Code::kUnauthenticated},
               {403, Code::kPermissionDenied}, {404, Code::kUnimplemented},
               {429, Code::kUnavailable},      {502, Code::kUnavailable},
               {503, Code::kUnavailable},      {504, Code::kUnavailable},
               {200, Code::kUnknown},          {500, Code::kUnknown}};
  for (const Case& c : cases) EXPECT_EQ(CodeFromHttpStatus(c.http), c.want) << c.http;
}

TEST(StatusTest, StreamResets) {
  EXPECT_EQ(CodeFromResetStream(0x7), Code::kUnavailable);
  EXPECT_EQ(CodeFromResetStream(0x8), Code::kCancelled);
  EXPECT_EQ(CodeFromResetStream(0xb), Code::kResourceExhausted);
  EXPECT_EQ(CodeFromResetStream(0xc), Code::kPermissionDenied);
  // Codes without a case of their own, among them 0x0 (NO_ERROR) and 0x99, which HTTP/2 does not
  // define.
  for (uint32_t code : {0x0u, 0x1u, 0x2u, 0x3u, 0x6u, 0x9u, 0xau, 0x99u}) {
    EXPECT_EQ(CodeFromResetStream(code), Code::kInternal) << code;
  }
}

// The escapes of the second row decode to three bytes, a two-byte UTF-8 letter and a newline, so
// control characters come through unchanged.
TEST(StatusTest, MessagesArePercentDecodedAndBounded) {
  struct Case {
    const char* value;
    size_t limit;
    const char* want;
  } cases[] = {{"plain text", 100, "plain text"},
               {"%C3%BC%0A", 100, "\xC3\xBC\n"},
               {"100%25 sure", 100, "100% sure"},
               {"50% off %zz %4", 100, "50% off %zz %4"},  // broken escapes stay
               {"abcdef", 3, "abc..."},
               {"", 10, ""}};
  for (const Case& c : cases) EXPECT_EQ(DecodeGrpcMessage(c.value, c.limit), c.want) << c.value;
}

TEST(StatusTest, CodeNamesOfErrorTexts) {
  EXPECT_STREQ(CodeName(Code::kUnavailable), "Unavailable");
  EXPECT_STREQ(CodeName(Code::kDeadlineExceeded), "DeadlineExceeded");
  EXPECT_STREQ(CodeName(Code::kCancelled), "Canceled");
  // Code has a fixed underlying type, int, so casting a number without an enumerator is well
  // defined.
  EXPECT_STREQ(CodeName(static_cast<Code>(99)), "Unknown");
}

}  // namespace
}  // namespace agent::rpc
