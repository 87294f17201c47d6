// SPDX-License-Identifier: Apache-2.0
#include "agent/toolkits/sys/klog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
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

}  // namespace

// Rejects a field that does not fit before any time is built. The fields are read as civil time in
// `zone` with the year of `now`, so the result depends on when the line is read as well as on its
// text.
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
  // The whole field must be consumed: for "3x" from_chars stops at the x, `end` falls short of the
  // end and the field is refused.
  auto num = [](absl::string_view s, int* out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
  };
  std::vector<absl::string_view> hms =
      absl::StrSplit(absl::string_view(clock.data(), clock.size()), ':');
  // The day may come with its padding blank ("Jan  1" joined again).
  while (!day.empty() && day.front() == ' ') day.remove_prefix(1);
  // Two characters are required in each clock part, so "9:05:00" fails. Second 60 is let through
  // for a leap second; CivilSecond normalizes it to second 0 of the next minute.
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
    // With `now` at 2027-01-02, "Dec 31" first becomes 2027-12-31, far more than a day ahead, and
    // is rebuilt as 2026-12-31. The day of slack keeps a line stamped slightly ahead of `now` in
    // the current year.
    t = absl::FromCivil(absl::CivilSecond(year - 1, mon, d, hh, mm, ss), zone);
  }
  return t;
}

namespace {

std::string_view View(absl::string_view a) { return std::string_view(a.data(), a.size()); }

// The message after the facility field `f[first]` onward, the uptime stamp in it dropped.
std::string MessageFrom(const std::vector<absl::string_view>& f, size_t first) {
  static const re2::RE2 kUptime(R"(\[\d+\.\d+\])");
  // A stamp such as "[12.345678]" that forms one field is skipped. If it was the last field, the
  // range to join becomes empty and so does the message.
  if (re2::RE2::PartialMatch(re2::StringPiece(f[first].data(), f[first].size()), kUptime)) {
    ++first;
  }
  return absl::StrJoin(f.begin() + static_cast<std::ptrdiff_t>(first), f.end(), " ");
}

// When the tag has no colon, find gives npos and substr keeps the whole tag, so "kernel" and
// "kernel:" both pass while "kernel-x:" does not.
bool IsKernelTag(absl::string_view tag) { return tag.substr(0, tag.find(':')) == "kernel"; }

// "2027-01-04T03:33:53.803634+00:00 host kernel: [up] msg".
std::optional<klogInfo> Rfc3339Line(const std::vector<absl::string_view>& f, LineForm* form) {
  // The shortest stamp, "2027-01-04T03:33:53Z", has 20 characters. The length is tested first so
  // that indexes 4 and 10 exist, and a traditional line is turned away here without a full time
  // parse.
  if (f[0].size() < 20 || f[0][4] != '-' || f[0][10] != 'T') return std::nullopt;
  absl::Time t;
  std::string error;
  if (!absl::ParseTime("%Y-%m-%d%ET%H:%M:%E*S%Ez", f[0], &t, &error)) return std::nullopt;
  *form = LineForm::kOther;
  if (f.size() < 4 || !IsKernelTag(f[2])) return std::nullopt;
  *form = LineForm::kKernel;
  klogInfo out;
  // The fraction of the second is dropped here, since the record file and all comparisons work in
  // whole seconds.
  out.timeStamp = absl::ToUnixSeconds(t);
  out.facility = "kernel";
  out.message = MessageFrom(f, 3);
  return out;
}

}  // namespace

// Tries the RFC 3339 form first and the traditional one only if the first did not recognize its
// stamp. `*form` is raised step by step, to kOther once the time parses and to kKernel once the
// tag fits, so an early return leaves it at what was established so far.
std::optional<klogInfo> analysisKlogString(std::string_view line, absl::Time now,
                                           absl::TimeZone zone, LineForm* form) {
  LineForm unused = LineForm::kUnknown;
  if (form == nullptr) form = &unused;
  *form = LineForm::kUnknown;
  std::vector<absl::string_view> f =
      absl::StrSplit(absl::string_view(line.data(), line.size()), ' ');
  // Both forms index the first fields without further checks, so shorter lines, the empty one
  // included, end here as kUnknown.
  if (f.size() < 3) return std::nullopt;
  if (std::optional<klogInfo> rfc = Rfc3339Line(f, form); rfc || *form != LineForm::kUnknown) {
    return rfc;
  }
  // A day below 10 is padded with a blank, which yields an empty field and shifts the rest by one.
  // "Dec  3 10:00:00 host kernel: msg" has n = 7: day f[2], clock f[3], tag f[5], message f[6].
  // "Dec 13 ..." has n = 6, with each of these one lower.
  const size_t n = f[1].empty() ? 7 : 6;
  // n - 4 is the index of the clock, the last field formatTime needs. The tag and message are
  // checked later, so a line cut off after its clock still counts as a known form.
  if (f.size() <= n - 4) return std::nullopt;
  absl::StatusOr<absl::Time> t = formatTime(View(f[0]), View(f[n - 5]), View(f[n - 4]), now, zone);
  if (!t.ok()) return std::nullopt;
  *form = LineForm::kOther;
  if (f.size() <= 5 || f.size() < n || !IsKernelTag(f[n - 2])) return std::nullopt;
  *form = LineForm::kKernel;
  klogInfo out;
  out.timeStamp = absl::ToUnixSeconds(*t);
  out.facility = "kernel";
  out.message = MessageFrom(f, n - 1);
  return out;
}

