// SPDX-License-Identifier: Apache-2.0
#include "common/strings.h"

#include <string_view>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace common {
namespace {

using ::testing::ElementsAreArray;

TEST(FieldsTest, SplitsAtRunsOfWhiteSpace) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> fields;
  };
  const Case kCases[] = {
      {"", {}},
      {" \t\r\n", {}},
      {"cpu", {"cpu"}},
      {"cpu0 1 2", {"cpu0", "1", "2"}},
      {"  lead\ttab  trail \n", {"lead", "tab", "trail"}},
      {"MemTotal:       16314788 kB", {"MemTotal:", "16314788", "kB"}},
      {"a\vb\fc", {"a", "b", "c"}},
  };
  // One vector for every case, as a parser keeps it from line to line: nothing of the longer
  // lines before is left.
  std::vector<std::string_view> reused = {"stale", "fields"};
  for (const Case& c : kCases) {
    EXPECT_THAT(Fields(c.text), ElementsAreArray(c.fields)) << c.text;
    FieldsInto(c.text, &reused);
    EXPECT_THAT(reused, ElementsAreArray(c.fields)) << c.text;
    EXPECT_EQ(FirstField(c.text), c.fields.empty() ? std::string_view() : c.fields[0]) << c.text;
  }
}

}  // namespace
}  // namespace common
