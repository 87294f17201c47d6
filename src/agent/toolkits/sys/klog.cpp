// SPDX-License-Identifier: Apache-2.0
#include "agent/toolkits/sys/klog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "common/file.h"
#include "framework/log/log.h"
#include "re2/re2.h"

namespace agent::toolkits::sys {
namespace {

namespace log = framework::log;

// Longest line kept; the rest of a longer one is dropped.
constexpr size_t kMaxLine = 64 << 10;

}  // namespace

absl::StatusOr<absl::Time> formatTime(std::string_view month, std::string_view day,
                                      std::string_view clock, absl::Time now, absl::TimeZone zone) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int mon = 0;
  for (int i = 0; i < 12; ++i) {
    if (month == kMonths[i]) mon = i + 1;
  }
  int d = 0;
  int hh = 0;
  int mm = 0;
  int ss = 0;
  auto num = [](absl::string_view s, int* out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
  };
  std::vector<absl::string_view> hms =
      absl::StrSplit(absl::string_view(clock.data(), clock.size()), ':');
  // The day may come with its padding blank ("Jan  1" joined again).
  while (!day.empty() && day.front() == ' ') day.remove_prefix(1);
  if (mon == 0 || !num(absl::string_view(day.data(), day.size()), &d) || d < 1 || d > 31 ||
      hms.size() != 3 || hms[0].size() != 2 || hms[1].size() != 2 || hms[2].size() != 2 ||
      !num(hms[0], &hh) || !num(hms[1], &mm) || !num(hms[2], &ss) || hh > 23 || mm > 59 ||
      ss > 60) {
    return absl::InvalidArgumentError(absl::StrCat("parsing time \"", std::string(month), " ",
                                                   std::string(day), " ", std::string(clock),
                                                   "\": not Jan _2 15:04:05"));
  }
  const int64_t year = absl::ToCivilYear(now, zone).year();
  absl::Time t = absl::FromCivil(absl::CivilSecond(year, mon, d, hh, mm, ss), zone);
  // The line carries no year: one from the end of last year, read early in this one.
  if (t > now + absl::Hours(24)) {
    t = absl::FromCivil(absl::CivilSecond(year - 1, mon, d, hh, mm, ss), zone);
  }
  return t;
}

std::optional<klogInfo> analysisKlogString(std::string_view line, absl::Time now,
                                           absl::TimeZone zone) {
  std::vector<absl::string_view> f =
      absl::StrSplit(absl::string_view(line.data(), line.size()), ' ');
  if (f.size() <= 5) return std::nullopt;
  const size_t n = f[1].empty() ? 7 : 6;
  if (f.size() < n - 1) return std::nullopt;
  absl::string_view facility = f[n - 2];
  facility = facility.substr(0, facility.find(':'));
  if (facility != "kernel") return std::nullopt;
  auto sv = [](absl::string_view a) { return std::string_view(a.data(), a.size()); };
  absl::StatusOr<absl::Time> t = formatTime(sv(f[0]), sv(f[n - 5]), sv(f[n - 4]), now, zone);
  if (!t.ok()) return std::nullopt;
  if (f.size() < n) return std::nullopt;
  static const re2::RE2 kUptime(R"(\[\d+\.\d+\])");
  const size_t first =
      re2::RE2::PartialMatch(re2::StringPiece(f[n - 1].data(), f[n - 1].size()), kUptime) ? n
                                                                                          : n - 1;
  klogInfo out;
  out.timeStamp = absl::ToUnixSeconds(*t);
  out.facility = "kernel";
  out.message = absl::StrJoin(f.begin() + static_cast<std::ptrdiff_t>(first), f.end(), " ");
  return out;
}

std::optional<std::string> errorKeywordMatch(std::string_view message, config::KlogRules& rules) {
  std::shared_ptr<const config::KlogConfs> list = rules.Get();
  if (list->empty()) {
    if (rules.FirstLookAtThisList()) {
      log::ERROR("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    }
    return std::nullopt;
  }
  for (const config::KlogConf& rule : *list) {
    if (rule.Pattern != nullptr &&
        re2::RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *rule.Pattern)) {
      return rule.Name;
    }
  }
  return std::nullopt;
}

void KernelLogAlarm::appendData(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_[name];
}

std::map<std::string, int64_t> KernelLogAlarm::Take() {
  uint64_t take = 0;
  std::map<std::string, int64_t> out = TakeHeld(&take);
  Settled(take);
  return out;
}

std::map<std::string, int64_t> KernelLogAlarm::TakeHeld(uint64_t* take) {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, int64_t> out;
  out.swap(counts_);
  *take = next_take_++;
  if (untaken_since_) held_[*take] = *untaken_since_;
  untaken_since_.reset();
  return out;
}

void KernelLogAlarm::Settled(uint64_t take) {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_.erase(take) > 0) WriteLocked();
}

