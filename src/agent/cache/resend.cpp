// SPDX-License-Identifier: Apache-2.0
// The resending side of the spool: a pass over a directory, newest file first, each file read
// in chunks and sent with the resender's pauses.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "agent/cache/env.h"
#include "agent/cache/spool.h"
#include "agent/config/config.h"
#include "agent/grpc/upstream.h"
#include "common/file.h"
#include "framework/log/log.h"
#include "simdjson.h"

namespace agent::cache {
namespace {

namespace log = framework::log;
using detail::ErrnoText;
using detail::ResendConfig;

}  // namespace

bool Spool::PauseSeconds(int64_t unit) {
  return env_.Clock().SleepFor(absl::Seconds(env_.Random().Intn(unit)), stop());
}

bool Spool::SendChunkOnce(const std::vector<record::MetricValue>& chunk, bool gray) {
  stats::Counters& counters = *env_.counters;
  return ThreeAttempts(
      [&](int attempt) {
        return gray ? env_.upstream->UpdateGary(chunk) : env_.upstream->Update(chunk, attempt);
      },
      gray ? counters.TransferGrayRetryNum : counters.TransferRetryNum, env_.Clock(), env_.Random(),
      stop(),
      [this, gray](int attempt) {
        log::ERRORF_LIMITED(
            gray ? gray_send_failures_ : send_failures_,
            "[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", attempt,
            gray ? "gray" : "");
      });
}

bool Spool::persistentSend(const std::vector<record::MetricValue>& chunk, bool gray) {
  while (!stop().raised()) {
    // Only the Transfer directory is watched, whatever the direction: a newer failure there means
    // the upstream came back at some point, so the next pass should start from the newest file.
    std::vector<int64_t> names = getFileNameArr(ResendConfig().Datadir, env_.NowSeconds());
    if (!names.empty() && names.back() != latest_file_name_.load()) return false;
    if (!PauseSeconds(kPauseUnit)) return false;
    if (SendChunkOnce(chunk, gray)) return true;
  }
  return false;
}

DecodeOutcome DecodeSpool(int fd, const ChunkFn& on_chunk, std::atomic<int64_t>& unmarshal_failed) {
  // One parser for the file's lines: its buffers grow to the longest line and go with the call.
  simdjson::dom::parser parser;
  // Long lines come out whole: a record longer than the read buffer is still one record.
  common::file::LineReader reader(fd);
  std::vector<record::MetricValue> chunk;
  chunk.reserve(kResendChunkSize);
  std::string line;
  int read_errors = 0;
  for (;;) {
    absl::StatusOr<bool> got = reader.ReadLine(&line);
    if (!got.ok()) {
      log::ERRORF("[cache][ReadThroughBuff]  read file err: %s\n", got.status().message());
      // An error that keeps coming back would hold the resender on this file for ever.
      if (++read_errors >= kMaxReadErrors) return DecodeOutcome::kReadFailed;
      continue;
    }
    read_errors = 0;
    if (!*got) break;
    record::MetricValue& rec = chunk.emplace_back();
    absl::Status st = record::ParseMetricValue(parser, line, &rec);
    if (!st.ok()) {
      chunk.pop_back();
      ++unmarshal_failed;
      log::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n", line,
                  st.message());
      continue;
    }
    if (chunk.size() >= kResendChunkSize) {
      if (!on_chunk(chunk, false)) return DecodeOutcome::kStopped;
      chunk.clear();
    }
  }
  return on_chunk(chunk, true) ? DecodeOutcome::kDone : DecodeOutcome::kStopped;
}

bool Spool::ReadThroughBuff(const std::string& path) {
  const bool gray = path.find("gray") != std::string::npos;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    log::ERRORF("[cache][ReadThroughBuff]  br err: %s\n", ErrnoText("open", path, errno));
    return false;
  }
  int64_t delivered = 0;
  DecodeOutcome outcome = DecodeSpool(
      fd,
      [this, gray, &delivered](std::vector<record::MetricValue>& chunk, bool at_end) {
        const int64_t n = static_cast<int64_t>(chunk.size());
        if (SendChunkOnce(chunk, gray)) {
          delivered += n;
          // A stop during the pause ends the file here: what was sent is sent, the file is read
          // again from its start by the next run (delivery is at least once).
          return at_end || PauseSeconds(kPauseUnit);
        }
        const bool sent = persistentSend(chunk, gray);
        if (sent) delivered += n;
        return sent;
      },
      env_.counters->UnmarshalFailedNum);
  NoteResent(path.substr(0, path.rfind('/')), delivered);
  if (outcome != DecodeOutcome::kDone) {
    ::close(fd);
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    log::ERRORF("[cache][ReadThroughBuff]  remove file err: %s\n",
                ErrnoText("remove", path, errno));
  } else {
    Forget(path);
  }
  ::close(fd);
  if (!PauseSeconds(kPauseUnit)) return false;
  return env_.Clock().SleepFor(absl::Milliseconds(env_.Random().Intn(1000)), stop());
}

bool Spool::ResendPass(const std::string& dir) {
  bool any = false;
  std::vector<int64_t> names = getFileNameArr(dir, env_.NowSeconds(), &any);
  if (!names.empty()) {
    latest_file_name_ = names.back();
    // Newest first; stop at the first file that is not completely delivered.
    std::reverse(names.begin(), names.end());
    for (int64_t name : names) {
      if (!ReadThroughBuff(absl::StrCat(dir, "/", name))) break;
    }
    any = true;
  }
  LookAtBacklog(dir);
  return any;
}

}  // namespace agent::cache
