// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/shell.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "agent/plugins/runner.h"
#include "common/testing/temp_dir.h"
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

TEST(GetPidTest, CommandLinesOfAProcTree) {
  const std::string updater = std::string("/opt/agent-update/bin/agent-update\0-c\0x", 39);
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> cmdlines;  // pid, cmdline
    std::string want;                                           // pid, or the error text
  } cases[] = {
      {"one",
       {{"10",
         "sleep\0"
         "1"},
        {"20", updater},
        {"30", ""}},
       "20"},
      {"arguments joined by blanks",
       {{"11", std::string("/bin/sh\0agent-update/bin/agent-update", 37)}},
       "11"},
      {"none", {{"10", std::string("agent-update\0bin/agent-update", 29)}}, "process not exist"},
      {"several", {{"20", updater}, {"21", updater}}, "multiple process"},
  };
  for (const auto& c : cases) {
    common::testing::TempDir proc;
    for (const auto& [pid, cmdline] : c.cmdlines) proc.WriteFile(pid + "/cmdline", cmdline);
    proc.WriteFile("self/cmdline", updater);  // not a pid
    absl::StatusOr<std::string> got = getPid(proc.path());
    EXPECT_EQ(got.ok() ? *got : std::string(got.status().message()), c.want) << c.name;
  }
}

// On this machine's processes it finds what pgrep -f finds.
TEST(GetPidTest, FindsWhatPgrepFinds) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/bin/sleep", "/opt/agent-update/bin/agent-update", "30", nullptr);
    _exit(127);
  }
  std::string pgrep;
  for (int i = 0; i < 500 && pgrep.empty(); ++i) {  // until the exec is done (bounded)
    // Run directly: a shell would carry the pattern in its own command line.
    plugins::Command cmd;
    cmd.path = "pgrep";
    cmd.args = {"pgrep", "-f", "agent-update/bin/agent-update"};
    plugins::Start(&cmd);
    (void)plugins::CmdRunWithTimeout(cmd, absl::Seconds(3), 0);
    pgrep = std::string(absl::StripAsciiWhitespace(cmd.output));
    if (pgrep.empty()) usleep(10000);
  }
  absl::StatusOr<std::string> got = getPid();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(pgrep, std::to_string(child));
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, pgrep);
}

}  // namespace
}  // namespace agent::funcs
