// SPDX-License-Identifier: Apache-2.0
// Readers of the kernel's text interfaces. Each takes the root of the /proc tree (tests point it
// at fixture trees), reads its file whole with a cap, and hands the text to a pure parser.
#ifndef AGENT_TOOLKITS_SYS_PROC_H_
#define AGENT_TOOLKITS_SYS_PROC_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::toolkits::sys {

inline constexpr char kProcRoot[] = "/proc";
inline constexpr char kSysRoot[] = "/sys";
// Kernel text files are small; anything beyond this is cut.
inline constexpr size_t kMaxProcFile = 16 << 20;

// The text of a kernel file read every cycle (common::file::ReadProcFile, at most kMaxProcFile),
// in a buffer of the calling thread that its next call reuses: the view lasts until then, and a
// cycle's reads allocate nothing once the buffer has held the largest of them.
absl::StatusOr<std::string_view> ReadCycleText(const std::string& path);

struct Loadavg {
  double Avg1min = 0;
  double Avg5min = 0;
  double Avg15min = 0;
};

// The first three fields of /proc/loadavg as floats; the first parse error is returned.
absl::StatusOr<Loadavg> ParseLoadavg(std::string_view text);
absl::StatusOr<Loadavg> LoadAvg(const std::string& proc_root = kProcRoot);

// Values in kB, as /proc/meminfo gives them; a key absent from the file leaves its field 0.
struct Mem {
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  uint64_t MemAvailable = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
  uint64_t SwapFree = 0;
};

// Reads the keys "Buffers:", "Cached:", "MemTotal:", "MemFree:", "MemAvailable:", "SwapTotal:",
// "SwapFree:" from lines of exactly three fields; a value that does not parse is skipped.
Mem ParseMemInfo(std::string_view text);
absl::StatusOr<Mem> MemInfo(const std::string& proc_root = kProcRoot);

struct Process {
  double Count = 0;        // distinct thread ids on the host
  double UsedPercent = 0;  // Count * 100 / pid_max
};

// Counts the thread ids under every process's task directory. A process that ends between the
// listing of the tree and the listing of its task directory is skipped (on a busy host that
// happens every cycle); any other listing error fails the reading.
absl::StatusOr<Process> ProcessPercentThread(const std::string& proc_root = kProcRoot);

// TCP state counts from the output of the ss summary pipeline: "ESTAB", "TIME-WAIT" and
// "CLOSE-WAIT" (0 when absent); other states are ignored.
std::map<std::string, double> ParseSocketStat(std::string_view output);
inline constexpr char kSocketStatPipeline[] =
    "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";
// Runs the pipeline (3-second limit) and parses its output.
absl::StatusOr<std::map<std::string, double>> SocketStatSummary();

}  // namespace agent::toolkits::sys

#endif  // AGENT_TOOLKITS_SYS_PROC_H_
