// SPDX-License-Identifier: Apache-2.0
#include "agent/toolkits/sys/follow.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "framework/log/log.h"

namespace agent::toolkits::sys {
namespace {

namespace log = framework::log;

constexpr uint32_t kDirEvents =
    IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE | IN_ATTRIB;

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "<base>.1", "<base>-20270104", "<base>.1.old"; never a compressed one.
bool IsRotatedName(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base) return false;
  const char sep = name[base.size()];
  if (sep != '.' && sep != '-') return false;
  for (std::string_view ext : {".gz", ".xz", ".bz2", ".zst", ".lz4", ".Z", ".tmp"}) {
    if (name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext) return false;
  }
  return true;
}

// The file open at `fd` begins with `head`.
bool HeadMatches(int fd, const std::string& head) {
  char now[FileFollower::kHeadBytes];
  const ssize_t n = pread(fd, now, head.size(), 0);
  return n == static_cast<ssize_t>(head.size()) && memcmp(now, head.data(), head.size()) == 0;
}

}  // namespace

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
  link_dir_ = DirOf(path_);
  // One watch on the directory sees writes to the file (and to the rotated one beside it), its
  // moves, removal and re-creation.
  if (inotify_add_watch(inotify_, link_dir_.c_str(), kDirEvents) < 0) {
    close(inotify_);
    inotify_ = -1;
    return false;
  }
  WatchTarget();
  return true;
}

void FileFollower::WatchTarget() {
  // A link's target changes only by a change in the link's directory, which wakes the follower.
  std::string file = path_;
  if (char* real = realpath(path_.c_str(), nullptr); real != nullptr) {
    file = real;
    free(real);
  } else {
    // A link to a file not there yet: its directory, so that the file's creation is seen.
    char target[4096];
    const ssize_t n = readlink(path_.c_str(), target, sizeof(target) - 1);
    if (n > 0) {
      const std::string t(target, static_cast<size_t>(n));
      file = t[0] == '/' ? t : link_dir_ + "/" + t;
    }
  }
  file_name_ = BaseOf(file);
  std::string dir = DirOf(file);
  struct stat a {};
  struct stat b {};
  if (stat(dir.c_str(), &a) != 0 ||
      (stat(link_dir_.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)) {
    dir.clear();  // the link's own directory (or none yet)
  }
  if (dir == target_dir_) return;
  if (target_wd_ >= 0) inotify_rm_watch(inotify_, target_wd_);
  target_wd_ = -1;
  target_dir_ = dir;
  if (!dir.empty()) target_wd_ = inotify_add_watch(inotify_, dir.c_str(), kDirEvents);
}

std::string FileFollower::FileDir() const { return target_dir_.empty() ? link_dir_ : target_dir_; }

bool FileFollower::SameHead(const Open& f) { return f.head.empty() || HeadMatches(f.fd, f.head); }

void FileFollower::NoteHead(Open& f) {
  if (f.head.size() >= kHeadBytes || f.offset <= f.head.size()) return;
  char head[kHeadBytes];
  const ssize_t n = pread(f.fd, head, std::min<uint64_t>(kHeadBytes, f.offset), 0);
  if (n > 0) f.head.assign(head, static_cast<size_t>(n));
}

std::string FileFollower::FindCopy(const std::string& head, uint64_t size, uint64_t skip_ino,
                                   int64_t since) const {
  const std::string dir = FileDir();
  const std::string& base = file_name_;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return "";
  std::string best;
  int64_t best_mtime = 0;
  // A directory of many files is looked through only so far.
  int budget = 10000;
  while (dirent* e = readdir(d)) {
    if (--budget < 0) break;
    if (!IsRotatedName(e->d_name, base)) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino == skip_ino ||
        static_cast<uint64_t>(st.st_size) < size || st.st_mtime < since) {
      continue;
    }
    if (!head.empty()) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const bool same = HeadMatches(fd, head);
      close(fd);
      if (!same) continue;
    }
    if (best.empty() || st.st_mtime > best_mtime) {
      best = path;
      best_mtime = st.st_mtime;
    }
  }
  closedir(d);
  return best;
}

