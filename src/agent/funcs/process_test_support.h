// SPDX-License-Identifier: Apache-2.0
// The fixture tree of processes the tests of the process watch and of the CPU measures read.
#ifndef AGENT_FUNCS_PROCESS_TEST_SUPPORT_H_
#define AGENT_FUNCS_PROCESS_TEST_SUPPORT_H_

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "absl/strings/str_cat.h"
#include "common/testing/temp_dir.h"

namespace agent::funcs {

// A fixture tree of processes for the watch and the CPU measures.
class WatchTree {
 public:
  WatchTree() {
    dir_.WriteFile("stat", "cpu  1 2 3 4\nbtime 1700000000\n");
    dir_.WriteFile("meminfo", "MemTotal:       1000 kB\nMemFree:         500 kB\n");
  }
  // A process started 50 s after boot, `rss_kib` resident, `fds` descriptors open.
  void Add(int pid, const std::string& cmdline, int fds = 3, int rss_kib = 40) {
    const int64_t ticks = sysconf(_SC_CLK_TCK);
    dir_.WriteFile(absl::StrCat(pid, "/stat"),
                   absl::StrCat(pid, " (p) S 1 1 1 0 -1 0 0 0 0 0 5 5 0 0 20 0 1 0 ", 50 * ticks,
                                " 4096 1 0 0 0 0 0\n"));
    dir_.WriteFile(absl::StrCat(pid, "/status"),
                   absl::StrCat("Name:\tp\nVmRSS:\t    ", rss_kib, " kB\nThreads:\t1\n"));
    dir_.WriteFile(absl::StrCat(pid, "/cmdline"), cmdline);
    for (int i = 0; i < fds; ++i) dir_.WriteFile(absl::StrCat(pid, "/fd/", i), "");
  }
  void Remove(int pid) { std::filesystem::remove_all(dir_.Join(absl::StrCat(pid))); }
  const std::string& root() const { return dir_.path(); }
  uint64_t StartTicks() const { return 50 * static_cast<uint64_t>(sysconf(_SC_CLK_TCK)); }

 private:
  common::testing::TempDir dir_;
};

// The command line of a process: each of `args` ended by a NUL.
inline std::string Args(std::initializer_list<std::string> args) {
  std::string out;
  for (const std::string& a : args) out += a + std::string(1, '\0');
  return out;
}

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_PROCESS_TEST_SUPPORT_H_
