// SPDX-License-Identifier: Apache-2.0
#include "agent/cache/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "agent/cache/env.h"
#include "agent/config/config.h"
#include "agent/grpc/upstream.h"
#include "common/file.h"
#include "framework/log/log.h"
#include "proto/tessel3.pb.h"
#include "simdjson.h"

namespace agent::cache {

namespace {

namespace fs = std::filesystem;
namespace log = framework::log;
using detail::ErrnoText;
using detail::ResendConfig;

// Records are appended here and written out once this much is pending, so a batch costs a few
// large writes instead of one per record.
constexpr size_t kWriteBufferSize = 4096;

bool Expired(int64_t set_at, int64_t now) { return now - set_at >= kFileStateExpirySeconds; }

// Spool names are decimal integers (an optional sign, then digits, within 64 bits).
bool ParseFileName(std::string_view name, int64_t* out, std::string* err) {
  std::string_view digits = name;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
  if (digits.empty() || ec == std::errc::invalid_argument || ptr != digits.data() + digits.size()) {
    *err = absl::StrCat("parsing \"", std::string(name), "\": invalid syntax");
    return false;
  }
  if (ec == std::errc::result_out_of_range) {
    *err = absl::StrCat("parsing \"", std::string(name), "\": value out of range");
    return false;
  }
  return true;
}

bool ListNames(const std::string& dir, std::vector<std::string>* names, std::string* err) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names->push_back(it->path().filename().string());
  }
  if (ec) {
    *err = absl::StrCat("open ", dir, ": ", ec.message());
    return false;
  }
  return true;
}

}  // namespace

namespace {

// Writes all of `data`; the error text on failure.
bool WriteAll(int fd, std::string_view data, const std::string& path, std::string* err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = ErrnoText("write", path, errno);
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string RecordText(const record::MetricValue& m) {
  tessel3::TransferRequest req;
  rpc::FillRequest({m}, &req);
  return req.metricvalues_size() > 0 ? req.metricvalues(0).ShortDebugString() : std::string();
}

}  // namespace

Spool::FileAge Spool::AgeOf(const std::string& path, int64_t named, int64_t now) {
  const absl::Duration mono = env_.Clock().Monotonic();
  Seen seen;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(seen_mu_);
    auto it = seen_.find(path);
    if (it != seen_.end()) {
      seen = it->second;
      known = true;
    }
  }
  if (!known) {
    // First sight of a file the agent did not make: its write time says how old it is at least.
    struct stat st;
    seen.since = mono;
    seen.age_then = ::stat(path.c_str(), &st) == 0 ? std::max<int64_t>(0, now - st.st_mtime) : 0;
    std::lock_guard<std::mutex> lock(seen_mu_);
    seen = seen_.try_emplace(path, seen).first->second;
  }
  return FileAge{now - named, seen.age_then + absl::ToInt64Seconds(mono - seen.since)};
}

void Spool::NoteMade(const std::string& path) {
  std::lock_guard<std::mutex> lock(seen_mu_);
  seen_.insert_or_assign(path, Seen{env_.Clock().Monotonic(), 0});
}

void Spool::Forget(const std::string& path) {
  std::lock_guard<std::mutex> lock(seen_mu_);
  seen_.erase(path);
}

void Spool::ModifyFileState(const std::string& name, bool writing) {
  const int64_t now = env_.NowSeconds();
  std::lock_guard<std::mutex> lock(file_state_mu_);
  std::erase_if(file_states_, [now](const auto& e) { return Expired(e.second.set_at, now); });
  FileState& s = file_states_[name];
  s.IsWriting = writing;
  s.set_at = now;
}

bool Spool::GetFileState(const std::string& name) {
  const int64_t now = env_.NowSeconds();
  std::lock_guard<std::mutex> lock(file_state_mu_);
  auto it = file_states_.find(name);
  if (it == file_states_.end()) return false;
  if (Expired(it->second.set_at, now)) {
    file_states_.erase(it);
    return false;
  }
  return it->second.IsWriting;
}

