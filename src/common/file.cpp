// SPDX-License-Identifier: Apache-2.0
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"

namespace common::file {

bool IsExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

absl::StatusOr<std::string> ToString(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return absl::ErrnoToStatus(errno, absl::StrCat("open ", path));
  }
  std::string out;
  char buf[16384];
  while (out.size() < max_bytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof(buf), max_bytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return absl::ErrnoToStatus(err, absl::StrCat("read ", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

absl::StatusOr<std::string> ToTrimString(const std::string& path) {
  absl::StatusOr<std::string> text = ToString(path);
  if (!text.ok()) return text.status();
  return std::string(absl::StripAsciiWhitespace(*text));
}

absl::Status LineReader::Fill() {
  if (begin_ > 0) {
    std::memmove(buf_, buf_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (from_text_) {
    size_t n = std::min(text_.size(), kBufferSize - end_);
    std::memcpy(buf_ + end_, text_.data(), n);
    text_.remove_prefix(n);
    end_ += n;
    if (n == 0) eof_ = true;
    return absl::OkStatus();
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_ + end_, kBufferSize - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return absl::ErrnoToStatus(errno, "read");
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
    return absl::OkStatus();
  }
}

absl::StatusOr<bool> LineReader::ReadLine(std::string* line) {
  line->clear();
  for (;;) {
    const char* start = buf_ + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    if (nl != nullptr) {
      size_t len = static_cast<const char*>(nl) - start;
      line->append(start, len);
      begin_ += len + 1;
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
    // No line break in the buffer: keep what we have and read on, so long lines come out whole.
    line->append(start, end_ - begin_);
    begin_ = end_ = 0;
    if (eof_) {
      if (line->empty()) return false;
      if (line->back() == '\r') line->pop_back();
      return true;
    }
    absl::Status st = Fill();
    if (!st.ok()) return st;
  }
}

}  // namespace common::file