void KernelLogAlarm::Processed(int64_t t, const std::string* name, const std::string& record_path) {
  std::lock_guard<std::mutex> lock(mu_);
  record_path_ = record_path;
  if (name != nullptr) {
    ++counts_[*name];
    untaken_since_ = untaken_since_ ? std::min(*untaken_since_, t) : t;
  }
  processed_ = std::max(processed_, t);
  WriteLocked();
}

void KernelLogAlarm::Resume(int64_t recorded) {
  std::lock_guard<std::mutex> lock(mu_);
  recorded_ = std::max(recorded_, recorded);
}

int64_t KernelLogAlarm::recorded() {
  std::lock_guard<std::mutex> lock(mu_);
  return recorded_;
}

int64_t KernelLogAlarm::SafeLocked() const {
  int64_t safe = processed_;
  if (untaken_since_) safe = std::min(safe, *untaken_since_);
  for (const auto& [take, since] : held_) safe = std::min(safe, since);
  return safe;
}

void KernelLogAlarm::WriteLocked() {
  const int64_t safe = SafeLocked();
  // The record moves only when the time does: one write per second of log, not per line.
  if (safe <= recorded_ || record_path_.empty()) return;
  absl::Status st = WriteRecordTime(record_path_, safe);
  if (!st.ok()) {
    log::ERRORF("[sys][CollectKernelLog] Save log time failed,error: %s\n", st.message());
    return;
  }
  recorded_ = safe;
}

std::string RecordPath(const std::string& logdir) {
  return logdir.empty() ? "kernel.record" : logdir + "/kernel.record";
}

absl::StatusOr<int64_t> ReadRecordTime(const std::string& path) {
  absl::StatusOr<std::string> text = common::file::ToString(path, 4096);
  if (!text.ok() || text->empty()) {
    log::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: %s\n",
                text.ok() ? "<nil>" : text.status().message());
    return text.ok() ? absl::DataLossError("empty record file") : text.status();
  }
  std::string_view v = std::string_view(*text).substr(0, text->find(' '));
  int64_t t = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), t);
  if (ec != std::errc() || end != v.data() + v.size()) {
    log::ERRORF("[sys][readOrWriteData] time string(byte[]) to int64 failed,error: %s\n",
                "invalid syntax");
    return absl::DataLossError("record file is not a number");
  }
  return t;
}

absl::Status WriteRecordTime(const std::string& path, int64_t time) {
  const std::string tmp = path + ".tmp";
  const std::string text = absl::StrCat(time);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  absl::Status st;
  if (fd < 0) {
    st = absl::ErrnoToStatus(errno, "open " + tmp);
  } else {
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      st = absl::ErrnoToStatus(errno, "write " + tmp);
    }
    close(fd);
    if (st.ok() && rename(tmp.c_str(), path.c_str()) != 0) {
      st = absl::ErrnoToStatus(errno, "rename " + tmp);
    }
  }
  if (!st.ok()) {
    unlink(tmp.c_str());
    log::ERRORF("[sys][WriteDataToFile]Write data to file failed,error: %s\n", st.message());
  }
  return st;
}

bool ProcessKernelLine(std::string_view line, int64_t* last_time, const std::string& record_path,
                       absl::Time now, config::KlogRules& rules, KernelLogAlarm& alarm) {
  std::optional<klogInfo> info = analysisKlogString(line, now);
  if (!info) return false;
  if (info->timeStamp < *last_time) {
    if (log::IsEnabled(log::Level::kDebug)) {
      log::DEBUGF("[sys][CollectKernelLog] Ignore this log,%d < %d\n", info->timeStamp, *last_time);
    }
    return false;
  }
  std::optional<std::string> name = errorKeywordMatch(info->message, rules);
  if (name && log::IsEnabled(log::Level::kDebug)) {
    log::DEBUGF("[sys][CollectKernelLog] match success update alarm,%s\n", std::string(line));
  }
  *last_time = std::max(*last_time, info->timeStamp);
  // The record follows, but never past a match that has not been handed on.
  alarm.Processed(info->timeStamp, name ? &*name : nullptr, record_path);
  return name.has_value();
}

FileFollower::FileFollower(std::string path, common::Clock* clock)
    : path_(std::move(path)), clock_(clock != nullptr ? *clock : common::SystemClock()) {}

FileFollower::~FileFollower() {
  Close(cur_);
  Close(old_);
  if (inotify_ >= 0) close(inotify_);
}

bool FileFollower::Start() {
  if (inotify_ >= 0) return true;
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) return false;
  const size_t slash = path_.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  // One watch on the directory sees writes to the file (and to the rotated one beside it), its
  // moves, removal and re-creation.
  if (inotify_add_watch(inotify_, dir.c_str(),
                        IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                            IN_CLOSE_WRITE | IN_ATTRIB) < 0) {
    close(inotify_);
    inotify_ = -1;
    return false;
  }
  return true;
}

