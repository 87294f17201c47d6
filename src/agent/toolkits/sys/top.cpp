// SPDX-License-Identifier: Apache-2.0
#include "agent/toolkits/sys/top.h"

#include <charconv>
#include <cmath>

#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "agent/plugins/runner.h"
#include "agent/toolkits/sys/process.h"
#include "common/random.h"
#include "framework/log/log.h"

namespace agent::toolkits::sys {
namespace {

namespace log = framework::log;

// Turns the text of one run of top into TopUsage entries. Top runs the command through a shell and
// hands the captured output to ParseTop, which does the text work and gets names and descriptor
// counts through two callbacks. Top binds those callbacks to TopProcessName and TopFileCount,
// which read under proc_root and have fallbacks, so a process that ends in between still yields an
// entry. The limit below counts examined lines, not returned ones: a line dropped for a bad number
// still uses up a place.
constexpr int kExamined = 5;

// The end check rejects a partly read number: "1,5" stops at the comma. from_chars accepts "nan"
// and "inf", hence the isfinite test.
bool Finite(absl::string_view s, double* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(*out);
}

// Zero, negative and overflowing values fail, so the later cast to uint32_t loses nothing.
bool PidOf(absl::string_view s, int32_t* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size() && *out > 0;
}

}  // namespace

std::vector<TopUsage> ParseTop(
    std::string_view output, const std::function<double(int32_t pid)>& file_count,
    const std::function<std::string(int32_t pid, const std::string& name)>& full_name) {
  std::vector<TopUsage> out;
  bool header_seen = false;
  int examined = 0;
  for (absl::string_view line :
       absl::StrSplit(absl::string_view(output.data(), output.size()), '\n')) {
    if (!header_seen) {
      header_seen = line.find("PID USER") != absl::string_view::npos;
      continue;
    }
    if (examined >= kExamined) break;
    std::vector<absl::string_view> f =
        absl::StrSplit(line, absl::ByAnyChar(" \t"), absl::SkipEmpty());
    // Guarantees that index 11, where the command starts, exists. Lines skipped here, blank ones
    // included, do not use up a place.
    if (f.size() < 12) continue;
    // The command is the rest of the line: a name may hold blanks ("busy worker").
    const std::string command = absl::StrJoin(f.begin() + 11, f.end(), " ");
    // Empty fields were skipped in the split, so "top" followed by blanks still matches.
    if (command == "top") continue;
    // Counted before the number checks, so that malformed lines use up a place.
    ++examined;
    int32_t pid = 0;
    double cpu = 0;
    double mem = 0;
    if (!PidOf(f[0], &pid) || !Finite(f[8], &cpu) || !Finite(f[9], &mem)) {
      log::ERROR("[sys][top] strconv.ParseFloat failed:", std::string(line));
      continue;
    }
    TopUsage u;
    u.Pid = static_cast<uint32_t>(pid);
    u.User = std::string(f[1]);
    u.Cpu = cpu;
    u.Mem = mem;
    u.Process = full_name(pid, command);
    u.File = file_count(pid);
    out.push_back(std::move(u));
  }
  return out;
}

absl::StatusOr<std::vector<TopUsage>> Top(const std::string& proc_root) {
  plugins::Command cmd;
  // Numbers with a decimal point whatever the host's locale.
  cmd.env = {"LC_ALL=C"};
  plugins::StartShell(kTopCommand, &cmd);
  auto [error, timed_out] =
      plugins::CmdRunWithTimeout(cmd, absl::Seconds(5), common::DefaultRandom().Intn(1000));
  // A timeout is only logged here; whether the output is parsed depends on the error alone.
  if (timed_out) log::ERRORF("[sys][Top] exec cmd:%s timeout, killed", kTopCommand);
  if (!error.ok()) {
    log::ERRORF("[sys][Top] exec cmd:%s failed, error:%s", kTopCommand, error.message());
    return error;
  }
  // Capturing proc_root by reference is enough because ParseTop calls both callbacks before it
  // returns.
  return ParseTop(
      cmd.output, [&proc_root](int32_t pid) { return TopFileCount(pid, proc_root); },
      [&proc_root](int32_t pid, const std::string& shown) {
        return TopProcessName(pid, shown, proc_root);
      });
}

double TopFileCount(int32_t pid, const std::string& proc_root) {
  absl::StatusOr<int64_t> n = CountOpenFiles(pid, proc_root);
  // Four descriptors give 6. A failed count gives 0, which differs from the 2 of a process with
  // none open.
  return n.ok() ? static_cast<double>(*n + 2) : 0;
}

std::string TopProcessName(int32_t pid, const std::string& shown, const std::string& proc_root) {
  // top may cut the column anywhere (not only where it shows a "+"): the name the kernel keeps
  // for the process is taken whenever it can be read.
  absl::StatusOr<std::string> full = ReadStatusName(pid, proc_root);
  return full.ok() && !full->empty() ? *full : shown;
}

}  // namespace agent::toolkits::sys
