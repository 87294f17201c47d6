// SPDX-License-Identifier: Apache-2.0
#include "framework/log/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "framework/log/rotate.h"

namespace framework::log {
namespace {

std::mutex g_open_mu;  // serialises OpenLogger/Shutdown
// The process-wide logger. Callers hold g_logger_mu shared while they hand a line over (which
// never waits for the file); a reopen swaps the pointer exclusively, so once it has the lock no
// caller can reach the replaced logger, which is closed and freed.
std::shared_mutex g_logger_mu;
RotateLogger* g_logger = nullptr;  // guarded by g_logger_mu
std::atomic<bool> g_shutdown{false};

// Replaces the process-wide logger; the replaced one is closed and freed.
void Replace(std::unique_ptr<RotateLogger> next) {
  std::unique_ptr<RotateLogger> old;
  {
    std::unique_lock<std::shared_mutex> lock(g_logger_mu);
    old.reset(g_logger);
    g_logger = next.release();
  }
  if (old != nullptr) old->Close(kCloseWait);
}

absl::Status OpenLocked(const Options& options);  // g_open_mu held

void OpenDefaultsIfNone() {
  std::lock_guard<std::mutex> lock(g_open_mu);
  {
    std::shared_lock<std::shared_mutex> read(g_logger_mu);
    if (g_logger != nullptr || g_shutdown.load(std::memory_order_relaxed)) return;
  }
  if (absl::Status st = OpenLocked(Options{}); !st.ok()) {
    std::string line = absl::StrCat("Init Logger fail: ", st.message(), "\n");
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
  }
}

// Runs `fn` with the process-wide logger (opened with the defaults on first use), or not at all
// once it has been shut down.
template <typename Fn>
void WithLogger(Fn fn) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::shared_lock<std::shared_mutex> lock(g_logger_mu);
      if (g_logger != nullptr) {
        fn(*g_logger);
        return;
      }
    }
    if (g_shutdown.load(std::memory_order_relaxed)) return;
    // First use before anyone opened the logger: open it with the defaults, unless someone opened
    // one meanwhile (the configured one must not be replaced by the defaults).
    OpenDefaultsIfNone();
  }
}

}  // namespace

void AppendText(std::string* out, double d) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof(buf), d);
  out->append(buf, r.ptr - buf);
}

namespace {

// The length of the UTF-8 sequence at the start of `s` and its code point; 0 when it is not a
// valid one (a stray byte, a cut, an overlong form, a surrogate).
size_t Utf8Sequence(std::string_view s, uint32_t* cp) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    *cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    *cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    *cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[k]);
    if ((cc & 0xc0) != 0x80) return 0;
    *cp = (*cp << 6) | (cc & 0x3f);
  }
  if ((len == 3 && *cp < 0x800) || (len == 4 && (*cp < 0x10000 || *cp > 0x10ffff)) ||
      (*cp >= 0xd800 && *cp <= 0xdfff)) {
    return 0;
  }
  return len;
}

void AppendEscapedByte(std::string* out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    default:
      out->append("\\x");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
  }
}

}  // namespace

void AppendInserted(std::string* out, std::string_view s, size_t* budget, bool keep_line_end) {
  size_t end = s.size();
  const bool line_end = keep_line_end && end > 0 && s[end - 1] == '\n';
  if (line_end) --end;
  const size_t limit = std::min(end, *budget);
  size_t i = 0;
  while (i < end) {
    uint32_t cp = 0;
    const size_t len = Utf8Sequence(s.substr(i, end - i), &cp);
    const size_t take = len == 0 ? 1 : len;
    if (i + take > limit) break;  // whole characters only
    // C0 and C1 controls, DEL and bytes that are not UTF-8 are written as escapes.
    if (len == 0 || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
      for (size_t k = 0; k < take; ++k)
        AppendEscapedByte(out, static_cast<unsigned char>(s[i + k]));
    } else {
      out->append(s.substr(i, take));
    }
    i += take;
  }
  *budget -= std::min(i, *budget);
  if (i < end) absl::StrAppend(out, "...(", end, " bytes)");
  if (line_end) out->push_back('\n');
}

Level ParseLevel(std::string_view name) {
  if (name == "DEBUG" || name == "debug") return Level::kDebug;
  if (name == "INFO" || name == "info") return Level::kInfo;
  if (name == "WARN" || name == "warn") return Level::kWarn;
  if (name == "ERROR" || name == "error") return Level::kError;
  return Level::kInfo;
}

