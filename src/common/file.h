// SPDX-License-Identifier: Apache-2.0
// Shared file helpers and the buffered line reader used by the host readers and the loaders.
#ifndef COMMON_FILE_H_
#define COMMON_FILE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace common::file {

// Upper bound on what ToString reads: /proc and /etc files are small; a larger file is cut there.
inline constexpr size_t kMaxFileBytes = 64 << 20;

// True when the status of `path` can be read (stat succeeds).
bool IsExist(const std::string& path);

// The whole file as text, at most `max_bytes`. Errors carry the path and the system's error text.
absl::StatusOr<std::string> ToString(const std::string& path, size_t max_bytes = kMaxFileBytes);

// ToString for a file of the proc file system read again and again (a host reader's /proc/stat):
// its descriptor is kept open and the next read of the same path starts again from offset 0,
// which makes the kernel produce the figures of that moment: a read is two system calls (the
// text, then its end) instead of four. A file of any other file system (a test's tree) is opened
// anew each time, as by ToString. A failed read of a kept descriptor closes it and opens the path
// again. Thread-safe; at most kKeptFiles descriptors are kept.
absl::StatusOr<std::string> ReadProcFile(const std::string& path, size_t max_bytes = kMaxFileBytes);
inline constexpr size_t kKeptFiles = 32;

// ReadProcFile into `*out`, whose storage is reused: a buffer that has held the file once reads it
// again without allocating. `*out` holds the text when the read succeeds (empty after an error).
// A buffer grown beyond kReusedBufferBytes is released first, so it keeps no peak.
absl::Status ReadProcFileInto(const std::string& path, std::string* out,
                              size_t max_bytes = kMaxFileBytes);
inline constexpr size_t kReusedBufferBytes = 64 << 10;

// Descriptors ReadProcFile keeps open now.
size_t KeptProcFiles();

// ToString with surrounding white space removed.
absl::StatusOr<std::string> ToTrimString(const std::string& path);

// Reads lines through a 4096-byte buffer. A line longer than the buffer is still returned whole;
// the line break ("\n", and a "\r" before it) is not part of the line; a last line without a
// line break is returned. Not thread-safe; one reader per caller.
class LineReader {
 public:
  static constexpr size_t kBufferSize = 4096;

  // Reads from an open descriptor; the reader does not own it.
  explicit LineReader(int fd) : fd_(fd) {}
  // Reads from text already in memory (fixtures, file contents read whole).
  explicit LineReader(std::string_view text) : text_(text), from_text_(true) {}

  // Next line in `*line`: true for a line, false at the end of input, or an error status when the
  // descriptor cannot be read.
  absl::StatusOr<bool> ReadLine(std::string* line);

 private:
  absl::Status Fill();

  int fd_ = -1;
  std::string_view text_;
  bool from_text_ = false;
  char buf_[kBufferSize];
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// Calls `fn(line)` for each line of `text` (split at "\n", a trailing "\r" removed).
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace common::file

#endif  // COMMON_FILE_H_
