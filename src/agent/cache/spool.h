// SPDX-License-Identifier: Apache-2.0
// The disk spool: batches that could not be delivered are appended to files named by their
// creation time in decimal Unix seconds (one JSON record per line, no header), and a resender per
// directory delivers them later in chunks of 1000 records, newest file first, deleting each file
// once all of it was delivered. Delivery is at least once: a file given up part-way is read again
// from its first line by a later pass.
//
// Time, randomness, counters and the upstream client come from the Env the spool is made with.
// Configuration ("resend" and "transfer") is read from the current record at every use.
#ifndef AGENT_CACHE_SPOOL_H_
#define AGENT_CACHE_SPOOL_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "agent/cache/env.h"
#include "agent/config/config.h"
#include "agent/record/metric_value.h"
#include "framework/log/log.h"

namespace agent::cache {

// Records per resent request.
inline constexpr size_t kResendChunkSize = 1000;
// Random pauses of the resender are whole seconds in [0, kPauseUnit).
inline constexpr int64_t kPauseUnit = 33;
// Consecutive read errors after which the resender gives a file up for this pass.
inline constexpr int kMaxReadErrors = 3;
// FileStateMap entries are forgotten this long after they were last set.
inline constexpr int64_t kFileStateExpirySeconds = 3600;

namespace detail {
// The "resend" section of the current record; all zero when the record has none.
config::ResenderConfig ResendConfig();
// "<op> <path>: <the text of err>".
std::string ErrnoText(std::string_view op, const std::string& path, int err);
}  // namespace detail

enum class DecodeOutcome {
  kDone,        // reached the end of the input and the last callback accepted the rest
  kStopped,     // a callback returned false
  kReadFailed,  // kMaxReadErrors read errors in a row
};

// Reads spool lines from the open descriptor `fd` and decodes them into records. Calls
// `on_chunk(chunk, at_end)` each time `chunk` holds kResendChunkSize records (at_end false) and
// once at the end of the input with whatever is left, possibly nothing (at_end true); after a
// callback returns true the chunk starts again empty. Lines that are not a record are counted in
// `unmarshal_failed`, logged and skipped. Lines are read whole, however long.
using ChunkFn = std::function<bool(std::vector<record::MetricValue>& chunk, bool at_end)>;
DecodeOutcome DecodeSpool(int fd, const ChunkFn& on_chunk, std::atomic<int64_t>& unmarshal_failed);

// The spool of the running agent: what it writes (both directories) and what its resenders read.
// Thread-safe.
class Spool {
 public:
  explicit Spool(Env env)
      : env_(env),
        send_failures_(absl::Minutes(1), &env_.Clock()),
        gray_send_failures_(absl::Minutes(1), &env_.Clock()) {}
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends `batch` to the spool directory `dir` (choosing or creating the file by the split
  // time). Writers take turns, so two batches never interleave.
  void StoreBatch(const std::string& dir, const std::vector<record::MetricValue>& batch);
  // Called with the directory after every StoreBatch, outside the spool's locks (the agent
  // wakes that directory's resender with it). Set once, before anything is stored.
  void SetOnStored(std::function<void(const std::string& dir)> on_stored) {
    on_stored_ = std::move(on_stored);
  }
  // One resender pass over `dir` (a task every second after the previous pass ended): takes the
  // eligible files, notes the newest and resends from the newest to the oldest, stopping at the
  // first file not completely delivered. Its pauses end when the agent stops. True when the
  // directory held spool files at the start of the pass.
  bool ResendPass(const std::string& dir);
  // Looks at `dir` as a resender pass ends: its spool files, their bytes and the oldest name go
  // to the counters (gray ones for "resend" "datadirgray"), and the beginning of spooling (a
  // backlog found) or its end (the directory empty again) is logged once each, with counts.
  void LookAtBacklog(const std::string& dir);

  // Marks the spool file `name` (the name alone, no directory) as being written or not.
  void ModifyFileState(const std::string& name, bool writing);
  // True while `name` is marked as being written and the mark is less than an hour old.
  bool GetFileState(const std::string& name);
  // Name of the file the next batch goes to, in `dir` (created when missing): the newest numeric
  // entry when it is at most "resend" "splittime" old, otherwise a new empty file named by now
  // (the creation time noted). Empty when the directory or the file cannot be made or listed.
  std::string getDataFileName(const std::string& dir);
  // Appends the JSON lines of `batch` to `path` (created when missing) through a write buffer. A
  // record whose value is not finite becomes an empty line. On a write error the file is cut back
  // to its last whole line and the number of records not stored is logged.
  void StoreThroughBuff(const std::string& path, const std::vector<record::MetricValue>& batch);
  // Eligible spool files of `dir` at `now`, as sorted numbers: older than "resend" "splittime"
  // and not being written. Entries older than "resend" "retentiontime" are deleted on the way.
  // Ages are read from the names on the wall clock and checked against what the agent itself saw
  // (see FileAge), so a wall clock set back or forward neither holds a file back nor deletes
  // one that is not old. `any`, when given, tells whether the directory held spool files.
  std::vector<int64_t> getFileNameArr(const std::string& dir, int64_t now, bool* any = nullptr);
  // Resends the file `path` (to the gray deployment when the path contains "gray"); true when
  // all of it was delivered and the file deleted. May take long while the upstream is down.
  bool ReadThroughBuff(const std::string& path);
  // Sends `chunk` with up to three attempts (retry counters, pauses of 0..4 s and 0..29 s).
  bool SendChunkOnce(const std::vector<record::MetricValue>& chunk, bool gray);
  // Sends `chunk` until it succeeds (pauses of 0..32 s); false as soon as a newer eligible file
  // than the pass started from shows up in "resend" "datadir", or when the agent stops.
  bool persistentSend(const std::vector<record::MetricValue>& chunk, bool gray);

  // Creation time (Unix seconds) of the spool file created last; 0 before the first. One value
  // serves both directories.
  int64_t store_time_stamp() const { return store_time_stamp_.load(); }
  // The newest eligible file a resender pass started from; shared by both resenders.
  int64_t latest_file_name() const { return latest_file_name_.load(); }

 private:
  struct FileState {
    bool IsWriting = false;
    int64_t set_at = 0;  // Unix seconds of the last ModifyFileState; it expires an hour later
  };
  // What the agent knows of a spool file it made or listed: the monotonic reading when it first
  // did, and the file's age then (0 for one it made, by the file's write time for one it found).
  struct Seen {
    absl::Duration since;
    int64_t age_then = 0;
  };
  struct FileAge {
    int64_t by_name = 0;    // wall clock now less the name (negative after the clock went back)
    int64_t confirmed = 0;  // age then plus the monotonic time since
    // Old enough to send or to leave for a new file: either clock says so (a negative age by
    // the name counts as young).
    int64_t young_or_old() const { return std::max(by_name, confirmed); }
    // Old enough to delete: both say so.
    int64_t surely() const { return std::min(by_name, confirmed); }
  };
  FileAge AgeOf(const std::string& path, int64_t named, int64_t now);
  // The file was just made by the agent / is gone.
  void NoteMade(const std::string& path);
  void Forget(const std::string& path);

  // A random pause of 0 .. unit-1 whole seconds; false when the agent stops meanwhile.
  bool PauseSeconds(int64_t unit);
  common::StopFlag& stop() const { return env_.stop != nullptr ? *env_.stop : never_; }

  const Env env_;
  // Records through one directory since its spooling began.
  struct Backlog {
    bool spooling = false;
    int64_t stored = 0;
    int64_t resent = 0;
  };
  void NoteResent(const std::string& dir, int64_t records);
  std::mutex backlog_mu_;
  std::map<std::string, Backlog> backlogs_;  // by directory; guarded by backlog_mu_
  // The failed attempts of the resends, told at most once a minute for each deployment.
  framework::log::RepeatLimit send_failures_;
  framework::log::RepeatLimit gray_send_failures_;
  mutable common::StopFlag never_;
  std::atomic<int64_t> store_time_stamp_{0};
  std::atomic<int64_t> latest_file_name_{0};
  std::function<void(const std::string&)> on_stored_;
  std::mutex write_mu_;  // one writer at a time
  std::mutex file_state_mu_;
  // Keyed by the file name alone, so the same name in both directories shares one entry.
  std::map<std::string, FileState, std::less<>> file_states_;  // guarded by file_state_mu_
  std::mutex seen_mu_;
  // By path; entries go with their files (or when a listing no longer shows them).
  std::map<std::string, Seen, std::less<>> seen_;  // guarded by seen_mu_
};

}  // namespace agent::cache

#endif  // AGENT_CACHE_SPOOL_H_