absl::Status OpenLogger(const Options& options) {
  std::lock_guard<std::mutex> lock(g_open_mu);
  return OpenLocked(options);
}

namespace {

absl::Status OpenLocked(const Options& options) {
  absl::StatusOr<std::unique_ptr<RotateLogger>> opened = RotateLogger::Open(options);
  if (!opened.ok()) return opened.status();
  g_shutdown.store(false, std::memory_order_relaxed);
  Replace(std::move(*opened));
  static bool registered = [] { return std::atexit([] { Shutdown(); }) == 0; }();
  (void)registered;
  return absl::OkStatus();
}

}  // namespace

absl::Status InitLogger(const std::string& dir, const std::string& prefix,
                        const std::string& suffix, int64_t size_mb, const std::string& level) {
  Options options{dir, prefix, suffix, size_mb, level, nullptr};
  absl::Status st = OpenLogger(options);
  if (!st.ok()) {
    std::string line = absl::StrCat("Init Logger fail: ", st.message(), "\n");
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
  }
  return st;
}

std::string LogDirectory(const std::string& configured) {
  return configured.empty() ? "log" : configured;
}

std::string LogSuffix(const std::string& configured) {
  return configured.empty() ? ".log" : configured;
}

void SetLogLevel(std::string_view level) {
  WithLogger([level](RotateLogger& logger) { logger.set_level(ParseLevel(level)); });
}

void Shutdown() {
  std::lock_guard<std::mutex> lock(g_open_mu);
  g_shutdown.store(true, std::memory_order_relaxed);
  Replace(nullptr);
}

std::string CurrentFile() {
  std::shared_lock<std::shared_mutex> lock(g_logger_mu);
  return g_logger == nullptr ? "" : g_logger->current_file();
}

uint64_t DroppedLines() {
  std::shared_lock<std::shared_mutex> lock(g_logger_mu);
  return g_logger == nullptr ? 0 : g_logger->dropped();
}

bool IsEnabled(Level level) { return internal::Enabled(level); }

namespace internal {

bool Enabled(Level level) {
  bool enabled = false;
  WithLogger([&](RotateLogger& logger) { enabled = level >= logger.level(); });
  return enabled;
}

void Write(Level level, const std::string& message) {
  WithLogger([&](RotateLogger& logger) { (void)logger.Push(level, message); });
}

}  // namespace internal

void StderrWrite(const char* file, int line, const std::string& message) {
  const char* base = strrchr(file, '/');
  base = base == nullptr ? file : base + 1;
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char head[64];
  snprintf(head, sizeof(head), "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = absl::StrCat(head, base, ":", line, ": ", message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  fwrite(out.data(), 1, out.size(), stderr);
  fflush(stderr);
}

namespace {
std::atomic<uint64_t> g_repeat_generation{0};
}  // namespace

void ResetRepeatLimits() { g_repeat_generation.fetch_add(1); }

RepeatLimit& RepeatLimitOf(std::string_view kind) {
  constexpr size_t kMaxKinds = 64;
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<RepeatLimit>, std::less<>> kinds;
  static RepeatLimit others;
  std::lock_guard<std::mutex> lock(mu);
  auto it = kinds.find(kind);
  if (it != kinds.end()) return *it->second;
  if (kinds.size() >= kMaxKinds) return others;
  return *kinds.emplace(std::string(kind), std::make_unique<RepeatLimit>()).first->second;
}

std::optional<std::string> RepeatLimit::Take() {
  const absl::Duration now = (clock_ != nullptr ? *clock_ : common::SystemClock()).Monotonic();
  std::lock_guard<std::mutex> lock(mu_);
  if (const uint64_t generation = g_repeat_generation.load(); generation != generation_) {
    generation_ = generation;
    written_ = false;
    left_out_ = 0;
  }
  if (written_ && now - last_ < every_) {
    ++left_out_;
    return std::nullopt;
  }
  written_ = true;
  last_ = now;
  std::string tail =
      left_out_ == 0
          ? ""
          : absl::StrCat("(", left_out_, left_out_ == 1 ? " line" : " lines", " like it left out)");
  left_out_ = 0;
  return tail;
}

}  // namespace framework::log
