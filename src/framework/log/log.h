// SPDX-License-Identifier: Apache-2.0
// The process-wide rotating logger and the plain standard-error logger.
//
// File lines look like "[2026-12-14 09:05:03.58211] [INFO][main] start agent success". Callers
// only format and queue a line: the logger's own writer thread appends the queued lines to the
// current file and decides rotation (a size check of the open file at every hundredth line,
// otherwise a check that the file for the current date and index still exists: a new day or a
// file removed from outside starts a new file). No caller ever waits for the file, so a slow or
// hung log disk holds nothing but the writer: a line that finds the queue full (kQueueCapacity
// lines) is dropped and counted, and the writer logs the count once it has taken the queue.
// Every function here may be called from any thread.
#ifndef FRAMEWORK_LOG_LOG_H_
#define FRAMEWORK_LOG_LOG_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "common/clock.h"
#include "framework/log/text.h"

namespace framework::log {

enum class Level : int { kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// "DEBUG"/"debug" ... "ERROR"/"error"; any other text is INFO.
Level ParseLevel(std::string_view name);

inline constexpr size_t kQueueCapacity = 1000;
// How long a close waits for the writer to write out the queue; a writer held longer by its file
// finishes on its own.
inline constexpr absl::Duration kCloseWait = absl::Seconds(2);

// How the writer writes to the file: ::write unless set (tests hold or slow the writer).
using WriteFn = std::function<ssize_t(int fd, const char* data, size_t size)>;

struct Options {
  std::string dir;                 // empty: "log"
  std::string prefix;              // empty: "brindle_"
  std::string suffix;              // empty: ".log"
  int64_t size_mb = 0;             // below 1: 50
  std::string level;               // empty: "DEBUG"
  common::Clock* clock = nullptr;  // dates in names and lines; nullptr: the system clock
  WriteFn write;
};

// Opens (or reopens) the process-wide logger. A logger already open is replaced and freed; the
// lines it had accepted are written to its file before it closes (waiting at most kCloseWait).
// On failure returns the error and leaves the previous logger in place.
absl::Status OpenLogger(const Options& options);

// OpenLogger, and on failure prints "Init Logger fail: <error>" to standard output and returns the
// error (the agent then ends with status 255).
absl::Status InitLogger(const std::string& dir, const std::string& prefix,
                        const std::string& suffix, int64_t size_mb, const std::string& level);

void SetLogLevel(std::string_view level);

// The directory a logger opened with `configured` writes to: "log" when it is empty.
std::string LogDirectory(const std::string& configured);
// The file name suffix a logger opened with `configured` uses: ".log" when it is empty.
std::string LogSuffix(const std::string& configured);

// Writes out every queued line and closes the logger, waiting at most kCloseWait for its file;
// lines logged afterwards are dropped. Called on the way out of the process.
void Shutdown();

// Lines the process-wide logger dropped because its queue was full, since it opened.
uint64_t DroppedLines();

// Path of the file the process-wide logger currently writes to ("" before the first open).
std::string CurrentFile();

// True when a line of `level` would be written (lets callers skip building costly messages).
bool IsEnabled(Level level);

namespace internal {
bool Enabled(Level level);
void Write(Level level, const std::string& message);
}  // namespace internal

// Plain operations: the values joined by single spaces, then a newline; text values are escaped
// and capped (JoinLine).
template <typename... Args>
void DEBUG(const Args&... args) {
  if (internal::Enabled(Level::kDebug)) internal::Write(Level::kDebug, JoinLine(args...));
}
template <typename... Args>
void INFO(const Args&... args) {
  if (internal::Enabled(Level::kInfo)) internal::Write(Level::kInfo, JoinLine(args...));
}
template <typename... Args>
void WARN(const Args&... args) {
  if (internal::Enabled(Level::kWarn)) internal::Write(Level::kWarn, JoinLine(args...));
}
template <typename... Args>
void ERROR(const Args&... args) {
  if (internal::Enabled(Level::kError)) internal::Write(Level::kError, JoinLine(args...));
}

// Formatted operations (printf-style, checked at compile time). Inserted text values are escaped
// and capped (FormatLine).
template <typename... Args>
void DEBUGF(const absl::FormatSpec<Args...>& format, const Args&... args) {
  if (internal::Enabled(Level::kDebug)) {
    internal::Write(Level::kDebug, FormatLine(format, args...));
  }
}
template <typename... Args>
void INFOF(const absl::FormatSpec<Args...>& format, const Args&... args) {
  if (internal::Enabled(Level::kInfo)) {
    internal::Write(Level::kInfo, FormatLine(format, args...));
  }
}
template <typename... Args>
void WARNF(const absl::FormatSpec<Args...>& format, const Args&... args) {
  if (internal::Enabled(Level::kWarn)) {
    internal::Write(Level::kWarn, FormatLine(format, args...));
  }
}
template <typename... Args>
void ERRORF(const absl::FormatSpec<Args...>& format, const Args&... args) {
  if (internal::Enabled(Level::kError)) {
    internal::Write(Level::kError, FormatLine(format, args...));
  }
}

// The lines of one kind that a retry loop writes again and again (one object per kind, e.g. a
// static at the place that writes them): the first is written, then at most one per `every`,
// which tells how many were left out since the one before: "... (37 lines like it left out)". A
// kind that stays quiet for `every` starts again with a line at once.
class RepeatLimit {
 public:
  explicit RepeatLimit(absl::Duration every = absl::Minutes(1), common::Clock* clock = nullptr)
      : every_(every), clock_(clock) {}
  RepeatLimit(const RepeatLimit&) = delete;
  RepeatLimit& operator=(const RepeatLimit&) = delete;

