// SPDX-License-Identifier: Apache-2.0
// The pieces of HTTP syntax the wire reader checks, each on its own text.
#include "agent/http/wire_syntax.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "gtest/gtest.h"

namespace agent::http {
namespace {

TEST(WireSyntaxTest, CharacterClasses) {
  struct Case {
    char c;
    bool control;
    bool value;
    bool token;
  };
  const Case cases[] = {
      {'a', false, true, true},     {'Z', false, true, true},     {'7', false, true, true},
      {'!', false, true, true},     {'~', false, true, true},     {'\t', true, true, false},
      {' ', false, true, false},    {'\0', true, false, false},   {'\r', true, false, false},
      {'\x7f', true, false, false}, {'"', false, true, false},    {'(', false, true, false},
      {':', false, true, false},    {'\x80', false, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(k.c)));
    EXPECT_EQ(IsControl(k.c), k.control);
    EXPECT_EQ(IsValueChar(k.c), k.value);
    EXPECT_EQ(IsTokenChar(k.c), k.token);
  }
}

TEST(WireSyntaxTest, Tokens) {
  const std::pair<const char*, bool> cases[] = {
      {"GET", true}, {"x-custom_1", true}, {"", false}, {"a b", false}, {"a:", false},
  };
  for (const auto& [text, token] : cases) EXPECT_EQ(IsToken(text), token) << text;
}

TEST(WireSyntaxTest, OptionalWhiteSpaceIsTrimmed) {
  const std::pair<const char*, const char*> cases[] = {
      {" \ta b\t ", "a b"}, {"   ", ""}, {"", ""}, {"x", "x"}, {"\v x", "\v x"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(TrimOws(text), trimmed) << text;
}

TEST(WireSyntaxTest, CaseIsIgnored) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"Chunked", "cHUNKED", true},
      {"", "", true},
      {"chunked", "chunke", false},
      {"close", "clase", false},
  };
  for (const auto& [a, b, equal] : cases) EXPECT_EQ(EqualsIgnoreCase(a, b), equal) << a << " " << b;
}

TEST(WireSyntaxTest, DecimalLengths) {
  struct Case {
    const char* text;
    bool valid;
    uint64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"007", true, 7},
      {"9999999999999999999", true, 9999999999999999999u},  // 19 digits
      {"10000000000000000000", false, 0},                   // 20 digits
      {"", false, 0},
      {"+1", false, 0},
      {"-1", false, 0},
      {"1 ", false, 0},
      {"1,2", false, 0},
      {"0x10", false, 0},
  };
  for (const Case& k : cases) {
    uint64_t got = 12345;
    EXPECT_EQ(ParseDecimal(k.text, &got), k.valid) << k.text;
    EXPECT_EQ(got, k.valid ? k.value : 12345u) << k.text;
  }
}

TEST(WireSyntaxTest, QuotedStrings) {
  const std::pair<std::string_view, size_t> cases[] = {
      {R"("")", 2},
      {R"("abc"rest)", 5},
      {R"("a\"b")", 6},
      {R"("a\\")", 5},
      {"\"a b\t\"", 6},
      {R"("open)", 0},
      {R"("\)", 0},
      {"abc", 0},
      {"", 0},
      {std::string_view("\"a\x01\"", 4), 0},
      {std::string_view("\"a\\\x01\"", 5), 0},
  };
  for (const auto& [text, length] : cases) EXPECT_EQ(QuotedStringLength(text), length) << text;
}

TEST(WireSyntaxTest, ChunkExtensions) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {";a", true},
      {";a=b", true},
      {";a=\"x y\"", true},
      {";a;b=c;d=\"\"", true},
      {"a", false},
      {";", false},
      {"; a", false},
      {";a =b", false},
      {";a=", false},
      {";a=\"open", false},
      {";a=b c", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(ValidChunkExtensions(text), valid) << text;
}

}  // namespace
}  // namespace agent::http
