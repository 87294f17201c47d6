// SPDX-License-Identifier: Apache-2.0
// From a request target as read to the path, query and parameters the router sees.
#include "agent/http/request_target.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/http/router.h"
#include "common/hex.h"
#include "gtest/gtest.h"

namespace agent::http {

using common::HexValue;
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

Params InOrder(const std::multimap<std::string, std::string>& params) {
  return Params(params.begin(), params.end());
}

TEST(HexValueTest, DigitsOfBothCasesAndNothingElse) {
  const std::pair<char, int> cases[] = {
      {'0', 0},  {'7', 7},   {'9', 9},  {'a', 10}, {'c', 12}, {'f', 15},    {'A', 10},
      {'F', 15}, {'g', -1},  {'G', -1}, {'/', -1}, {':', -1}, {'@', -1},    {'`', -1},
      {' ', -1}, {'\0', -1}, {'%', -1}, {'x', -1}, {'-', -1}, {'\xff', -1},
  };
  for (const auto& [c, value] : cases) EXPECT_EQ(HexValue(c), value) << static_cast<int>(c);
}

TEST(PercentDecodeTest, EscapesAndBlanks) {
  struct Case {
    const char* in;
    bool query;
    const char* out;
  };
  const Case cases[] = {
      {"", false, ""},           {"/plain/path", false, "/plain/path"},
      {"%41%62", false, "Ab"},   {"%2f%2F", false, "//"},
      {"%0d%0a", false, "\r\n"}, {"a+b", false, "a+b"},  // "+" is a blank only in query text
      {"a+b", true, "a b"},      {"%2B", true, "+"},
      {"%20", false, " "},       {"%", false, "%"},  // a "%" without two hex digits stays
      {"%4", false, "%4"},       {"x%4", false, "x%4"},
      {"%zz", false, "%zz"},     {"%4g", false, "%4g"},
      {"100%", false, "100%"},   {"%%41", false, "%A"},
      {"%41%", false, "A%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentDecode(c.in, c.query), c.out) << c.in << (c.query ? " (query)" : "");
  }
}

TEST(ParseQueryTest, PairsDecodedInOrder) {
  struct Case {
    const char* query;
    Params params;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1", {{"a", "1"}}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"b=2&a=1", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"flag", {{"flag", ""}}},
      {"a=&=b", {{"", "b"}, {"a", ""}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"k%20x=v+w", {{"k x", "v w"}}},
      {"q=%26%3D", {{"q", "&="}}},
  };
  for (const Case& c : cases) {
    std::multimap<std::string, std::string> params;
    ParseQuery(c.query, &params);
    EXPECT_EQ(InOrder(params), c.params) << c.query;
  }
}

TEST(ReadTargetTest, PathQueryAndParametersOfEachForm) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
    Params params;
  };
  const Case cases[] = {
      {"/", "/", "", {}},
      {"/api/config", "/api/config", "", {}},
      {"/a?q=1", "/a", "q=1", {{"q", "1"}}},
      {"/a?", "/a", "", {}},
      {"/a%20b/c+d", "/a b/c+d", "", {}},
      {"/%3Fnot?x=%3F", "/?not", "x=%3F", {{"x", "?"}}},
      {"/a?b?c", "/a", "b?c", {{"b?c", ""}}},
      {"http://host:1988", "/", "", {}},
      {"http://host:1988/api?type=cpu", "/api", "type=cpu", {{"type", "cpu"}}},
      {"HTTPS://host?x=1", "/", "x=1", {{"x", "1"}}},
      {"http://[::1]:1988/p%41", "/pA", "", {}},
      {"*", "*", "", {}},
  };
  for (const Case& c : cases) {
    Request req;
    ReadTarget(c.target, &req);
    EXPECT_EQ(req.path, c.path) << c.target;
    EXPECT_EQ(req.query, c.query) << c.target;
    EXPECT_EQ(InOrder(req.params), c.params) << c.target;
  }
}

}  // namespace
}  // namespace agent::http
