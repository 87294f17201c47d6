// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/process.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "agent/define/define.h"
#include "agent/funcs/process_cpu.h"
#include "agent/toolkits/sys/process.h"
#include "common/file.h"
#include "common/proc_pid.h"
#include "framework/log/log.h"

namespace agent::funcs {

namespace log = framework::log;

namespace {

// New pids counted before a name's per-instance tags switch to pid -1.
constexpr int64_t kNewThreadThreshold = 5;
// How long after going to sleep the per-instance tags keep pid -1.
constexpr int64_t kSleepTagSeconds = 179;

// Produces records for watched processes and counts process states across the host. Collect lists
// pids and reads every command line once, then for each watched entry matches instances, reads
// their figures and emits tagged records. A stored record per name and type decides whether tags
// carry the real pid or -1: too many new pids put the name to sleep, and a round of only known
// pids wakes it. For each entry, getProcRecordByName comes first, setProcRecord runs per instance,
// and the record is stored last. ProcessStatus is independent of that state.
std::string TypeText(int32_t type) {
  if (type == kProcessTypeCmd) return "cmd";
  if (type == kProcessTypeArg) return "arg";
  return absl::StrCat(type);
}

// Outside text in a tag value: a "," would start another tag.
std::string TagValue(const std::string& v) { return absl::StrReplaceAll(v, {{",", "_"}}); }

// The tag of a name before any pid has been tied to it.
std::string NameTag(const MonitorProcess& w) {
  return absl::StrFormat("process=%s,type=%s", TagValue(w.ProcessName), TypeText(w.ProcessType));
}
// For name "a,b", type cmd and pid 12 this gives "process=a_b,pid=12,type=cmd".
std::string PidTag(const std::string& name, int32_t type, int64_t pid) {
  return absl::StrFormat("process=%s,pid=%d,type=%s", TagValue(name), pid, TypeText(type));
}
// Same fields as PidTag with pid -1, but with pid in front.
std::string SleepTag(const std::string& name, int32_t type) {
  return absl::StrFormat("pid=%d,process=%s,type=%s", -1, TagValue(name), TypeText(type));
}

// Trailing slashes go first, so "/opt/foo/" gives "foo". A string of only slashes gives "/", and
// an empty one gives ".".
std::string Basename(std::string arg) {
  while (arg.size() > 1 && arg.back() == '/') arg.pop_back();
  if (arg.empty()) return ".";
  if (arg == "/") return "/";
  size_t slash = arg.rfind('/');
  return slash == std::string::npos ? arg : arg.substr(slash + 1);
}

}  // namespace

// Leaves out processes that have ended or have no arguments, so every entry with an OK status
// holds at least one argument. MatchProcName relies on that when it takes args[0].
std::vector<ProcessArgs> ReadProcessArgs(const std::vector<int32_t>& all,
                                         const std::string& proc_root) {
  std::vector<ProcessArgs> out;
  out.reserve(all.size());
  for (int32_t pid : all) {
    absl::StatusOr<std::vector<std::string>> args = toolkits::sys::ReadCmdline(pid, proc_root);
    if (!args.ok()) {
      if (absl::IsNotFound(args.status())) continue;  // ended since the listing
      // Other failures stay in the list as an entry with an error, which later makes the match of
      // each watched name fail.
      out.push_back({pid, args.status()});
      continue;
    }
    if (args->empty()) continue;  // kernel threads and zombies
    // Some processes overwrite their command line with one string. "foo -c bar" held in a single
    // argument is split into "foo", "-c" and "bar", so that command and arguments can be matched
    // separately.
    if (args->size() == 1) {
      std::vector<std::string> pieces = absl::StrSplit((*args)[0], ' ');
      if (pieces.size() > 1) *args = std::move(pieces);
    }
    // Checked first so that the strings are not joined for nothing when debug logging is off.
    if (log::IsEnabled(log::Level::kDebug)) {
      log::DEBUGF("getInfoByProcName pid:%d, cmdline:[%s], cmd:%s, arg:[%s]", pid,
                  absl::StrJoin(*args, " "), (*args)[0],
                  absl::StrJoin(args->begin() + 1, args->end(), " "));
    }
    out.push_back({pid, std::move(args)});
  }
  return out;
}

// A cmd entry must equal the base name of the first argument: "/usr/sbin/nginx" matches "nginx"
// but not "ngin". An arg entry matches any part of the remaining arguments joined with spaces, so
// it can span several of them, and a process without arguments does not match. Other types match
// nothing.
absl::StatusOr<std::vector<ProcessEntry>> MatchProcName(const MonitorProcess& watched,
                                                        const std::vector<ProcessArgs>& all) {
  std::vector<ProcessEntry> out;
  std::string target;
  for (const ProcessArgs& p : all) {
    // One unreadable entry fails the whole match, even if earlier entries already matched.
    if (!p.args.ok()) return p.args.status();
    const std::vector<std::string>& args = *p.args;
    bool match = false;
    if (watched.ProcessType == kProcessTypeCmd) {
      target = Basename(args[0]);
      match = target == watched.ProcessName;
    } else if (watched.ProcessType == kProcessTypeArg && args.size() > 1) {
      target = absl::StrJoin(args.begin() + 1, args.end(), " ");
      match = target.find(watched.ProcessName) != std::string::npos;
    }
    if (match) out.push_back({p.pid, args});
  }
  return out;
}

// Reads all command lines anew on each call; Collect reads them once and calls MatchProcName
// directly instead.
absl::StatusOr<std::vector<ProcessEntry>> getInfoByProcName(const MonitorProcess& watched,
                                                            const std::vector<int32_t>& all,
                                                            const std::string& proc_root) {
  return MatchProcName(watched, ReadProcessArgs(all, proc_root));
}

// Returns a copy that the caller must put back into store_ to keep its changes. ThreadsMap is a
// shared pointer, so pids noted through the copy reach the stored record at once.
ProcHistoryWithName ProcessWatch::getProcRecordByName(const MonitorProcess& watched,
                                                      absl::Time now) {
  ProcHistoryWithName* found = store_.Find({watched.ProcessName, watched.ProcessType}, now);
  if (found == nullptr) {
    // A new record is not stored here; that happens only after a round in which at least one
    // instance was found.
    ProcHistoryWithName r;
    r.Name = watched.ProcessName;
    r.Type = watched.ProcessType;
    r.Tag = NameTag(watched);
    r.ThreadsMap =
        std::make_shared<common::ExpiringMap<int32_t, bool>>(absl::Hours(1), absl::Hours(2));
    return r;
  }
  // From the second round on, unknown pids count as new. In the first round every pid is unknown,
  // and counting them would send a name with many instances straight to sleep.
  found->newCreate = false;
  // Tested at the start of a round, so the sixth new pid takes effect one round later. While awake
  // nothing resets the count, so new pids add up over rounds. While asleep it stays above the
  // threshold, so each round moves sleepTime forward until the name recovers.
  if (found->newThreadNum > kNewThreadThreshold) {
    found->Tag = SleepTag(found->Name, found->Type);
    found->status = false;
    found->sleepTime = absl::ToUnixSeconds(now);
    log::INFOF(
        "[funcs][getProcRecordByName] thread num more than threshold: %d, process tag be set as "
        "-1, name: %s\n",
        kNewThreadThreshold, found->Name);
  }
  return *found;
}

void ProcessWatch::setProcRecord(ProcHistoryWithName& r, int64_t& stable, int32_t pid,
                                 absl::Time now) {
  if (r.status) r.Tag = PidTag(r.Name, r.Type, pid);
  if (!r.newCreate) {
    // Must be asked before Put below, or every pid would look already seen. Awake, unseen pids
    // raise newThreadNum; asleep, seen pids raise stable.
    const bool seen = r.ThreadsMap->Contains(pid, now);
    if (r.status && !seen) ++r.newThreadNum;
    if (!r.status && seen) ++stable;
  }
  r.ThreadsMap->Put(pid, true, now);
  // Keeps pid -1 for a while even after recovery. With sleepTime 1000, tags carry -1 up to and
  // including second 1179, and a recovered name shows real pids from 1180.
  if (absl::ToUnixSeconds(now) - r.sleepTime <= kSleepTagSeconds) {
    r.Tag = PidTag(r.Name, r.Type, -1);
  }
}

std::vector<MetricValue> ProcessWatch::Collect(const MonitorProcessList& watched,
                                               const ProcessCpuTable& cpu_table,
                                               common::Clock& clock, const std::string& proc_root) {
  // Held for the whole round, because the stored records are read, changed and written back in
  // separate steps.
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<MetricValue> out;
  absl::StatusOr<std::vector<int32_t>> all = toolkits::sys::ListPids(proc_root);
  if (!all.ok()) {
    log::ERRORF("[ProcessMetricsSafe] get all process info failed, err: %s",
                all.status().message());
    return out;
  }
  std::vector<std::string> names;
  for (const MonitorProcess& w : watched) {
    names.push_back(absl::StrCat("{", w.ProcessName, " ", w.ProcessType, "}"));
  }
  log::INFO("MonitorProcesses", absl::StrCat("[", absl::StrJoin(names, " "), "]"));
  // One time for the whole round, so elapsed times and sleep windows of all instances are
  // comparable.
  const absl::Time now = clock.Now();
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // A failure of either read does not end the round; only the records that need the value are
  // replaced by error lines.
  absl::StatusOr<int64_t> boot = common::proc::BootTime(proc_root);
  absl::StatusOr<toolkits::sys::Mem> mem = toolkits::sys::MemInfo(proc_root);

  // Every argument list is read once per round, whatever the number of watched names.
  const std::vector<ProcessArgs> args =
      watched.empty() ? std::vector<ProcessArgs>() : ReadProcessArgs(*all, proc_root);
  for (const MonitorProcess& w : watched) {
    log::INFO("monitorProcess", absl::StrCat("{", w.ProcessName, " ", w.ProcessType, "}"));
    // A working copy: it carries tag and counters from one instance to the next and is stored at
    // the end of this pass.
    ProcHistoryWithName record = getProcRecordByName(w, now);
    absl::StatusOr<std::vector<ProcessEntry>> matched = MatchProcName(w, args);
    if (!matched.ok()) {
      log::ERRORF("[funcs][getInfoByProcName] failed: %s\n", matched.status().message());
      continue;
    }
    // What is read of each instance comes first: a process that ended since its arguments were
    // read is skipped alone, with no records and no error lines.
    struct Instance {
      int32_t pid;
      absl::StatusOr<common::proc::PidStat> st;
      absl::StatusOr<int64_t> fds;
      absl::StatusOr<int64_t> rss;
    };
    std::vector<Instance> running;
    for (const ProcessEntry& p : *matched) {
      Instance in{p.pid, toolkits::sys::ReadStat(p.pid, proc_root),
                  toolkits::sys::CountOpenFiles(p.pid, proc_root),
                  toolkits::sys::ReadStatusRss(p.pid, proc_root)};
      // A kernel thread has no resident memory line: only a missing process directory tells
      // that one of the other reads failed because the process is gone.
      const bool gone = absl::IsNotFound(in.st.status()) ||
                        ((absl::IsNotFound(in.fds.status()) || absl::IsNotFound(in.rss.status())) &&
                         !common::file::IsExist(absl::StrCat(proc_root, "/", p.pid)));
      // A missing stat file is proof enough, whereas a missing descriptor or memory figure counts
      // only if the process directory is gone too.
      if (gone) {
        log::DEBUGF("[funcs][ProcessMetricsSafe] process %d of %s ended meanwhile", p.pid,
                    w.ProcessName);
        continue;
      }
      running.push_back(std::move(in));
    }
    // Reached when nothing matched or all matches have ended. The tag is that of the previous
    // round, so a name last seen as pid 12 is reported down under pid 12; a name never seen has no
    // pid in its tag. The record is not stored.
    if (running.empty()) {
      out.push_back(NewMetricValue(define::ProcAlive.Name, 0, "gauge", {record.Tag}));
      log::INFOF("[funcs][ProcessMetricsSafe] get process bytes empty: %s\n", w.ProcessName);
      continue;
    }
    // One record for the name as a whole, under the tag from before this round; each instance adds
    // its own below.
    out.push_back(NewMetricValue(define::ProcAlive.Name, 1, "gauge", {record.Tag}));
    int64_t stable = 0;
    int64_t instances = 0;
    for (const Instance& p : running) {
      setProcRecord(record, stable, p.pid, now);
      const std::string tag = record.Tag;
      auto failed = [](const char* what, const absl::Status& st) {
        log::ERRORF("[funcs][ProcessMetricsSafe] collect %s failed, err: %s\n", what, st.message());
      };
      const absl::StatusOr<common::proc::PidStat>& st = p.st;
      const absl::StatusOr<int64_t>& fds = p.fds;
      if (fds.ok()) {
        out.push_back(
            NewMetricValue(define::ProcOpenFile.Name, static_cast<double>(*fds), "gauge", {tag}));
      } else {
        failed("process open file", fds.status());
      }
      if (st.ok() && boot.ok()) {
        // The start time counts clock ticks since boot. With boot at 1000 s, 250 ticks and 100
        // ticks per second, the start is 1002500 ms; at 1010 s the process has run 1010 - 1002 = 8
        // s.
        const int64_t start_ms = static_cast<int64_t>(
            (static_cast<double>(*boot) + static_cast<double>(st->starttime) / ticks) * 1000);
        // Whole seconds: the start time in milliseconds, truncated to seconds.
        const int64_t etime = absl::ToUnixSeconds(now) - start_ms / 1000;
        out.push_back(
            NewMetricValue(define::ProcETime.Name, static_cast<double>(etime), "gauge", {tag}));
      } else {
        failed("process execute time", st.ok() ? boot.status() : st.status());
      }
      // A pid can be reused, so the start time goes along to identify the process. Without a stat
      // its error is passed on and reported below.
      absl::StatusOr<double> cpu =
          st.ok() ? cpu_table.getProcessStat(p.pid, st->starttime) : st.status();
      if (cpu.ok()) {
        out.push_back(NewMetricValue(define::ProcCpuUsage.Name, *cpu, "gauge", {tag}));
      } else {
        failed("process cpu usage", cpu.status());
      }
      const absl::StatusOr<int64_t>& rss = p.rss;
      // MemTotal is in kB and the resident size in bytes, hence the factor 1024. 104857600 bytes
      // of 1048576 kB give 9.765625 percent. A total of 0 is refused because it would be the
      // divisor.
      if (rss.ok() && mem.ok() && mem->MemTotal > 0) {
        out.push_back(NewMetricValue(
            define::ProcMemUsage.Name,
            static_cast<double>(*rss) / (static_cast<double>(mem->MemTotal) * 1024) * 100, "gauge",
            {tag}));
      } else {
        failed(define::ProcMemUsage.Name.c_str(),
               rss.ok() ? (mem.ok() ? absl::DataLossError("no MemTotal") : mem.status())
                        : rss.status());
      }
      // Needs no memory total, so it is still reported when the percentage is not.
      if (rss.ok()) {
        out.push_back(
            NewMetricValue(define::ProcMemRss.Name, static_cast<double>(*rss), "gauge", {tag}));
      } else {
        failed(define::ProcMemRss.Name.c_str(), rss.status());
      }
      out.push_back(NewMetricValue(define::ProcAlive.Name, 1, "gauge", {tag}));
      ++instances;
    }
    // stable grows only while asleep and there is at least one instance here, so an awake name
    // does not enter. With pids 10 and 11 known and 12 new, stable is 2 of 3 and the sleep goes
    // on; if the same three are there next round, 3 of 3 ends it.
    if (stable == instances) {
      record.status = true;
      // Without this the next round would find the count still above the threshold and put the
      // name back to sleep.
      record.newThreadNum = 0;
      log::INFOF(
          "[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: %s, stable proc "
          "num %d, sleep %d\n",
          record.Name, stable, record.sleepTime);
    }
    // Writes the copy back. The passes that end early with continue skip this, so their record
    // stays as getProcRecordByName left it.
    store_.Put({w.ProcessName, w.ProcessType}, record, now);
  }
  return out;
}

// Counts processes by state letter. A process whose stat cannot be read is logged and left out,
// while a failed pid listing gives no list at all.
std::optional<std::vector<MetricValue>> ProcessStatus(const std::string& proc_root) {
  absl::StatusOr<std::vector<int32_t>> pids = toolkits::sys::ListPids(proc_root);
  if (!pids.ok()) {
    log::ERRORF("[ProcessStatus] get all process info failed, err: %s", pids.status().message());
    return std::nullopt;
  }
  std::map<char, int64_t> counts;
  for (int32_t pid : *pids) {
    absl::StatusOr<common::proc::PidStat> st = toolkits::sys::ReadStat(pid, proc_root);
    if (!st.ok()) {
      log::ERRORF("[processStatus] get process status failed, err: %s", st.status().message());
      continue;
    }
    // Pid 2 is the parent of the kernel's threads on Linux, so its children are left out of the
    // counts.
    if (st->ppid == 2) {
      if (log::IsEnabled(log::Level::kDebug)) {
        log::DEBUGF("[processStatus] kernel process %s", absl::StrCat(pid, " (", st->comm, ")"));
      }
      continue;
    }
    if (st->state != 0) ++counts[st->state];
  }
  // Only these four states are reported; other letters are counted above but have no record.
  const std::pair<char, const define::Metric*> table[] = {{'R', &define::ProcCountStatusR},
                                                          {'D', &define::ProcCountStatusD},
                                                          {'S', &define::ProcCountStatusS},
                                                          {'Z', &define::ProcCountStatusZ}};
  std::vector<MetricValue> out;
  for (const auto& [letter, metric] : table) {
    // Looking up a letter that did not occur creates it with 0, so all four records are present
    // even when a state is empty.
    out.push_back(NewMetricValue(metric->Name, static_cast<double>(counts[letter]), "gauge"));
  }
  return out;
}

}  // namespace agent::funcs
