// SPDX-License-Identifier: Apache-2.0
#include "agent/toolkits/sys/pattern.h"

#include "agent/config/config.h"
#include "gtest/gtest.h"

namespace agent::toolkits::sys {
namespace {

// The list compiled the way a configuration load compiles it.
config::BlackWhiteList Compiled(const std::vector<std::string>& white) {
  std::string json = R"({"collector":{"diskstats":{"deviceName":{"whitelist":[)";
  for (size_t i = 0; i < white.size(); ++i) {
    json += (i ? ",\"" : "\"") + white[i] + "\"";
  }
  json += R"(],"blacklist":[]}}}})";
  absl::StatusOr<config::GlobalConfig> cfg = config::ParseConfig(json);
  EXPECT_TRUE(cfg.ok()) << cfg.status();
  return *cfg->collector().DiskStats->DeviceName;
}

TEST(CheckRegexpListTest, WhiteAndBlackUseAgreeForCompiledAndTextPatterns) {
  struct Case {
    const char* text;
    std::vector<std::string> patterns;
    bool white;  // result with flag yes
  } cases[] = {
      {"sda", {}, false},                       // empty white list admits nothing
      {"sda", {"^sd"}, true},                   //
      {"xsda", {"^sd"}, false},                 // anchored by the pattern only
      {"nvme0n1", {"^sd", "nvme"}, true},       // any pattern, unanchored search
      {"/dev/loop3", {"loop[0-9]+$"}, true},    //
      {"vda1", {"^vd[a-z]+$"}, false},          //
      {"", {""}, true},                         // the empty pattern matches everything
      {"ext4", {"^ext[234]$", "^xfs$"}, true},  //
  };
  for (const Case& c : cases) {
    config::BlackWhiteList list = Compiled(c.patterns);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CheckRegexpList(c.text, list.white_re.get(), true), c.white);
    EXPECT_EQ(CheckRegexpList(c.text, c.patterns, true), c.white);
    // As a black list the answer is the opposite: excluded on a match, kept otherwise.
    EXPECT_EQ(CheckRegexpList(c.text, list.white_re.get(), false), !c.white);
    EXPECT_EQ(CheckRegexpList(c.text, c.patterns, false), !c.white);
  }
  // An absent list behaves as an empty one.
  EXPECT_FALSE(CheckRegexpList("sda", static_cast<const config::CompiledList*>(nullptr), true));
  EXPECT_TRUE(CheckRegexpList("sda", static_cast<const config::CompiledList*>(nullptr), false));
}

TEST(CheckRegexpListTest, PatternThatDoesNotCompileNeverMatches) {
  const std::vector<std::string> patterns = {"(sd", "^vd"};
  EXPECT_FALSE(CheckRegexpList("(sda", patterns, true));
  EXPECT_TRUE(CheckRegexpList("vda", patterns, true));
  EXPECT_TRUE(CheckRegexpList("(sda", patterns, false));
}

}  // namespace
}  // namespace agent::toolkits::sys