// True with `*out` empty is a valid record of another facility, not a failure: the caller must
// still take its sequence number into account.
bool ParseKmsgRecord(std::string_view record, absl::Time boot, uint64_t* seq,
                     std::optional<klogInfo>* out) {
  out->reset();
  const size_t semi = record.find(';');
  if (semi == std::string_view::npos) return false;
  // Only the part before the first semicolon is split, so commas and further semicolons in the
  // text stay in the message.
  std::vector<absl::string_view> f = absl::StrSplit(absl::string_view(record.data(), semi), ',');
  if (f.size() < 4) return false;
  auto num = [](absl::string_view s, uint64_t* v) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
  };
  uint64_t priority = 0;
  uint64_t usec = 0;
  if (!num(f[0], &priority) || !num(f[1], seq) || !num(f[2], &usec)) return false;
  // The low three bits hold the level and the rest the facility: 6 >> 3 is 0, the kernel, while 30
  // >> 3 is 3, a program. `*seq` has been filled in by now.
  if ((priority >> 3) != 0) return true;  // another facility
  // Beyond this limit the cast below would turn the value negative and place the record before
  // boot.
  if (usec > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  klogInfo info;
  info.timeStamp = absl::ToUnixSeconds(boot + absl::Microseconds(static_cast<int64_t>(usec)));
  info.facility = "kernel";
  info.message = std::string(record.substr(semi + 1));
  *out = std::move(info);
  return true;
}

std::optional<std::string> errorKeywordMatch(std::string_view message, config::KlogRules& rules) {
  // The shared pointer keeps this list alive through the loop, even if the rules let go of it
  // meanwhile.
  std::shared_ptr<const config::KlogConfs> list = rules.Get();
  if (list->empty()) {
    if (rules.FirstLookAtThisList()) {
      log::ERROR("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    }
    return std::nullopt;
  }
  // The order of the list decides when several patterns occur in one message. A rule without a
  // compiled pattern is passed over.
  for (const config::KlogConf& rule : *list) {
    if (rule.Pattern != nullptr &&
        re2::RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *rule.Pattern)) {
      return rule.Name;
    }
  }
  return std::nullopt;
}

// Counts only: `untaken_since_` is not touched, so a match noted this way does not hold back the
// record file, unlike one noted through Processed.
void KernelLogAlarm::appendData(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_[name];
}

// Settles its own take at once, so the counts returned no longer hold the record back and it may
// be written during this call.
std::map<std::string, int64_t> KernelLogAlarm::Take() {
  uint64_t take = 0;
  std::map<std::string, int64_t> out = TakeHeld(&take);
  Settled(take);
  return out;
}

// The swap empties the counts under the lock, so a match noted concurrently lands either in this
// take or in the next. The hold moves from `untaken_since_` to `held_` in the same locked step;
// between the two the record could otherwise pass the match.
std::map<std::string, int64_t> KernelLogAlarm::TakeHeld(uint64_t* take) {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, int64_t> out;
  out.swap(counts_);
  *take = next_take_++;
  // A take without a match that holds the record gets a number but no entry, and settling it later
  // does nothing.
  if (untaken_since_) held_[*take] = *untaken_since_;
  untaken_since_.reset();
  return out;
}

// Takes may be settled in any order, and settling one twice is harmless: the second erase finds
// nothing and no write is tried.
void KernelLogAlarm::Settled(uint64_t take) {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_.erase(take) > 0) WriteLocked();
}

