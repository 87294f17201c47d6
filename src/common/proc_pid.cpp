// SPDX-License-Identifier: Apache-2.0
#include "common/proc_pid.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "common/file.h"

namespace common::proc {
namespace {

// Reads process figures from a /proc tree: the stat line of a process, the boot time and the
// number of open descriptors. ReadPidStat loads the text and leaves the parsing to ParsePidStat,
// while BootTime searches the system-wide stat file. Both parsers rely on Number, which accepts a
// value only when the whole text is consumed and fits the type, so "", "12x" and " 12" fail.
// Malformed text is reported as DataLoss, while a failed read keeps its own status.
template <typename T>
bool Number(std::string_view s, T* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

absl::StatusOr<PidStat> ParsePidStat(std::string_view text) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  // The order check matters for text such as ")(", where both are found but the length computed
  // below would wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return absl::DataLossError("stat: no command name");
  }
  PidStat out;
  std::string_view pid_text = text.substr(0, open);
  while (!pid_text.empty() && pid_text.back() == ' ') pid_text.remove_suffix(1);
  if (!Number(pid_text, &out.pid)) return absl::DataLossError("stat: bad pid");
  out.comm = std::string(text.substr(open + 1, close - open - 1));
  // Fields from 3 (state) on, split on blanks.
  std::vector<std::string_view> f;
  size_t i = close + 1;
  while (i < text.size() && text[i] != '\n') {
    while (i < text.size() && text[i] == ' ') ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    if (i > start) f.push_back(text.substr(start, i - start));
  }
  // f[k] is field k + 3; the last one used is rss (field 24).
  if (f.size() < 22) return absl::DataLossError(absl::StrCat("stat: ", f.size() + 2, " fields"));
  // Checked before taking the first byte: a longer token here means the fields are not where they
  // are expected.
  if (f[0].size() != 1) return absl::DataLossError("stat: bad state");
  out.state = f[0][0];
  // Index k holds field k + 3, so f[1] is field 4 (ppid) and f[11] is field 14 (utime). A minus
  // sign fails for the unsigned targets.
  if (!Number(f[1], &out.ppid) || !Number(f[11], &out.utime) || !Number(f[12], &out.stime) ||
      !Number(f[17], &out.num_threads) || !Number(f[19], &out.starttime) ||
      !Number(f[20], &out.vsize) || !Number(f[21], &out.rss)) {
    return absl::DataLossError("stat: a field is not a number");
  }
  return out;
}

absl::StatusOr<PidStat> ReadPidStat(const std::string& pid_dir) {
  absl::StatusOr<std::string> text = file::ToString(pid_dir + "/stat", 4096);
  if (!text.ok()) return text.status();
  absl::StatusOr<PidStat> st = ParsePidStat(*text);
  // The parser's message already starts with "stat: ", so the prefix completes a path:
  // "/proc/123/stat: bad pid".
  if (!st.ok()) return absl::DataLossError(absl::StrCat(pid_dir, "/", st.status().message()));
  return st;
}

absl::StatusOr<int64_t> BootTime(const std::string& proc_root) {
  absl::StatusOr<std::string> stat = file::ToString(proc_root + "/stat", 1 << 20);
  if (!stat.ok()) return stat.status();
  // The leading newline ties the match to the start of a line; the 7 skipped below is the length
  // of this pattern.
  const size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return absl::DataLossError("no btime in " + proc_root + "/stat");
  std::string_view rest = std::string_view(*stat).substr(at + 7);
  rest = rest.substr(0, rest.find('\n'));
  int64_t v = 0;
  if (!Number(rest, &v)) return absl::DataLossError("bad btime in " + proc_root + "/stat");
  return v;
}

absl::StatusOr<int64_t> CountFds(const std::string& pid_dir) {
  DIR* d = opendir((pid_dir + "/fd").c_str());
  if (d == nullptr) return absl::ErrnoToStatus(errno, absl::StrCat("open ", pid_dir, "/fd"));
  int64_t n = 0;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // start at zero.
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    // Leaves out "." and "..", which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  // Saved at once, because the calls below, closedir among them, may change errno.
  const int err = errno;
  // Our own listing shows up in our own table.
  const bool self =
      absl::EndsWith(pid_dir, "/self") || absl::EndsWith(pid_dir, absl::StrCat("/", getpid()));
  closedir(d);
  if (err != 0) return absl::ErrnoToStatus(err, absl::StrCat("read ", pid_dir, "/fd"));
  // The slash in the suffix test above keeps process 12 from matching "/proc/112".
  return self ? n - 1 : n;
}

}  // namespace common::proc
