// SPDX-License-Identifier: Apache-2.0
#include "framework/log/rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "common/thread.h"
#include "re2/re2.h"

namespace framework::log {
namespace {

struct tm LocalTm(absl::Time t) {
  time_t secs = absl::ToTimeT(t);
  struct tm tm;
  localtime_r(&secs, &tm);
  return tm;
}

std::string DateText(absl::Time t) {
  struct tm tm = LocalTm(t);
  char buf[32];
  snprintf(buf, sizeof(buf), "%d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// The writer's buffer keeps at most this much room between writes.
constexpr size_t kKeptBuffer = 64 * 1024;

constexpr std::string_view kLevelTag[] = {"", "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]"};

// "[2026-12-14 09:05:03." for the second of `secs`, cached per thread: localtime is not cheap
// and most lines fall into the same second as the previous one of their thread.
std::string_view SecondPrefix(time_t secs) {
  thread_local time_t cached_secs = -1;
  thread_local char cached[32];
  thread_local size_t cached_len = 0;
  if (secs != cached_secs) {
    struct tm tm;
    localtime_r(&secs, &tm);
    cached_len = static_cast<size_t>(
        snprintf(cached, sizeof(cached), "[%04d-%02d-%02d %02d:%02d:%02d.", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
    cached_secs = secs;
  }
  return std::string_view(cached, cached_len);
}

// O_NOFOLLOW: a link planted under a log file's name must not redirect root's writes elsewhere.
int OpenAppend(const std::string& name) {
  return ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0777);
}

}  // namespace

std::string LogFileName(const std::string& dir, const std::string& prefix,
                        const std::string& suffix, absl::Time t, int index) {
  return absl::StrCat(dir, "/", prefix, DateText(t), index, suffix);
}

absl::StatusOr<int> ParseIndex(const std::string& dir, const std::string& prefix,
                               const std::string& suffix, const std::string& name) {
  std::string head = dir + "/";
  if (!absl::StartsWith(name, head)) return absl::InvalidArgumentError("invalid log filename");
  std::string rest = name.substr(head.size());
  RE2 re(absl::StrCat(prefix, "[0-9]{8}(.*)", suffix), RE2::Quiet);
  std::string captured;
  if (!re.ok() || !RE2::PartialMatch(rest, re, &captured)) {
    return absl::InvalidArgumentError("parse idx failed: invalid format");
  }
  int index = 0;
  if (!absl::SimpleAtoi(captured, &index)) {
    return absl::InvalidArgumentError(
        absl::StrCat("parse idx failed: invalid number \"", captured, "\""));
  }
  return index;
}

// Everything the writer thread uses: shared between the logger and the thread, so a writer held
// by its file past the logger's close still has it.
struct RotateLogger::Core {
  Core() { live_loggers.fetch_add(1, std::memory_order_relaxed); }
  ~Core() {
    if (fd >= 0) ::close(fd);
    live_loggers.fetch_sub(1, std::memory_order_relaxed);
  }

  // The writer thread: takes the queue whole, writes it, and again until the logger closes.
  void Run();
  // Rotation decision for the line numbered `count`; writer only.
  void Rotate(uint64_t count, bool* checked_exists);
  void WritePending();
  bool SwitchTo(const std::string& name);
  std::string Line(Level at, std::string_view message);

  static inline std::atomic<int64_t> live_loggers{0};

  std::string dir, prefix, suffix;
  int64_t size_limit = 0;
  common::Clock* clock = nullptr;
  WriteFn write;
  std::atomic<Level> level{Level::kDebug};
  std::atomic<uint64_t> dropped_total{0};

  // Guards queue, dropped, closing, done and current_file.
  std::mutex mu;
  std::condition_variable work_cv;  // lines queued, or closing
  std::condition_variable done_cv;  // done
  std::vector<std::string> queue;
  uint64_t dropped = 0;  // lines dropped since the writer last took the queue
  bool closing = false;
  bool done = false;  // the writer has written everything and closed the file
  std::string current_file;
  std::thread thread;  // guarded by mu; joined or detached by Close

  // The writer's state.
  int fd = -1;
  int index = 0;
  uint64_t count = 0;
  std::string pending;
  std::vector<std::string> batch;
};

absl::StatusOr<std::unique_ptr<RotateLogger>> RotateLogger::Open(const Options& options) {
  auto logger = std::make_shared<Core>();
  logger->dir = LogDirectory(options.dir);
  logger->prefix = options.prefix.empty() ? "brindle_" : options.prefix;
  logger->suffix = LogSuffix(options.suffix);
  int64_t size_mb = options.size_mb < 1 ? 50 : options.size_mb;
  logger->size_limit = size_mb * 1048576;
  logger->clock = options.clock != nullptr ? options.clock : &common::SystemClock();
  logger->level = ParseLevel(options.level.empty() ? "DEBUG" : options.level);

  // The directory as it appears in file names: "." when empty, one trailing "/" removed.
  std::string& dir = logger->dir;
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  // Starting index: the newest of today's files, one more when it is already over the limit.
  absl::Time now = logger->clock->Now();
  std::string today = absl::StrCat(dir, "/", logger->prefix, DateText(now));
  // Missing directories get 0777 less the umask; one that exists keeps the mode it has.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return absl::InternalError(absl::StrCat("mkdir ", dir, ": ", ec.message()));
  if (DIR* d = opendir(dir.c_str())) {
    std::string best;
    struct timespec best_mtime = {0, 0};
    off_t best_size = 0;
    while (struct dirent* e = readdir(d)) {
      std::string full = absl::StrCat(dir, "/", e->d_name);
      if (!absl::StartsWith(full, today)) continue;
      struct stat st;
      if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      bool newer = best.empty() || st.st_mtim.tv_sec > best_mtime.tv_sec ||
                   (st.st_mtim.tv_sec == best_mtime.tv_sec &&
                    (st.st_mtim.tv_nsec > best_mtime.tv_nsec ||
                     (st.st_mtim.tv_nsec == best_mtime.tv_nsec && full > best)));
      if (newer) {
        best = full;
        best_mtime = st.st_mtim;
        best_size = st.st_size;
      }
    }
    closedir(d);
    if (!best.empty()) {
      absl::StatusOr<int> index = ParseIndex(dir, logger->prefix, logger->suffix, best);
      logger->index = index.ok() ? *index : 0;
      if (best_size > logger->size_limit) ++logger->index;
    }
  }

  std::string name = LogFileName(dir, logger->prefix, logger->suffix, now, logger->index);
  logger->fd = OpenAppend(name);
  if (logger->fd < 0) {
    int err = errno;
    return absl::ErrnoToStatus(err, absl::StrCat("open ", name));
  }
  logger->current_file = name;
  logger->write = options.write;
  absl::StatusOr<std::thread> thread =
      common::StartThread("agent-log", [core = logger] { core->Run(); });
  if (!thread.ok()) {
    return absl::ResourceExhaustedError(
        absl::StrCat("start the log writer: ", thread.status().message()));
  }
  logger->thread = std::move(*thread);
  return std::unique_ptr<RotateLogger>(new RotateLogger(std::move(logger)));
}

RotateLogger::~RotateLogger() { Close(kCloseWait); }

Level RotateLogger::level() const { return core_->level.load(std::memory_order_relaxed); }
void RotateLogger::set_level(Level level) { core_->level.store(level, std::memory_order_relaxed); }
uint64_t RotateLogger::dropped() const { return core_->dropped_total.load(); }
int64_t RotateLogger::live() { return Core::live_loggers.load(); }

std::string RotateLogger::current_file() {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->current_file;
}

std::string RotateLogger::Core::Line(Level at, std::string_view message) {
  timespec ts = absl::ToTimespec(clock->Now());
  std::string line;
  line.reserve(40 + message.size());
  line.append(SecondPrefix(ts.tv_sec));
  absl::StrAppend(&line, absl::Dec(ts.tv_nsec / 1000, absl::kZeroPad6), "] ");
  line.append(kLevelTag[static_cast<int>(at)]);
  line.append(message);
  if (!message.empty() && message.back() != '\n') line.push_back('\n');
  return line;
}

bool RotateLogger::Push(Level level, std::string_view message) {
  Core& c = *core_;
  std::string line = c.Line(level, message);
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.closing) return false;
  if (c.queue.size() >= kQueueCapacity) {
    ++c.dropped;
    c.dropped_total.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  c.queue.push_back(std::move(line));
  // The writer waits only on an empty queue.
  if (c.queue.size() == 1) c.work_cv.notify_one();
  return true;
}

bool RotateLogger::Close(absl::Duration limit) {
  Core& c = *core_;
  std::unique_lock<std::mutex> lock(c.mu);
  if (c.closing && !c.thread.joinable()) return c.done;  // closed before
  c.closing = true;  // from here on lines are refused, so the queue only shrinks
  c.work_cv.notify_one();
  const bool done =
      c.done_cv.wait_for(lock, absl::ToChronoNanoseconds(limit), [&c] { return c.done; });
  std::thread thread = std::move(c.thread);
  lock.unlock();
  if (thread.joinable()) {
    if (done) {
      thread.join();
    } else {
      thread.detach();  // it holds the core until its write returns
    }
  }
  return done;
}

void RotateLogger::Core::Run() {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    work_cv.wait(lock, [this] { return closing || !queue.empty(); });
    if (queue.empty()) break;  // closing, and everything written
    batch.swap(queue);
    const uint64_t lost = dropped;
    dropped = 0;
    lock.unlock();
    if (lost > 0) {
      batch.push_back(Line(Level::kWarn,
                           absl::StrCat("[log] ", lost, " lines dropped: the log queue was full")));
    }
    bool checked_exists = false;
    for (std::string& line : batch) {
      Rotate(++count, &checked_exists);
      pending.append(line);
    }
    batch.clear();
    WritePending();
    // A burst's lines are gone: what the writer keeps is sized for ordinary traffic.
    if (pending.capacity() > kKeptBuffer) std::string().swap(pending);
    if (batch.capacity() > kQueueCapacity) std::vector<std::string>().swap(batch);
    lock.lock();
  }
  // Closed without the lock: on a hung mount close() may block too, and a close waiting with its
  // time limit must still get the lock back.
  const int last = fd;
  fd = -1;
  lock.unlock();
  if (last >= 0) ::close(last);
  lock.lock();
  done = true;
  done_cv.notify_all();
}

void RotateLogger::Core::WritePending() {
  size_t off = 0;
  bool failed = false;
  while (off < pending.size() && fd >= 0) {
    ssize_t n = write ? write(fd, pending.data() + off, pending.size() - off)
                      : ::write(fd, pending.data() + off, pending.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;  // write errors on the log are otherwise ignored
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (failed && off > 0) {
    // A write cut short (a full disk) left part of a line: it is cut back to the last whole
    // line, so the next line is not glued to a fragment.
    const size_t last = pending.rfind('\n', off - 1);
    const size_t whole = last == std::string::npos ? 0 : last + 1;
    struct stat st;
    if (whole < off && ::fstat(fd, &st) == 0) {
      (void)::ftruncate(fd, st.st_size - static_cast<off_t>(off - whole));
    }
  }
  pending.clear();
}

bool RotateLogger::Core::SwitchTo(const std::string& name) {
  int next = OpenAppend(name);
  if (next < 0) return false;  // stay on the current file; the next check tries again
  WritePending();
  ::close(fd);
  fd = next;
  std::lock_guard<std::mutex> lock(mu);
  current_file = name;
  return true;
}

void RotateLogger::Core::Rotate(uint64_t n, bool* checked_exists) {
  if (n % 100 == 0) {
    WritePending();
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    if (st.st_size >= size_limit) {
      std::string name = LogFileName(dir, prefix, suffix, clock->Now(), index + 1);
      if (SwitchTo(name)) ++index;
    }
    return;
  }
  // Within one hand-over from the queue the answer cannot change in a way that matters, so the
  // existence check is made once per batch rather than once per line.
  if (*checked_exists) return;
  *checked_exists = true;
  std::string name = LogFileName(dir, prefix, suffix, clock->Now(), index);
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) SwitchTo(name);
}

}  // namespace framework::log
