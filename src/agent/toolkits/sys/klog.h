// SPDX-License-Identifier: Apache-2.0
// The kernel-log watcher: kernel lines of the system log matched against the keyword rules, the
// matches counted per rule until the collector takes them, and the time of the last line
// processed kept in a record file so that a restart does not alarm again on old lines.
#ifndef AGENT_TOOLKITS_SYS_KLOG_H_
#define AGENT_TOOLKITS_SYS_KLOG_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "agent/config/klog.h"
#include "agent/toolkits/sys/follow.h"
#include "common/clock.h"

namespace agent::toolkits::sys {

inline constexpr char kMessagesPath[] = "/var/log/messages";
// The kernel's own log, followed where no system-log file exists.
inline constexpr char kKmsgPath[] = "/dev/kmsg";

struct klogInfo {
  int64_t timeStamp = 0;  // Unix seconds
  std::string facility;   // always "kernel"
  std::string message;
};

// "Dec  3 10:00:00" read as local time in `zone`, in the year of `now`; a date later than `now`
// by more than a day belongs to the year before (a "Dec 31" line read in January).
absl::StatusOr<absl::Time> formatTime(std::string_view month, std::string_view day,
                                      std::string_view clock, absl::Time now,
                                      absl::TimeZone zone = absl::LocalTimeZone());

// How a line of the system log reads.
enum class LineForm {
  kUnknown,  // neither a traditional nor an RFC 3339 system-log line
  kOther,    // one of those, of another facility or with nothing after its tag
  kKernel,
};

// A system-log line of the kernel facility, or nothing. Two forms are read: the traditional one
// ("Mon DD HH:MM:SS host kernel: [up] msg", local time in `zone`) and the RFC 3339 one that
// rsyslog writes by default ("2027-01-04T03:33:53.803634+00:00 host kernel: [up] msg", its own
// offset). `*form`, when given, says which kind of line it was.
std::optional<klogInfo> analysisKlogString(std::string_view line, absl::Time now,
                                           absl::TimeZone zone = absl::LocalTimeZone(),
                                           LineForm* form = nullptr);

// One record of the kernel's log device: "<priority>,<sequence>,<microseconds since boot>,
// <flags>[,...];<text>". A record of the kernel facility (priority >> 3 == 0) gives a kernel line
// timed `boot` plus its microseconds; one of another facility (written by a program) gives
// nothing, with `*seq` still set. False when the text is not such a record.
bool ParseKmsgRecord(std::string_view record, absl::Time boot, uint64_t* seq,
                     std::optional<klogInfo>* out);

// The Name of the first rule of the list in force whose pattern occurs in `message`; nothing when
// none does (or the list is empty, which is logged once per list).
std::optional<std::string> errorKeywordMatch(std::string_view message, config::KlogRules& rules);

// Matches noted per rule Name until the collector takes them, and how far the record file may
// move: never past a line whose match has not been delivered or spooled yet, so that what a stop
// or a crash lost on its way is matched again after the restart (lines from the recorded second
// on are read again). Thread-safe.
class KernelLogAlarm {
 public:
  void appendData(const std::string& name);
  // A line of Unix second `t` was processed; `name` is the rule it matched, if any. Writes the
  // record file at `record_path` when the position that may be recorded moved on.
  void Processed(int64_t t, const std::string* name, const std::string& record_path);
  // Where the record file stands (read at start): it is written only with later seconds.
  void Resume(int64_t recorded);
  // The counts noted so far, and the alarm starts again from nothing.
  std::map<std::string, int64_t> Take();
  // The same for records still on their way: until Settled(*take) the record stays at or before
  // the first line whose match these counts hold.
  std::map<std::string, int64_t> TakeHeld(uint64_t* take);
  // The records of that take were delivered, spooled or given up.
  void Settled(uint64_t take);
  // The second the record file was last written with (0 before).
  int64_t recorded();

 private:
  // The second that may be recorded now; mu_ held.
  int64_t SafeLocked() const;
  void WriteLocked();

