// SPDX-License-Identifier: Apache-2.0
#include "common/json.h"

#include <cmath>
#include <limits>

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

}  // namespace
}  // namespace common::json
