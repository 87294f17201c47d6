// SPDX-License-Identifier: Apache-2.0
// The disk spool: batches that could not be delivered are appended to files named by their
// creation time in decimal Unix seconds (one JSON record per line, no header), and a resender per
// directory delivers them later in chunks of 1000 records, newest file first, deleting each file
// once all of it was delivered. Delivery is at least once: a file given up part-way is read again
// from its first line by a later pass.
//
// Time and randomness come from agent/cache/env.h. Configuration ("resend" and "transfer") is read
// from the current record at every use.
#ifndef AGENT_CACHE_SPOOL_H_
#define AGENT_CACHE_SPOOL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/funcs/metric_value.h"

namespace agent::cache {

// Records per resent request.
inline constexpr size_t kResendChunkSize = 1000;
// Random pauses of the resender are whole seconds in [0, kPauseUnit).
inline constexpr int64_t kPauseUnit = 33;
// Consecutive read errors after which the resender gives a file up for this pass.
inline constexpr int kMaxReadErrors = 3;
// FileStateMap entries are forgotten this long after they were last set.
inline constexpr int64_t kFileStateExpirySeconds = 3600;

// Creation time (Unix seconds) of the spool file this process created last; 0 before the first.
// One value serves both directories.
extern std::atomic<int64_t> storeTimeStamp;
// The newest eligible file (as a number) a resender pass started from; shared by both resenders.
extern std::atomic<int64_t> LatestFileName;
// Spool lines that could not be read as a record since start.
extern std::atomic<int64_t> UnmarshalFailedNum;

// Appends `batch` to the spool directory `dir` (choosing or creating the file by the split
// time). Thread-safe: writers take turns, so two batches never interleave.
void StoreBatch(const std::string& dir, const std::vector<funcs::MetricValue>& batch);

// The resender task for one directory: every second after the previous pass ended, one
// ResendPass. Never returns.
void FillPointTimmer(const std::string& dir);

// One resender pass over `dir`: takes the eligible files, sets LatestFileName to the newest and
// resends from the newest to the oldest, stopping at the first file not completely delivered.
void ResendPass(const std::string& dir);

// Marks the spool file `name` (the name alone, no directory) as being written or not. Thread-safe.
void ModifyFileState(const std::string& name, bool writing);
// True while `name` is marked as being written and the mark is less than an hour old.
bool GetFileState(const std::string& name);

// Name of the file the next batch goes to, in `dir` (created when missing): the newest numeric
// entry when it is at most "resend" "splittime" old, otherwise a new empty file named by now
// (storeTimeStamp set to now). Empty when the directory or the file cannot be made or listed.
std::string getDataFileName(const std::string& dir);

// Appends the JSON lines of `batch` to `path` (created when missing) through a write buffer. A
// record whose value is not finite becomes an empty line. On a write error the file is cut back
// to its last whole line and the number of records not stored is logged.
void StoreThroughBuff(const std::string& path, const std::vector<funcs::MetricValue>& batch);

// Eligible spool files of `dir` at `now`, as sorted numbers: older than "resend" "splittime" and
// not being written. Entries older than "resend" "retentiontime" are deleted on the way.
std::vector<int64_t> getFileNameArr(const std::string& dir, int64_t now);

// Resends the file `path` (to the gray deployment when the path contains "gray"); true when all
// of it was delivered and the file deleted. May block for a long time while the upstream is down.
bool ReadThroughBuff(const std::string& path);

// Sends `chunk` with up to three attempts (retry counters, pauses of 0..4 s and 0..29 s).
bool SendChunkOnce(const std::vector<funcs::MetricValue>& chunk, bool gray);

// Sends `chunk` until it succeeds (pauses of 0..32 s); false as soon as a newer eligible file
// than LatestFileName shows up in "resend" "datadir".
bool persistentSend(const std::vector<funcs::MetricValue>& chunk, bool gray);

enum class DecodeOutcome {
  kDone,        // reached the end of the input and the last callback accepted the rest
  kStopped,     // a callback returned false
  kReadFailed,  // kMaxReadErrors read errors in a row
};

// Reads spool lines from the open descriptor `fd` and decodes them into records. Calls
// `on_chunk(chunk, at_end)` each time `chunk` holds kResendChunkSize records (at_end false) and
// once at the end of the input with whatever is left, possibly nothing (at_end true); after a
// callback returns true the chunk starts again empty. Lines that are not a record are counted in
// UnmarshalFailedNum, logged and skipped. Lines are read whole, however long.
using ChunkFn = std::function<bool(std::vector<funcs::MetricValue>& chunk, bool at_end)>;
DecodeOutcome DecodeSpool(int fd, const ChunkFn& on_chunk);

// Tests only: forgets storeTimeStamp, LatestFileName, the file states and UnmarshalFailedNum.
void ResetSpoolForTest();
// Tests only: while set, persistentSend gives up at once (bounds a test whose upstream stays
// down).
void SetResendStopForTest(bool stop);

}  // namespace agent::cache

#endif  // AGENT_CACHE_SPOOL_H_