  std::mutex mu_;
  std::map<std::string, int64_t> counts_;  // guarded by mu_
  int64_t processed_ = 0;                  // latest second processed; mu_
  std::optional<int64_t> untaken_since_;   // first second with an untaken match; mu_
  std::map<uint64_t, int64_t> held_;       // take -> its first matched second; mu_
  uint64_t next_take_ = 1;                 // guarded by mu_
  int64_t recorded_ = 0;                   // guarded by mu_
  std::string record_path_;                // guarded by mu_
};

// The record file: "<logdir>/kernel.record" ("kernel.record" in the working directory when logdir
// is empty). Reading gives 0 with the error when it cannot be read, is empty or is not a number;
// writing goes through a temporary file renamed over it (mode 0644).
std::string RecordPath(const std::string& logdir);
absl::StatusOr<int64_t> ReadRecordTime(const std::string& path);
absl::Status WriteRecordTime(const std::string& path, int64_t time);

// What a follower read that the log tells in summary rather than line by line: a stretch of
// lines of which none reads (told once, with the first of them as the example, until lines read
// again), and lines older than the record (one count at DEBUG instead of a line each).
class LineTally {
 public:
  explicit LineTally(std::string source) : source_(std::move(source)) {}
  void Read(LineForm form, std::string_view line);
  void Ignored(int64_t t, int64_t last_time);
  // All there is has been read for now: tells what is due.
  void CaughtUp();

 private:
  std::string source_;
  int64_t unread_ = 0;     // lines of no known form since the last CaughtUp
  bool any_read_ = false;  // a line of a known form since then
  bool told_ = false;      // the current stretch of unknown lines has been told
  std::string example_;
  int64_t ignored_ = 0;
  int64_t ignored_latest_ = 0;
  int64_t ignored_last_time_ = 0;
};

// Processes one line of the log: a kernel line not older than `*last_time` (the record of an
// earlier run at start: lines of its very second are processed again, since the earlier run may
// not have read them all) is matched, and the record file is written when the time moves on.
// A match is noted in `alarm`; what the line was, and old lines skipped, are counted in `tally`
// when given. Returns true when a rule matched.
bool ProcessKernelLine(std::string_view line, int64_t* last_time, const std::string& record_path,
                       absl::Time now, config::KlogRules& rules, KernelLogAlarm& alarm,
                       LineTally* tally = nullptr);
// The same for a kernel line already parsed (`line` is its text, for the DEBUG line of a match).
bool ProcessKernelInfo(const klogInfo& info, std::string_view line, int64_t* last_time,
                       const std::string& record_path, config::KlogRules& rules,
                       KernelLogAlarm& alarm, LineTally* tally);

// Follows the kernel's log device (kKmsgPath; a FIFO or file in tests) record by record. The
// sequence numbers stand for a file position: a record at or before the last one given is skipped
// (the device read again from its start), and records the kernel overwrote before they were read
// are told as a count. Boot time is the wall clock less the monotonic one, read at each look, so
// that a record carries the time the kernel logged it.
class KmsgFollower {
 public:
  // `clock` must outlive the follower; nullptr: the system clock.
  explicit KmsgFollower(std::string path, common::Clock* clock = nullptr);
  ~KmsgFollower();
  KmsgFollower(const KmsgFollower&) = delete;
  KmsgFollower& operator=(const KmsgFollower&) = delete;

  // Opens the device; false (errno set) when it cannot.
  bool Start();
  // Gives the kernel records that can be read now, with their text.
  void ReadAvailable(const std::function<void(const klogInfo&, std::string_view)>& on_record);
  // Reads and waits until `stop` is raised; `caught_up`, when given, after each read to the end.
  // When `wake_fd` (nonblocking; drained here) is readable and `leave()` then says so, returns
  // early: true when it returned so.
  bool Run(const std::function<void(const klogInfo&, std::string_view)>& on_record,
           common::StopFlag& stop, const std::function<void()>& caught_up = nullptr,
           int wake_fd = -1, const std::function<bool()>& leave = nullptr);

 private:
  void Give(std::string_view record, absl::Time boot,
            const std::function<void(const klogInfo&, std::string_view)>& on_record);

  std::string path_;
  common::Clock& clock_;
  int fd_ = -1;
  std::string buffer_;  // a partial record (a FIFO may split one)
  std::optional<uint64_t> last_seq_;
  bool at_end_ = false;  // the last read found an end of file (no device: a FIFO or a file)
};

// Waits (3-second checks) until rules are loaded, then follows the log at `path` from its start
// across rotation and truncation, noting matches in `alarm`; returns when `stop` is raised. Where
// `path` does not exist and `kmsg_path` (none when empty) can be opened, the kernel's log device
// is followed instead, until `path` appears. The source followed is logged.
void CollectKernelLog(const std::string& logdir, const std::string& path, config::KlogRules& rules,
                      KernelLogAlarm& alarm, common::Clock& clock, common::StopFlag& stop,
                      const std::string& kmsg_path = "");

}  // namespace agent::toolkits::sys

#endif  // AGENT_TOOLKITS_SYS_KLOG_H_