void FileFollower::Close(Open& f) {
  if (f.fd < 0) return;
  if (!f.buffer.empty() && !f.skipping) {
    log::WARN("[sys][CollectKernelLog] partial line left in a rotated log dropped, bytes:",
              f.buffer.size());
  }
  close(f.fd);
  f = Open();
}

void FileFollower::ReadToEnd(Open& f, const std::function<void(std::string_view)>& on_line) {
  char chunk[65536];
  while (true) {
    ssize_t n = read(f.fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    f.offset += static_cast<uint64_t>(n);
    f.had_data = true;
    f.last_data = clock_.Monotonic();
    f.buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    while (true) {
      const size_t nl = f.buffer.find('\n', start);
      if (nl == std::string::npos) break;
      if (!f.skipping) on_line(std::string_view(f.buffer).substr(start, nl - start));
      f.skipping = false;
      start = nl + 1;
    }
    f.buffer.erase(0, start);
    // A line longer than the cap: its first part is given, the rest until its end dropped.
    if (f.buffer.size() >= kMaxLine) {
      if (!f.skipping) on_line(std::string_view(f.buffer).substr(0, kMaxLine));
      f.skipping = true;
      f.buffer.clear();
    }
  }
}

void FileFollower::ReadAvailable(const std::function<void(std::string_view)>& on_line) {
  const absl::Duration now = clock_.Monotonic();
  // The rotated file first: what its writer still appends came before the new file's lines.
  if (old_.fd >= 0) {
    ReadToEnd(old_, on_line);
    const absl::Duration quiet = now - old_.last_data;
    if (quiet >= kRotateGrace || (cur_.had_data && quiet >= kRotateSettle)) Close(old_);
  }
  for (int opened = 0; opened < 2; ++opened) {
    if (cur_.fd < 0) {
      cur_.fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (cur_.fd < 0) return;
      struct stat st {};
      fstat(cur_.fd, &st);
      cur_.dev = st.st_dev;
      cur_.ino = st.st_ino;
      cur_.last_data = now;
    }
    struct stat st {};
    if (fstat(cur_.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < cur_.offset) {
      // Truncated in place: start again from its beginning.
      lseek(cur_.fd, 0, SEEK_SET);
      cur_.offset = 0;
      cur_.buffer.clear();
      cur_.skipping = false;
    }
    ReadToEnd(cur_, on_line);
    // The path names another file (or none): this one has been rotated away.
    struct stat named {};
    if (stat(path_.c_str(), &named) == 0 && named.st_dev == cur_.dev && named.st_ino == cur_.ino) {
      return;
    }
    Close(old_);
    old_ = std::move(cur_);
    old_.last_data = now;  // its grace starts now
    cur_ = Open();
  }
}

void FileFollower::Run(const std::function<void(std::string_view)>& on_line,
                       common::StopFlag& stop) {
  const int stop_fd = stop.WakeFd();
  while (!stop.raised()) {
    ReadAvailable(on_line);
    // Wait for a change or the stop: never spin at the end of the file. A rotated file still held
    // is looked at each second, for the end of its grace; so is everything when the stop has no
    // descriptor.
    pollfd p[2] = {{inotify_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int timeout_ms = old_.fd >= 0 || stop_fd < 0 ? 1000 : -1;
    if (poll(p, stop_fd >= 0 ? 2 : 1, timeout_ms) > 0 && (p[0].revents & POLLIN) != 0) {
      char events[4096];
      while (read(inotify_, events, sizeof(events)) > 0) {
      }
    }
  }
}

void CollectKernelLog(const std::string& logdir, const std::string& path, config::KlogRules& rules,
                      KernelLogAlarm& alarm, common::Clock& clock, common::StopFlag& stop) {
  while (!rules.inited()) {
    if (!clock.SleepFor(absl::Seconds(3), stop)) return;
  }
  log::INFO("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  const std::string record = RecordPath(logdir);
  absl::StatusOr<int64_t> resume = ReadRecordTime(record);
  int64_t last_time = resume.ok() ? *resume : 0;
  alarm.Resume(last_time);
  FileFollower follower(path, &clock);
  while (!follower.Start()) {
    std::printf("[sys][CollectKernelLog] follow %s failed: %s\n", path.c_str(), strerror(errno));
    std::fflush(stdout);
    if (!clock.SleepFor(absl::Seconds(3), stop)) return;
  }
  follower.Run(
      [&](std::string_view line) {
        ProcessKernelLine(line, &last_time, record, clock.Now(), rules, alarm);
      },
      stop);
}

}  // namespace agent::toolkits::sys
