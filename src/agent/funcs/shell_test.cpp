// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/shell.h"

#include "gtest/gtest.h"

namespace agent::funcs {
namespace {

TEST(GetCmdOutBytesTest, OutputAndErrors) {
  EXPECT_EQ(*getCmdOutBytes("echo a; echo b"), "a\nb\n");
  EXPECT_EQ(getCmdOutBytes("exit 2").status().message(),
            "[sys][getCmdOutBytes] exec cmd failed, error.");
  EXPECT_EQ(getCmdOutBytes("sleep 6").status().message(),
            "[sys][getCmdOutBytes] exec cmd timeout, killed.");
}

TEST(GetPidTest, NoUpdaterRunning) {
  // Nothing on the test machine carries the updater's path in its command line.
  EXPECT_EQ(getPid().status().message(), "process not exist");
}

}  // namespace
}  // namespace agent::funcs