void FileFollower::ReadCopy(const std::string& copy, const Open& from,
                            const std::function<void(std::string_view)>& on_line) {
  Open c;
  c.fd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  if (c.fd < 0 || lseek(c.fd, static_cast<off_t>(from.offset), SEEK_SET) < 0) {
    Close(c);
    return;
  }
  c.offset = from.offset;
  c.buffer = from.buffer;
  c.skipping = from.skipping;
  ReadToEnd(c, on_line);
  Close(c);
}

void FileFollower::ReadCopyBeyond(const Open& f,
                                  const std::function<void(std::string_view)>& on_line) {
  const std::string copy = FindCopy(f.head, f.offset, f.ino, 0);
  if (copy.empty()) {
    log::WARN("[sys][CollectKernelLog]", path_,
              "was truncated and no copy of it was found: what was written to it since the last "
              "read is not seen");
    return;
  }
  ReadCopy(copy, f, on_line);
}

void FileFollower::ReadRotatedSince(int64_t since,
                                    const std::function<void(std::string_view)>& on_line) {
  struct stat cur {};
  const uint64_t skip = stat(path_.c_str(), &cur) == 0 ? cur.st_ino : 0;
  const std::string copy = FindCopy("", 0, skip, since);
  if (copy.empty()) return;
  log::INFO("[sys][CollectKernelLog] reading the rotated", copy, "first");
  ReadCopy(copy, Open(), on_line);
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
    // A short read of a file is its end for now: what is written later wakes the follower, which
    // reads again, so the read that would only find the end is saved.
    if (static_cast<size_t>(n) < sizeof(chunk)) break;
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
      WatchTarget();
      cur_.fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (cur_.fd < 0) return;
      struct stat st {};
      fstat(cur_.fd, &st);
      cur_.dev = st.st_dev;
      cur_.ino = st.st_ino;
      cur_.last_data = now;
    }
    struct stat st {};
    if (fstat(cur_.fd, &st) == 0 &&
        (static_cast<uint64_t>(st.st_size) < cur_.offset || (head_check_due_ && !SameHead(cur_)))) {
      // Truncated in place, perhaps grown again since: what was written after the last read is
      // in the copy, then the file is read from its beginning.
      ReadCopyBeyond(cur_, on_line);
      lseek(cur_.fd, 0, SEEK_SET);
      cur_.offset = 0;
      cur_.buffer.clear();
      cur_.skipping = false;
      cur_.head.clear();
    }
    ReadToEnd(cur_, on_line);
    NoteHead(cur_);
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

void FileFollower::Run(const std::function<void(std::string_view)>& on_line, common::StopFlag& stop,
                       const std::function<void()>& caught_up) {
  const int stop_fd = stop.WakeFd();
  while (!stop.raised()) {
    ReadAvailable(on_line);
    if (caught_up) caught_up();
    // Wait for a change or the stop: never spin at the end of the file. A rotated file still held
    // is looked at each second, for the end of its grace; so is everything when the stop has no
    // descriptor.
    pollfd p[2] = {{inotify_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int timeout_ms = old_.fd >= 0 || stop_fd < 0 ? 1000 : -1;
    // Writes alone (IN_MODIFY) cannot have put another file in place: the file's first bytes are
    // looked at again only after other changes (a copytruncate makes its copy beside the file)
    // or when events were lost.
    head_check_due_ = false;
    if (poll(p, stop_fd >= 0 ? 2 : 1, timeout_ms) > 0 && (p[0].revents & POLLIN) != 0) {
      alignas(inotify_event) char events[4096];
      ssize_t n;
      while ((n = read(inotify_, events, sizeof(events))) > 0) {
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(events + at);
          if ((e->mask & ~static_cast<uint32_t>(IN_MODIFY)) != 0) head_check_due_ = true;
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
    }
  }
  head_check_due_ = true;
}

}  // namespace agent::toolkits::sys