  // Nothing when this line is left out; otherwise what it ends with ("" or the count).
  std::optional<std::string> Take();

 private:
  std::mutex mu_;
  uint64_t generation_ = 0;  // of ResetRepeatLimits when last looked at; guarded by mu_
  const absl::Duration every_;
  common::Clock* const clock_;
  bool written_ = false;   // guarded by mu_
  absl::Duration last_{};  // monotonic time of the last line written; guarded by mu_
  uint64_t left_out_ = 0;  // guarded by mu_
};

// A process-wide RepeatLimit (one minute, the system clock) for each of a few kinds named by the
// code (a tag such as "[grpc][Update]"): for lines written by one place for several callers.
// Past 64 kinds, the further ones share one.
RepeatLimit& RepeatLimitOf(std::string_view kind);

// Every RepeatLimit starts again as if new (tests that read the log begin with it).
void ResetRepeatLimits();

// ERROR and ERRORF through a RepeatLimit.
template <typename... Args>
void ERROR_LIMITED(RepeatLimit& limit, const Args&... args) {
  if (!internal::Enabled(Level::kError)) return;
  std::optional<std::string> tail = limit.Take();
  if (!tail) return;
  internal::Write(Level::kError,
                  tail->empty() ? JoinLine(args...) : JoinLine(args..., std::string_view(*tail)));
}
template <typename... Args>
void ERRORF_LIMITED(RepeatLimit& limit, const absl::FormatSpec<Args...>& format,
                    const Args&... args) {
  if (!internal::Enabled(Level::kError)) return;
  std::optional<std::string> tail = limit.Take();
  if (!tail) return;
  std::string line = FormatLine(format, args...);
  if (!tail->empty()) {
    // The count goes before the line's end.
    const bool newline = !line.empty() && line.back() == '\n';
    if (newline) line.pop_back();
    absl::StrAppend(&line, " ", *tail, newline ? "\n" : "");
  }
  internal::Write(Level::kError, line);
}

// Standard-error logger: "2026/12/14 09:05:03 main.cpp:42: message".
void StderrWrite(const char* file, int line, const std::string& message);

}  // namespace framework::log

// The plain standard-error logger; the header names the calling source line.
#define AGENT_STDERR(...) \
  ::framework::log::StderrWrite(__FILE__, __LINE__, ::framework::log::JoinWords(__VA_ARGS__))
#define AGENT_STDERRF(...) \
  ::framework::log::StderrWrite(__FILE__, __LINE__, ::framework::log::FormatLine(__VA_ARGS__))

#endif  // FRAMEWORK_LOG_LOG_H_
