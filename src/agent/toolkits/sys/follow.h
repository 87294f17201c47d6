// SPDX-License-Identifier: Apache-2.0
// Following a log file by name across rotation, truncation and links, woken by inotify.
#ifndef AGENT_TOOLKITS_SYS_FOLLOW_H_
#define AGENT_TOOLKITS_SYS_FOLLOW_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "common/clock.h"

namespace agent::toolkits::sys {

// Longest line kept; the rest of a longer one is dropped.
inline constexpr size_t kMaxLine = 64 << 10;

// Follows a file by name: from its start, across rotation and truncation, waiting for changes with
// inotify (never spinning at the end). Lines are given without their "\n"; a partial last line is
// held until completed; lines are cut at 64 KiB. The file need not exist yet. A path that is a
// symbolic link is followed into the directory of its target too, and again when it changes.
//
// Rotation (the path names another file, by device and inode): the old file stays open and is
// read on before the new one, since its writer may go on appending to it for a while (until it
// reopens the path); it is closed once it has been quiet for kRotateGrace, or for kRotateSettle
// while the new file has data. A partial line left in it then is dropped (with a warning), never
// given as a whole one.
//
// Truncation in place (copytruncate): a file is known by its first bytes as well as its size, so
// a file truncated and grown again past the old position is noticed. What the copy beside it
// (same first bytes) holds beyond the old position is read before the file from its start.
class FileFollower {
 public:
  static constexpr absl::Duration kRotateGrace = absl::Seconds(30);
  static constexpr absl::Duration kRotateSettle = absl::Seconds(1);

  // `clock` (monotonic readings for the grace periods) must outlive the follower; nullptr: the
  // system clock.
  explicit FileFollower(std::string path, common::Clock* clock = nullptr);
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Sets up the change notification; false (errno set) when it cannot.
  bool Start();
  // Readable (nonblocking) when the file's directory changed, once started.
  int wake_fd() const { return inotify_; }
  // Gives what can be read now.
  void ReadAvailable(const std::function<void(std::string_view)>& on_line);
  // Reads and waits until `stop` is raised; `caught_up`, when given, after each read to the end.
  void Run(const std::function<void(std::string_view)>& on_line, common::StopFlag& stop,
           const std::function<void()>& caught_up = nullptr);
  // Before the first read, for a restart: the newest rotated copy beside the file (an
  // uncompressed "<name>.1", "<name>-20270104" and the like) that changed at or after Unix second
  // `since` is read whole, since what was written while nobody followed may be there.
  void ReadRotatedSince(int64_t since, const std::function<void(std::string_view)>& on_line);

  // Bytes of a file's beginning that tell it from another written in the same place.
  static constexpr size_t kHeadBytes = 256;

 private:
  // One open file and what has been read of it.
  struct Open {
    int fd = -1;
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t offset = 0;
    std::string buffer;  // a partial line
    bool skipping = false;
    bool had_data = false;
    absl::Duration last_data;  // monotonic reading
    std::string head;          // its first bytes read so far (at most kHeadBytes)
  };

  // Reads `f` to its end, giving its whole lines.
  void ReadToEnd(Open& f, const std::function<void(std::string_view)>& on_line);
  void Close(Open& f);
  // The first bytes of `f` as they are now, against what was read of them.
  bool SameHead(const Open& f);
  void NoteHead(Open& f);
  // Where the path leads when it is a link: that directory is watched too.
  void WatchTarget();
  // The directory the file is in (its link's target's).
  std::string FileDir() const;
  // A rotated copy beside the file (ino other than `skip_ino`) that begins with `head` and holds
  // at least `size` bytes, changed at or after `since` (Unix seconds), the newest; "" if none.
  std::string FindCopy(const std::string& head, uint64_t size, uint64_t skip_ino,
                       int64_t since) const;
  // Reads the lines `copy` holds beyond where `f` stood.
  void ReadCopyBeyond(const Open& f, const std::function<void(std::string_view)>& on_line);
  // Reads the file `copy` on from where `from` stood (its position and partial line) to its end.
  void ReadCopy(const std::string& copy, const Open& from,
                const std::function<void(std::string_view)>& on_line);

  std::string path_;
  std::string link_dir_;    // the directory of the path itself
  std::string target_dir_;  // the directory of what it links to; "" when it is no link
  std::string file_name_;   // the file's own name (its link's target's)
  common::Clock& clock_;
  Open cur_;
  Open old_;  // the file rotated away, while its writer may still append
  int inotify_ = -1;
  int target_wd_ = -1;
  // The file's first bytes are to be compared before the next read: always, except in Run after
  // events that were only writes.
  bool head_check_due_ = true;
};

}  // namespace agent::toolkits::sys

#endif  // AGENT_TOOLKITS_SYS_FOLLOW_H_
