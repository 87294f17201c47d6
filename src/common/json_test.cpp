// SPDX-License-Identifier: Apache-2.0
#include "common/json.h"

#include <cmath>
#include <limits>

#include "common/json_read.h"
#include "gtest/gtest.h"

namespace common::json {
namespace {

// Pins the exact text that the JSON code produces for doubles and for nested values. The number
// cases sit on both sides of the switch to exponent form (1e-6 against 1e-7, 1e20 against 1e21),
// and the writer case checks a whole document built through chained calls.
TEST(JsonNumberTest, GoForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-9, "1.5e-9"},
      {2.5e-10, "2.5e-10"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {9.223372036854776e18, "9223372036854776000"},
      {-1.8446744073709552e19, "-18446744073709552000"},
      {9007199254740993.0, "9007199254740992"},
      {9.999999999999999e20, "999999999999999900000"},
      {0.000123, "0.000123"},
      {1234.5e-3, "1.2345"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendDouble(&out, c.v);
    // Comparing text also tells -0 from 0, which compare equal as doubles.
    EXPECT_EQ(out, c.want) << c.v;
  }
}

TEST(JsonWriterTest, NestingAndCommas) {
  Writer w;
  w.BeginObject();
  // The empty object comes last in the array to show that nesting adds exactly one comma before
  // it.
  w.Key("a").BeginArray().Int(1).String("x").Null().BeginObject().EndObject().EndArray();
  w.Key("b").Bool(true);
  w.Key("c").BeginObject().Key("d").Uint(7).EndObject();
  w.Key("e").Raw("[1]");
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"a":[1,"x",null,{}],"b":true,"c":{"d":7},"e":[1]})");
}

// Texts are escaped as Go's encoding/json escapes them, so that peers reading either see the same
// bytes: quotes, backslashes and control characters, the HTML characters, U+2028 and U+2029, and
// every byte that is not part of valid UTF-8 as U+FFFD.
TEST(JsonWriterTest, TextsAreEscapedAsGoEscapesThem) {
  struct Case {
    std::string in;
    std::string want;  // without the quotes
  };
  const Case cases[] = {
      {"plain text 123", "plain text 123"},
      {"a\"b\\c/d", "a\\\"b\\\\c/d"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x7f", "\x7f"},  // DEL is left as it is
      {"<a href=x&y>", "\\u003ca href=x\\u0026y\\u003e"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\\u2028|\\u2029"},
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
      {"a\xffz", "a\\ufffdz"},
      {"\xc3", "\\ufffd"},                                   // cut short
      {"\xe4\xb8", "\\ufffd\\ufffd"},                        // cut short
      {"\xc0\xaf", "\\ufffd\\ufffd"},                        // overlong "/"
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    Writer w;
    w.String(c.in);
    EXPECT_EQ(w.Take(), "\"" + c.want + "\"") << c.want;
  }
  // Keys are texts too.
  Writer w;
  w.BeginObject().Key("<k>").Int(1).EndObject();
  EXPECT_EQ(w.Take(), R"({"\u003ck\u003e":1})");
}

TEST(SyntaxErrorAtTest, LineAndColumnOfTheFirstFault) {
  struct Case {
    std::string text;
    int line;  // 0: well formed
    int column;
  };
  const Case cases[] = {
      {R"({"a": [1, 2.5e-3, -0, "x\u00e9\n"], "b": {"c": null, "d": true}})", 0, 0},
      {" \r\n 7 ", 0, 0},
      {"{\n  \"a\": 1,\n  \"b\": 2,\n}", 4, 1},  // a comma before the brace
      {"{\n  \"a\": 1\n  \"b\": 2\n}", 3, 3},    // a missing comma
      {"{\"a\": 01}", 1, 8},                     // no leading zeros
      {"{\"a\": .5}", 1, 7},
      {"{\"a\": 1.}", 1, 9},
      {"{\"a\": tru}", 1, 10},
      {"{\"a\": \"x\\q\"}", 1, 10},  // an unknown escape
      {"{\"a\": \"x\tb\"}", 1, 9},   // a raw control character in a string
      {"{'a': 1}", 1, 2},
      {"{\"a\": 1} {}", 1, 10},  // text after the value
      {"{\"a\": [1, 2", 1, 12},  // ends too soon
      {"", 1, 1},
      {"\"abc", 1, 5},
  };
  for (const Case& c : cases) {
    std::optional<TextPosition> at = SyntaxErrorAt(c.text);
    if (c.line == 0) {
      EXPECT_FALSE(at.has_value()) << c.text << " at " << at->line << ":" << at->column;
      continue;
    }
    ASSERT_TRUE(at.has_value()) << c.text;
    EXPECT_EQ(at->line, c.line) << c.text;
    EXPECT_EQ(at->column, c.column) << c.text;
  }
  // Nesting is bounded: a deep text is reported where it goes too deep, not read by recursion.
  const std::string deep(100000, '[');
  std::optional<TextPosition> at = SyntaxErrorAt(deep, 1024);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->column, 1025);
  EXPECT_FALSE(SyntaxErrorAt(std::string(3, '[') + std::string(3, ']'), 3).has_value());
}

TEST(ClosestNameTest, SlipsOfTheKeyboardOnly) {
  constexpr std::string_view kNames[] = {"addr",     "ns",      "gray", "enabled",
                                         "interval", "timeout", "token"};
  struct Case {
    std::string_view key;
    std::string_view want;
  };
  const Case cases[] = {
      {"tokn", "token"},
      {"Tokne", "token"},
      {"intervall", "interval"},
      {"ENABLE", "enabled"},
      {"adr", "addr"},
      {"timout", "timeout"},
      {"zz", ""},
      {"password", ""},
      {std::string_view("xyzzyxyzzy"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ClosestName(c.key, kNames), c.want) << c.key;
  EXPECT_EQ(ClosestName(std::string(100, 't'), kNames), "");
}

}  // namespace
}  // namespace common::json