void KernelLogAlarm::Processed(int64_t t, const std::string* name, const std::string& record_path) {
  std::lock_guard<std::mutex> lock(mu_);
  record_path_ = record_path;
  // The match is noted before WriteLocked runs. In the other order the record could move to a
  // later second while this match was still unknown to it.
  if (name != nullptr) {
    ++counts_[*name];
    untaken_since_ = untaken_since_ ? std::min(*untaken_since_, t) : t;
  }
  processed_ = std::max(processed_, t);
  WriteLocked();
}

// Seeds the position from the earlier run, so processing lines of that same second again does not
// rewrite the file.
void KernelLogAlarm::Resume(int64_t recorded) {
  std::lock_guard<std::mutex> lock(mu_);
  recorded_ = std::max(recorded_, recorded);
}

int64_t KernelLogAlarm::recorded() {
  std::lock_guard<std::mutex> lock(mu_);
  return recorded_;
}

// Takes the earliest of all holds. With 120 processed, an untaken match at 110 and a held take
// from 105 the result is 105; once that take is settled it is 110, and 120 when the other match
// has been taken and settled too.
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
  // Runs with mu_ held, so threads sharing this alarm do not write the same temporary file at
  // once.
  absl::Status st = WriteRecordTime(record_path_, safe);
  if (!st.ok()) {
    log::ERRORF("[sys][CollectKernelLog] Save log time failed,error: %s\n", st.message());
    // `recorded_` stays where it was after a failure, so the next processed line or settled take
    // tries the write again.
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
  // Only the text up to the first blank is used: "1700000000 x" reads as 1700000000. Without a
  // blank the whole text must be the number, so even a trailing newline makes it fail.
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
  // O_TRUNC clears what an interrupted run left under the temporary name, and O_NOFOLLOW makes the
  // open fail if that name is a symbolic link.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  absl::Status st;
  if (fd < 0) {
    st = absl::ErrnoToStatus(errno, "open " + tmp);
  } else {
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      st = absl::ErrnoToStatus(errno, "write " + tmp);
    }
    close(fd);
    // The rename replaces the record in one step, so a reader of `path` does not meet a file that
    // is truncated but not yet written. The temporary file lies in the same directory because
    // rename cannot cross file systems.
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

void LineTally::Read(LineForm form, std::string_view line) {
  if (form != LineForm::kUnknown) {
    any_read_ = true;
    return;
  }
  // Only the first unknown line since the last CaughtUp is kept, as a copy of at most 200 bytes,
  // because `line` is merely a view.
  if (unread_++ == 0) example_ = std::string(line.substr(0, 200));
}

void LineTally::Ignored(int64_t t, int64_t last_time) {
  ++ignored_;
  ignored_latest_ = std::max(ignored_latest_, t);
  ignored_last_time_ = last_time;
}

// `told_` outlives the call while the counts start over. A round of 50 unknown lines warns, a
// following round of 3 more stays silent, and a round with one known line rearms the warning. A
// round that read nothing leaves `told_` as it was.
void LineTally::CaughtUp() {
  if (any_read_) {
    told_ = false;
  } else if (unread_ > 0 && !told_) {
    told_ = true;
    log::WARNF(
        "[sys][CollectKernelLog] none of %d lines read from %s is a system-log line of a known "
        "form (\"Mon DD HH:MM:SS host tag: text\" or RFC 3339 \"YYYY-MM-DDTHH:MM:SS+hh:mm host "
        "tag: text\"): its kernel lines are not seen; the first: %s",
        unread_, source_, example_);
  }
  unread_ = 0;
  any_read_ = false;
  example_.clear();
  if (ignored_ > 0) {
    if (log::IsEnabled(log::Level::kDebug)) {
      log::DEBUGF("[sys][CollectKernelLog] Ignore this log,%d < %d: %d lines before the record\n",
                  ignored_latest_, ignored_last_time_, ignored_);
    }
    // Reset whether or not DEBUG is on, so a level switched on later does not report lines from
    // earlier rounds.
    ignored_ = 0;
    ignored_latest_ = 0;
  }
}

bool ProcessKernelLine(std::string_view line, int64_t* last_time, const std::string& record_path,
                       absl::Time now, config::KlogRules& rules, KernelLogAlarm& alarm,
                       LineTally* tally) {
  LineForm form = LineForm::kUnknown;
  std::optional<klogInfo> info = analysisKlogString(line, now, absl::LocalTimeZone(), &form);
  // The tally hears of the line before the early return, since lines that give no kernel message
  // are the ones its warning depends on.
  if (tally != nullptr) tally->Read(form, line);
  if (!info) return false;
  return ProcessKernelInfo(*info, line, last_time, record_path, rules, alarm, tally);
}

bool ProcessKernelInfo(const klogInfo& info, std::string_view line, int64_t* last_time,
                       const std::string& record_path, config::KlogRules& rules,
                       KernelLogAlarm& alarm, LineTally* tally) {
  // With `*last_time` at 100 a line of second 99 is skipped and one of second 100 is matched. The
  // bound rises with each line processed, so a line stamped earlier than one already processed is
  // skipped as well.
  if (info.timeStamp < *last_time) {
    if (tally != nullptr) tally->Ignored(info.timeStamp, *last_time);
    return false;
  }
  std::optional<std::string> name = errorKeywordMatch(info.message, rules);
  if (name && log::IsEnabled(log::Level::kDebug)) {
    log::DEBUGF("[sys][CollectKernelLog] match success update alarm,%s\n", std::string(line));
  }
  *last_time = std::max(*last_time, info.timeStamp);
  // The record follows, but never past a match that has not been handed on.
  alarm.Processed(info.timeStamp, name ? &*name : nullptr, record_path);
  return name.has_value();
}

KmsgFollower::KmsgFollower(std::string path, common::Clock* clock)
    : path_(std::move(path)), clock_(clock != nullptr ? *clock : common::SystemClock()) {}

KmsgFollower::~KmsgFollower() {
  if (fd_ >= 0) close(fd_);
}

// O_NONBLOCK lets ReadAvailable stop when nothing is left instead of waiting inside read, where a
// raised stop would go unnoticed. It also lets a FIFO without a writer be opened at once. A second
// call keeps the open descriptor and its position.
bool KmsgFollower::Start() {
  if (fd_ >= 0) return true;
  fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  return fd_ >= 0;
}

// Runs for records of every facility, because the sequence numbers are shared between them;
// skipping the others before the gap check would report them as lost.
void KmsgFollower::Give(std::string_view record, absl::Time boot,
                        const std::function<void(const klogInfo&, std::string_view)>& on_record) {
  uint64_t seq = 0;
  std::optional<klogInfo> info;
  if (!ParseKmsgRecord(record, boot, &seq, &info)) return;
  if (last_seq_ && seq <= *last_seq_) return;  // given already
  // If 10 was the last one and 14 arrives, 14 - 10 - 1 = 3 records are missing. The first record
  // has no predecessor, so no gap is told for it.
  if (last_seq_ && seq > *last_seq_ + 1) {
    log::WARNF("[sys][CollectKernelLog] %d records of %s were overwritten before they were read",
               seq - *last_seq_ - 1, path_);
  }
  last_seq_ = seq;
  if (info) on_record(*info, record);
}

void KmsgFollower::ReadAvailable(
    const std::function<void(const klogInfo&, std::string_view)>& on_record) {
  // The device gives one record a read, and a record is at most a few KiB.
  char chunk[16384];
  // Cleared on each look, so that a FIFO whose writer has returned goes back to being waited on
  // through poll.
  at_end_ = false;
  const absl::Time boot = clock_.Now() - clock_.Monotonic();
  while (true) {
    ssize_t n = read(fd_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    // The record asked for was overwritten meanwhile: the next read gives the oldest one left.
    if (n < 0 && errno == EPIPE) continue;
    if (n == 0) at_end_ = true;
    // Ends the loop at an end of file and on errors other than the two above, including EAGAIN,
    // the usual sign that everything available has been read.
    if (n <= 0) break;
    buffer_.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    while (true) {
      const size_t nl = buffer_.find('\n', start);
      if (nl == std::string::npos) break;
      // Lines that begin with a blank carry a record's properties.
      if (nl > start && buffer_[start] != ' ') {
        // The view points into `buffer_`, which is erased further down, so `on_record` must copy
        // any text it wants to keep.
        Give(std::string_view(buffer_).substr(start, nl - start), boot, on_record);
      }
      start = nl + 1;
    }
    // Drops the complete lines and leaves an unfinished one at the front, to be joined with the
    // next chunk.
    buffer_.erase(0, start);
    // Bounds the memory used when data keeps coming without a newline; the unfinished text is
    // given up.
    if (buffer_.size() >= kMaxLine) buffer_.clear();
  }
}

bool KmsgFollower::Run(const std::function<void(const klogInfo&, std::string_view)>& on_record,
                       common::StopFlag& stop, const std::function<void()>& caught_up, int wake_fd,
                       const std::function<bool()>& leave) {
  const int stop_fd = stop.WakeFd();
  while (!stop.raised()) {
    ReadAvailable(on_record);
    if (caught_up) caught_up();
    // The device wakes the poll with each record. An end of file (a FIFO without its writer)
    // would wake it at once: it is looked at each second instead.
    pollfd p[3] = {{fd_, static_cast<int16_t>(at_end_ ? 0 : POLLIN), 0},
                   {stop_fd, POLLIN, 0},
                   {wake_fd, POLLIN, 0}};
    // Without a stop descriptor nothing would wake the poll when `stop` is raised, so it returns
    // each second for the loop to look. Otherwise the wait has no limit.
    const int timeout_ms = at_end_ || stop_fd < 0 ? 1000 : -1;
    // poll ignores a negative descriptor and sets its revents to 0, so the default `wake_fd` of -1
    // never gets into this branch.
    if (poll(p, 3, timeout_ms) > 0 && (p[2].revents & POLLIN) != 0) {
      char events[4096];
      // Drained before `leave` is asked: a change that comes after the check leaves a new event
      // behind and wakes the next poll. Left undrained, old events would make each poll return at
      // once.
      while (read(wake_fd, events, sizeof(events)) > 0) {
      }
      if (leave && leave()) return true;
    }
  }
  return false;
}

void CollectKernelLog(const std::string& logdir, const std::string& path, config::KlogRules& rules,
                      KernelLogAlarm& alarm, common::Clock& clock, common::StopFlag& stop,
                      const std::string& kmsg_path) {
  while (!rules.inited()) {
    if (!clock.SleepFor(absl::Seconds(3), stop)) return;
  }
  log::INFO("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  const std::string record = RecordPath(logdir);
  absl::StatusOr<int64_t> resume = ReadRecordTime(record);
  // A missing or unreadable record counts as 0, so no line is too old and the log is matched from
  // its start.
  int64_t last_time = resume.ok() ? *resume : 0;
  alarm.Resume(last_time);
  FileFollower follower(path, &clock);
  while (!follower.Start()) {
    std::printf("[sys][CollectKernelLog] follow %s failed: %s\n", path.c_str(), strerror(errno));
    std::fflush(stdout);
    if (!clock.SleepFor(absl::Seconds(3), stop)) return;
  }
  auto missing = [&path] {
    struct stat st {};
    // Only ENOENT counts as missing. A file that exists but cannot be examined, for lack of
    // permission for instance, does not cause a switch to the device.
    return stat(path.c_str(), &st) != 0 && errno == ENOENT;
  };
  if (!kmsg_path.empty() && missing()) {
    KmsgFollower kmsg(kmsg_path, &clock);
    if (kmsg.Start()) {
      log::INFO("[sys][CollectKernelLog] following the kernel's log", kmsg_path, "since", path,
                "does not exist");
      LineTally tally(kmsg_path);
      // A change in the file's directory may be its creation (a syslog daemon installed or
      // started late): the file is the source wherever it exists.
      const bool left = kmsg.Run(
          [&](const klogInfo& info, std::string_view text) {
            // `last_time` is shared with the file follower below. After a switch, lines in the
            // file older than the last device record are skipped, while those of its very second
            // are matched again.
            ProcessKernelInfo(info, text, &last_time, record, rules, alarm, &tally);
          },
          stop, [&] { tally.CaughtUp(); }, follower.wake_fd(), [&] { return !missing(); });
      // False means that `stop` was raised, so the file is not followed any more.
      if (!left) return;
      log::INFO("[sys][CollectKernelLog]", path, "exists now: following it instead of", kmsg_path);
    } else {
      log::WARNF(
          "[sys][CollectKernelLog] %s does not exist and %s cannot be read (%s): waiting for %s",
          path, kmsg_path, strerror(errno), path);
    }
  }
  log::INFO("[sys][CollectKernelLog] following", path);
  LineTally tally(path);
  auto on_line = [&](std::string_view line) {
    // The clock is read for each line because the year of a traditional stamp is derived from it,
    // and following may run across a new year.
    ProcessKernelLine(line, &last_time, record, clock.Now(), rules, alarm, &tally);
  };
  // What was written while nobody followed may have been rotated away meanwhile.
  if (last_time > 0) follower.ReadRotatedSince(last_time, on_line);
  follower.Run(on_line, stop, [&] { tally.CaughtUp(); });
}

}  // namespace agent::toolkits::sys
