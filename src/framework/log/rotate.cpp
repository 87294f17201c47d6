// SPDX-License-Identifier: Apache-2.0
#include "framework/log/rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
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

absl::StatusOr<RotateLogger*> RotateLogger::Open(const Options& options) {
  std::unique_ptr<RotateLogger> logger(new RotateLogger());
  logger->dir_ = LogDirectory(options.dir);
  logger->prefix_ = options.prefix.empty() ? "brindle_" : options.prefix;
  logger->suffix_ = options.suffix.empty() ? ".log" : options.suffix;
  int64_t size_mb = options.size_mb < 1 ? 50 : options.size_mb;
  logger->size_limit_ = size_mb * 1048576;
  logger->clock_ = options.clock != nullptr ? options.clock : &common::SystemClock();
  logger->level_ = ParseLevel(options.level.empty() ? "DEBUG" : options.level);

  // The directory as it appears in file names: "." when empty, one trailing "/" removed.
  std::string& dir = logger->dir_;
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  // Starting index: the newest of today's files, one more when it is already over the limit.
  absl::Time now = logger->clock_->Now();
  std::string today = absl::StrCat(dir, "/", logger->prefix_, DateText(now));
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
      absl::StatusOr<int> index = ParseIndex(dir, logger->prefix_, logger->suffix_, best);
      logger->index_ = index.ok() ? *index : 0;
      if (best_size > logger->size_limit_) ++logger->index_;
    }
  }

  std::string name = LogFileName(dir, logger->prefix_, logger->suffix_, now, logger->index_);
  logger->fd_ = OpenAppend(name);
  if (logger->fd_ < 0) {
    int err = errno;
    return absl::ErrnoToStatus(err, absl::StrCat("open ", name));
  }
  logger->current_file_ = name;
  return logger.release();
}

RotateLogger::~RotateLogger() { Close(); }

std::string RotateLogger::current_file() {
  std::lock_guard<std::mutex> lock(mu_);
  return current_file_;
}

bool RotateLogger::Push(Level level, std::string_view message) {
  absl::Time now = clock_->Now();
  timespec ts = absl::ToTimespec(now);
  std::string line;
  line.reserve(40 + message.size());
  line.append(SecondPrefix(ts.tv_sec));
  absl::StrAppend(&line, ts.tv_nsec / 1000, "] ");
  line.append(kLevelTag[static_cast<int>(level)]);
  line.append(message);
  if (!message.empty() && message.back() != '\n') line.push_back('\n');

  std::unique_lock<std::mutex> lock(mu_);
  not_full_.wait(lock, [&] { return closing_ || queue_.size() < kQueueCapacity; });
  if (closing_) return false;
  queue_.push_back(std::move(line));
  // The caller writing now takes this line too before it stops.
  if (!writing_) WriteQueued(lock);
  return true;
}

void RotateLogger::Close() {
  std::unique_lock<std::mutex> lock(mu_);
  closing_ = true;  // from here on lines are refused, so the queue only shrinks
  not_full_.notify_all();
  writer_done_.wait(lock, [&] { return !writing_; });
  WriteQueued(lock);
  // No caller can become the writer any more: the file is this one's to close.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RotateLogger::WriteQueued(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  while (!queue_.empty()) {
    batch_.swap(queue_);
    lock.unlock();
    not_full_.notify_all();
    bool checked_exists = false;
    for (std::string& line : batch_) {
      Rotate(++count_, &checked_exists);
      pending_.append(line);
    }
    batch_.clear();
    WritePending();
    // A burst's lines are gone: what the writer keeps is sized for ordinary traffic.
    if (pending_.capacity() > kKeptBuffer) std::string().swap(pending_);
    lock.lock();
  }
  writing_ = false;
  writer_done_.notify_all();
}

void RotateLogger::WritePending() {
  size_t off = 0;
  while (off < pending_.size() && fd_ >= 0) {
    ssize_t n = ::write(fd_, pending_.data() + off, pending_.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // write errors on the log are ignored
    off += static_cast<size_t>(n);
  }
  pending_.clear();
}

bool RotateLogger::SwitchTo(const std::string& name) {
  int fd = OpenAppend(name);
  if (fd < 0) return false;  // stay on the current file; the next check tries again
  WritePending();
  ::close(fd_);
  fd_ = fd;
  std::lock_guard<std::mutex> lock(mu_);
  current_file_ = name;
  return true;
}

void RotateLogger::Rotate(uint64_t count, bool* checked_exists) {
  if (count % 100 == 0) {
    WritePending();
    struct stat st;
    if (::fstat(fd_, &st) != 0) return;
    if (st.st_size >= size_limit_) {
      std::string name = LogFileName(dir_, prefix_, suffix_, clock_->Now(), index_ + 1);
      if (SwitchTo(name)) ++index_;
    }
    return;
  }
  // Within one hand-over from the queue the answer cannot change in a way that matters, so the
  // existence check is made once per batch rather than once per line.
  if (*checked_exists) return;
  *checked_exists = true;
  std::string name = LogFileName(dir_, prefix_, suffix_, clock_->Now(), index_);
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) SwitchTo(name);
}

}  // namespace framework::log