std::string Spool::getDataFileName(const std::string& dir) {
  const int64_t now = env_.NowSeconds();
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      log::ERRORF("[cache][getDataFileName] Create directory: %s, err: %s\n", dir, ec.message());
      return "";
    }
  }
  std::vector<std::string> names;
  std::string err;
  if (!ListNames(dir, &names, &err)) {
    log::ERRORF("[cache][getDataFileName] Find data dir err: %s\n", err);
    return "";
  }
  bool any = false;
  int64_t largest = 0;
  for (const std::string& name : names) {
    int64_t n = 0;
    if (!ParseFileName(name, &n, &err)) {
      log::ERRORF("[cache][getDataFileName] Invalid file Name: %s, err: %s\n", name, err);
      continue;
    }
    largest = any ? std::max(largest, n) : n;
    any = true;
  }
  if (any && AgeOf(absl::StrCat(dir, "/", largest), largest, now).young_or_old() <=
                 ResendConfig().Splittime) {
    return std::to_string(largest);
  }

  std::string name = std::to_string(now);
  std::string path = dir + "/" + name;
  // Never truncate: a file of this second may already hold records.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    log::ERRORF("[cache][getDataFileName] Create file %s err: %s\n", path,
                ErrnoText("open", path, errno));
    return "";
  }
  ::close(fd);
  NoteMade(path);
  store_time_stamp_ = now;
  return name;
}

void Spool::StoreThroughBuff(const std::string& path,
                             const std::vector<record::MetricValue>& batch) {
  const std::string name = fs::path(path).filename().string();
  ModifyFileState(name, true);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    log::ERRORF("[cache][storeThroughBuff] failed to open write file: %s\n",
                ErrnoText("open", path, errno));
    ModifyFileState(name, false);
    return;
  }
  // Every buffer handed to write ends with a whole line, so `good` is always a line boundary: a
  // failed write (disk full) is cut back to it and the next batch starts on a line of its own.
  struct stat st;
  off_t good = ::fstat(fd, &st) == 0 ? st.st_size : -1;
  std::string buf;
  buf.reserve(2 * kWriteBufferSize);
  std::string err;
  size_t stored = 0;    // records of `batch` known to be on disk
  size_t buffered = 0;  // records in `buf`
  auto flush = [&](const record::MetricValue& last) {
    if (WriteAll(fd, buf, path, &err)) {
      good += static_cast<off_t>(buf.size());
      stored += buffered;
      buffered = 0;
      buf.clear();
      return true;
    }
    log::ERRORF("[cache][storeThroughBuff] Write data: %s error: %s\n", RecordText(last), err);
    return false;
  };
  bool ok = true;
  for (const record::MetricValue& m : batch) {
    // A value JSON cannot carry appends nothing: the record becomes an empty line.
    record::AppendJson(&buf, m);
    buf.push_back('\n');
    ++buffered;
    if (buf.size() >= kWriteBufferSize && !(ok = flush(m))) break;
  }
  if (ok && !buf.empty()) ok = flush(batch.back());
  if (!ok) {
    if (good < 0 || ::ftruncate(fd, good) != 0) {
      log::ERRORF("[cache][storeThroughBuff] truncate %s after a failed write: %s\n", path,
                  good < 0 ? "size unknown" : std::strerror(errno));
    }
    log::ERRORF("[cache][storeThroughBuff] %d of %d records not stored in %s\n",
                batch.size() - stored, batch.size(), path);
  }
  ::close(fd);
  ModifyFileState(name, false);
}

void Spool::StoreBatch(const std::string& dir, const std::vector<record::MetricValue>& batch) {
  {
    // One writer at a time (the sender, the stop path): choosing or creating a file and
    // appending to it is one step, so two batches never interleave on disk.
    std::lock_guard<std::mutex> lock(write_mu_);
    const int64_t ts = store_time_stamp_.load();
    std::string name = std::to_string(ts);
    // The stamp serves both directories: one that does not exist (yet, or any more) gets a file
    // of its own rather than a failed open and a lost batch.
    std::error_code ec;
    if (ts == 0 ||
        AgeOf(dir + "/" + name, ts, env_.NowSeconds()).young_or_old() > ResendConfig().Splittime ||
        !fs::is_directory(dir, ec)) {
      std::string chosen = getDataFileName(dir);
      if (!chosen.empty()) name = std::move(chosen);
    }
    StoreThroughBuff(dir + "/" + name, batch);
  }
  {
    std::lock_guard<std::mutex> lock(backlog_mu_);
    Backlog& b = backlogs_[dir];
    b.stored += static_cast<int64_t>(batch.size());
    if (!b.spooling) {
      b.spooling = true;
      log::INFOF("[cache][Spool] spooling to %s begins: %d records written", dir, batch.size());
    }
  }
  if (on_stored_) on_stored_(dir);
}

