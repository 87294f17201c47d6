// SPDX-License-Identifier: Apache-2.0
#include "agent/record/metric_value.h"

#include <cmath>
#include <limits>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::record {
namespace {

// Exercises a metric record's whole life: construction, encoding to JSON and decoding back. The
// construction tests cover rounding and tag joining, the encoding test compares complete output
// strings, and the decoding tests cover loose key case and strict types. The round trip joins both
// halves and encodes the decoded record again to catch what == misses. The tests share no state;
// the decoding ones reuse a single parser for successive documents.
TEST(NewMetricValueTest, RoundsTheExactDoubleToOneDecimal) {
  struct Case {
    double in;
    double want;
  } cases[] = {
      {2.25, 2.2},  // exact tie: to the even digit
      {2.35, 2.4},  // the double lies just above 2.35
      {0.15, 0.1},  // the double lies just below 0.15
      {0.25, 0.2},    {0.35, 0.3}, {12.96, 13.0}, {-1.25, -1.2}, {123456789.0, 123456789.0},
      {1e300, 1e300}, {0.04, 0.0},
  };
  for (const Case& c : cases) {
    // Exact comparison works here because the rounded value is read back from short text such as
    // "2.2", which gives the same double as the literal.
    EXPECT_EQ(NewMetricValue("m", c.in, "gauge").Value, c.want) << c.in;
  }
  // The value is rounded through the text "-0.0", so the sign survives. Since -0.0 == 0.0, the
  // sign bit needs its own check.
  double neg = NewMetricValue("m", -0.04, "gauge").Value;
  EXPECT_EQ(neg, 0.0);
  EXPECT_TRUE(std::signbit(neg));
  EXPECT_TRUE(std::isnan(RoundOneDecimal(std::nan(""))));
  EXPECT_EQ(RoundOneDecimal(-INFINITY), -INFINITY);
}

TEST(NewMetricValueTest, TagsAndFields) {
  std::vector<std::string> one = {"device=sda"};
  std::vector<std::string> two = {"a=1", "b=2"};
  EXPECT_EQ(NewMetricValue("m", 1, "gauge", one).Tags, "device=sda");
  EXPECT_EQ(NewMetricValue("m", 1, "gauge", two).Tags, "a=1,b=2");
  // A braced list selects the initializer_list overload, while the vectors above go through the
  // span overload.
  MetricValue m = NewMetricValue("sys.host.cpu.usage", 3, "gauge", {"cpu=cpu0"});
  EXPECT_EQ(m.Metric, "sys.host.cpu.usage");
  EXPECT_EQ(m.MetricType, "gauge");
  EXPECT_EQ(m.Tags, "cpu=cpu0");
  EXPECT_EQ(m.Endpoint, "");
  EXPECT_EQ(m.Timestamp, 0);
  EXPECT_EQ(m.Frequency, 0);
  EXPECT_EQ(NewMetricValue("m", 1, "gauge").Tags, "");
}

TEST(MetricJsonTest, Encode) {
  MetricValue full{
      "sys.host.net.in.bytes", "10.0.0.1", "iface=eth0", 12.5, 1765700000, "gauge", 60};
  MetricValue neg_zero;
  neg_zero.Value = -0.0;
  struct Case {
    MetricValue m;
    std::string want;
  } cases[] = {
      {full, R"({"Metric":"sys.host.net.in.bytes","Endpoint":"10.0.0.1","Tags":"iface=eth0",)"
             R"("Value":12.5,"Timestamp":1765700000,"MetricType":"gauge","Frequency":60})"},
      {MetricValue{}, "{}"},
      {MetricValue{.Metric = "sys.host.kernel.log"}, R"({"Metric":"sys.host.kernel.log"})"},
      {MetricValue{.Frequency = 10}, R"({"Frequency":10})"},
      {neg_zero, R"({"Value":-0})"},
      {MetricValue{.Value = 1e-7}, R"({"Value":1e-7})"},
      {MetricValue{.Value = 1e21}, R"({"Value":1e+21})"},
      {MetricValue{.Value = 1e20}, R"({"Value":100000000000000000000})"},
      {MetricValue{.Value = 0.000001}, R"({"Value":0.000001})"},
      {MetricValue{.Value = -2.5e-10}, R"({"Value":-2.5e-10})"},
      {MetricValue{.Value = 0.1}, R"({"Value":0.1})"},
      {MetricValue{.Tags = "a<b>&c"}, R"({"Tags":"a\u003cb\u003e\u0026c"})"},
      {MetricValue{.Tags = "q\"\\\n\r\t\x01\x1f\x7f"}, R"({"Tags":"q\"\\\n\r\t\u0001\u001f)"
                                                       "\x7f\"}"},
      {MetricValue{.Tags = "\xe2\x80\xa8|\xe2\x80\xa9|\xc3\xa9|\xe4\xb8\xad"},
       "{\"Tags\":\"\\u2028|\\u2029|\xc3\xa9|\xe4\xb8\xad\"}"},
      {MetricValue{.Tags = "a\xff"
                           "b\xe2\x82"
                           "c\xed\xa0\x80"},  // stray, cut short, surrogate
       R"({"Tags":"a\ufffdb\ufffd\ufffdc\ufffd\ufffd\ufffd"})"},
  };
  // Whole strings are compared, which pins field order, omitted zero fields, escaping and the
  // switch of number style: 1e20 is plain digits but 1e21 has an exponent, and 0.000001 is plain
  // but 1e-7 is not.
  for (const Case& c : cases) EXPECT_EQ(ToJson(c.m), c.want);

  // Starting from non-empty text shows that a refused record leaves earlier output as it was,
  // without even an opening brace.
  std::string out = "x";
  EXPECT_FALSE(AppendJson(&out, MetricValue{.Value = std::numeric_limits<double>::infinity()}));
  EXPECT_EQ(out, "x");
}

TEST(MetricJsonTest, DecodeIsCaseInsensitiveAndStrict) {
  simdjson::dom::parser parser;
  MetricValue m;
  ASSERT_TRUE(ParseMetricValue(parser, R"({"metric":"sys.host.kernel.log","value":1.5})", &m).ok());
  EXPECT_EQ(m, (MetricValue{.Metric = "sys.host.kernel.log", .Value = 1.5}));

  ASSERT_TRUE(ParseMetricValue(parser,
                               R"({"ENDPOINT":"h","tags":"a=1","Value":3,"TIMESTAMP":5,)"
                               R"("metrictype":"gauge","frequency":60,"extra":[1,{}]})",
                               &m)
                  .ok());
  // `m` still held the metric name of the previous parse. The empty Metric expected here proves
  // that decoding resets the record first.
  EXPECT_EQ(m, (MetricValue{"", "h", "a=1", 3, 5, "gauge", 60}));

  // In turn: a fraction for an integer field, text for a number, a number for text, an array at
  // top level, an exponent for an integer field, and an unclosed object.
  for (const char* bad : {R"({"Timestamp":1.5})", R"({"Value":"1"})", R"({"Metric":1})", R"([1])",
                          R"({"Frequency":1e3})", "{"}) {
    EXPECT_FALSE(ParseMetricValue(parser, bad, &m).ok()) << bad;
  }
}

TEST(MetricJsonTest, RoundTrip) {
  simdjson::dom::parser parser;
  // Values from 1e19 to 1e21 are written as plain digits beyond the 64-bit integer range; they
  // must read back all the same (a spool line that cannot be read is a lost record).
  for (double v : {0.1, -0.0, 1e-7, 1e21, 123.4, -99.9, 5e-324, 1.7976931348623157e308, 1.3e20,
                   -9.3e18, 1.8446744073709552e19, 9.99e20, -5e20, 1e19}) {
    MetricValue m{"sys.host.mem.used", "127.0.0.2", "k=v,x=<y>", v, 1, "gauge", 10};
    MetricValue back;
    // Some of these values need the second, widened parse. -9.3e18 has only 19 digits, yet lies
    // below the smallest signed 64-bit integer, which is why widening starts at 19 digits.
    ASSERT_TRUE(ParseMetricValue(parser, ToJson(m), &back).ok()) << ToJson(m);
    EXPECT_EQ(back, m);
    // == takes -0 for 0: the sign and the bytes written again must match too.
    EXPECT_EQ(std::signbit(back.Value), std::signbit(v)) << v;
    EXPECT_EQ(ToJson(back), ToJson(m));
  }
  // "-0" in other places: a fraction or exponent after it, inside a text, as an integer field.
  struct Case {
    const char* json;
    double value;
    bool negative;
  } zeros[] = {{R"({"Value":-0})", 0, true},        {R"({"Value": -0 ,"Tags":"a=-0"})", 0, true},
               {R"({"Value":-0.0})", 0, true},      {R"({"Value":-0e3})", 0, true},
               {R"({"Value":-0.25})", -0.25, true}, {R"({"Value":0,"Tags":"-0"})", 0, false}};
  for (const Case& c : zeros) {
    MetricValue z;
    ASSERT_TRUE(ParseMetricValue(parser, c.json, &z).ok()) << c.json;
    EXPECT_EQ(z.Value, c.value) << c.json;
    // The last case has "-0" only inside a text. The scan runs but changes no literal, so the
    // original JSON is parsed and Value keeps its positive sign.
    EXPECT_EQ(std::signbit(z.Value), c.negative) << c.json;
  }
  MetricValue t;
  // Both forms in one document: the literal becomes -0.0 in the parsed copy while the quoted "-0"
  // is copied unchanged.
  ASSERT_TRUE(ParseMetricValue(parser, R"({"Value":-0,"Tags":"x=-0"})", &t).ok());
  EXPECT_EQ(t.Tags, "x=-0");
  // An integer field given as -0 is still an integer (0), not refused as a fraction.
  ASSERT_TRUE(ParseMetricValue(parser, R"({"Timestamp":-0})", &t).ok());
  EXPECT_EQ(t.Timestamp, 0);
  // Digits inside texts are left alone, and an integer field beyond its range is still refused.
  MetricValue m;
  ASSERT_TRUE(
      ParseMetricValue(parser,
                       R"({"Tags":"n=123456789012345678901234","Value":130000000000000000000})", &m)
          .ok());
  EXPECT_EQ(m.Tags, "n=123456789012345678901234");
  EXPECT_EQ(m.Value, 1.3e20);
  // Widening turns this literal into a double, so the text parses; the refusal then comes from
  // reading Timestamp as an integer.
  EXPECT_FALSE(ParseMetricValue(parser, R"({"Timestamp":130000000000000000000})", &m).ok());
}

}  // namespace
}  // namespace agent::record