void Spool::NoteResent(const std::string& dir, int64_t records) {
  std::lock_guard<std::mutex> lock(backlog_mu_);
  backlogs_[dir].resent += records;
}

void Spool::LookAtBacklog(const std::string& dir) {
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t oldest = 0;
  std::vector<std::string> names;
  std::string err;
  std::error_code ec;
  if (fs::exists(dir, ec) && ListNames(dir, &names, &err)) {
    for (const std::string& name : names) {
      int64_t stamp = 0;
      std::string bad;
      struct stat st;
      if (!ParseFileName(name, &stamp, &bad) ||
          ::stat(absl::StrCat(dir, "/", name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
      ++files;
      bytes += st.st_size;
      if (oldest == 0 || stamp < oldest) oldest = stamp;
    }
  }
  const std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  const int d =
      cfg->Resender && !cfg->Resender->Datadirgray.empty() && dir == cfg->Resender->Datadirgray
          ? stats::kGray
          : stats::kMain;
  env_.counters->SpoolFiles[d].store(files);
  env_.counters->SpoolBytes[d].store(bytes);
  env_.counters->SpoolOldest[d].store(oldest);
  std::lock_guard<std::mutex> lock(backlog_mu_);
  Backlog& b = backlogs_[dir];
  if (files > 0 && !b.spooling) {
    b.spooling = true;
    log::INFOF("[cache][Spool] spooling to %s begins: %d files of %d bytes found there", dir, files,
               bytes);
  } else if (files == 0 && b.spooling) {
    log::INFOF(
        "[cache][Spool] the spool %s is empty again: %d records written and %d resent since "
        "spooling began",
        dir, b.stored, b.resent);
    b = Backlog{};
  }
}

std::vector<int64_t> Spool::getFileNameArr(const std::string& dir, int64_t now, bool* any) {
  std::vector<int64_t> out;
  if (any != nullptr) *any = false;
  // Entries noted after this (a file made while the directory is listed) are not pruned below.
  const absl::Duration listed_at = env_.Clock().Monotonic();
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  std::vector<std::string> names;
  std::string err;
  if (!ListNames(dir, &names, &err)) {
    log::ERRORF("[cache][getFileNameArr] Find data dir err: %s\n", err);
    return out;
  }
  const config::ResenderConfig cfg = ResendConfig();
  std::set<std::string, std::less<>> listed;
  for (const std::string& name : names) {
    int64_t n = 0;
    if (!ParseFileName(name, &n, &err)) {
      log::ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: %s\n", name, err);
      continue;
    }
    std::string path = absl::StrCat(dir, "/", name);
    const FileAge age = AgeOf(path, n, now);
    if (age.surely() > cfg.Retentiontime) {
      if (::remove(path.c_str()) != 0) {
        log::ERRORF("[cache][getFileNameArr]  remove file err: %s\n",
                    ErrnoText("remove", path, errno));
      }
      Forget(path);
      continue;
    }
    if (any != nullptr) *any = true;
    listed.insert(std::move(path));
    if (!GetFileState(name) && age.young_or_old() > cfg.Splittime) out.push_back(n);
  }
  {
    // What the directory no longer holds is forgotten.
    const std::string head = dir + "/";
    std::lock_guard<std::mutex> lock(seen_mu_);
    for (auto it = seen_.lower_bound(head); it != seen_.end() && it->first.starts_with(head);) {
      const bool direct = it->first.find('/', head.size()) == std::string::npos;
      const bool gone = direct && it->second.since < listed_at && listed.count(it->first) == 0;
      it = gone ? seen_.erase(it) : std::next(it);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace detail {

config::ResenderConfig ResendConfig() {
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  return cfg->Resender ? *cfg->Resender : config::ResenderConfig();
}

std::string ErrnoText(std::string_view op, const std::string& path, int err) {
  return absl::StrCat(std::string(op), " ", path, ": ", std::strerror(err));
}

}  // namespace detail

}  // namespace agent::cache
