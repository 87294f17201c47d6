// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/self.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <set>
#include <utility>

#include "absl/strings/match.h"
#include "agent/config/config.h"
#include "agent/define/define.h"
#include "agent/funcs/curl.h"
#include "agent/funcs/process_cpu.h"
#include "agent/funcs/shell.h"
#include "agent/toolkits/sys/process.h"
#include "framework/log/log.h"

namespace agent::funcs {
namespace {

namespace log = framework::log;

// The body of an answer is not wanted: stop at its first byte.
size_t Discard(char*, size_t, size_t, void*) { return 0; }

// CPU entry and resident MiB of one process; 0 for what cannot be read.
std::pair<double, double> CpuAndMemory(const ProcessCpuTable& table, int32_t pid,
                                       const char* cpu_error_line) {
  double cpu = 0;
  absl::StatusOr<common::proc::PidStat> st = toolkits::sys::ReadStat(pid);
  absl::StatusOr<double> entry =
      st.ok() ? table.getProcessStat(pid, st->starttime) : absl::StatusOr<double>(st.status());
  if (entry.ok()) {
    cpu = *entry;
  } else {
    log::ERROR(cpu_error_line, entry.status().message());
  }
  absl::StatusOr<int64_t> mem = GetMemUsage(pid);
  return {cpu, mem.ok() ? static_cast<double>(*mem) : 0};
}

}  // namespace

absl::StatusOr<int64_t> GetMemUsage(int32_t pid) {
  absl::StatusOr<int64_t> bytes = toolkits::sys::ReadStatusRss(pid);
  if (!bytes.ok()) return bytes.status();
  return static_cast<int32_t>(*bytes >> 20);
}

bool CheckAddr(const std::string& url) {
  if (url.empty()) return true;
  if (!absl::StartsWithIgnoreCase(url, "http://") && !absl::StartsWithIgnoreCase(url, "https://")) {
    return false;
  }
  std::string error;
  const Curl* api = LoadCurl(&error);
  if (api == nullptr) {
    log::ERROR("[funcs][CheckAddr] libcurl not loaded:", error);
    return false;
  }
  CURL* curl = api->easy_init();
  if (curl == nullptr) return false;
  api->easy_setopt(curl, CURLOPT_URL, url.c_str());
  api->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  api->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api->easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  CURLcode rc = api->easy_perform(curl);
  long status = 0;
  api->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  api->easy_cleanup(curl);
  return rc == CURLE_OK || status > 0;
}

absl::StatusOr<uint64_t> DirectorySize(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::file_status top = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(top)) return absl::NotFoundError("no directory " + dir);
  uint64_t total = 0;
  std::set<std::pair<dev_t, ino_t>> linked;
  auto add = [&](const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;  // gone meanwhile
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && !linked.insert({st.st_dev, st.st_ino}).second) {
      return;
    }
    total += static_cast<uint64_t>(st.st_size);
  };
  add(dir);
  if (!fs::is_directory(top)) return total;
  // Links to directories are not followed: each counts as the link itself.
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    add(it->path().string());
  }
  return total;
}

std::optional<std::vector<MetricValue>> AgentMetrics(
    const ProcessCpuTable& table, const std::function<absl::StatusOr<std::string>()>& find_updater,
    FailureTeller& updater_missing) {
  const int32_t me = static_cast<int32_t>(getpid());
  auto [cpu, mem] = CpuAndMemory(table, me, "[funcs][AgentMetrics] get agent cpu by pid failed:");
  std::vector<MetricValue> out = {NewMetricValue(define::AgentAlive.Name, 1, "gauge"),
                                  NewMetricValue(define::AgentCpuUsage.Name, cpu, "gauge"),
                                  NewMetricValue(define::AgentMemUsed.Name, mem, "gauge")};
  absl::StatusOr<std::string> updater = find_updater();
  if (!updater.ok()) {
    if (updater_missing.Failed()) {
      log::ERROR("[funcs][AgentMetrics] get agent update pid failed:", updater.status().message());
    }
    return out;
  }
  updater_missing.Succeeded();
  int32_t pid = 0;
  std::from_chars(updater->data(), updater->data() + updater->size(), pid);
  auto [ucpu, umem] =
      CpuAndMemory(table, pid, "[funcs][AgentMetrics] get agent update cpu by pid failed:");
  out.push_back(NewMetricValue(define::AgentUpdateCpuUsage.Name, ucpu, "gauge"));
  out.push_back(NewMetricValue(define::AgentUpdateMemUsed.Name, umem, "gauge"));
  return out;
}

std::optional<std::vector<MetricValue>> AgentAddrResolution() {
  const bool reachable = CheckAddr(config::Config()->plugin().Wget);
  return std::vector<MetricValue>{
      NewMetricValue(define::AgentAddrResolution.Name, reachable ? 0 : 1, "gauge")};
}

std::optional<std::vector<MetricValue>> AgentRetry(const stats::Counters& counters) {
  return std::vector<MetricValue>{
      NewMetricValue(define::AgentRetryNum.Name,
                     static_cast<double>(counters.TransferRetryNum.load()), "gauge"),
      NewMetricValue(define::AgentGrayRetryNum.Name,
                     static_cast<double>(counters.TransferGrayRetryNum.load()), "gauge")};
}

std::optional<std::vector<MetricValue>> FilledDataMetrics() {
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  const std::string dir = cfg->Resender ? cfg->Resender->Datadir : "";
  double mib = 0;
  if (!dir.empty()) {
    absl::StatusOr<uint64_t> size = DirectorySize(dir);
    // Whole MiB, truncated.
    const uint64_t whole = size.ok() ? *size >> 20 : 0;
    mib = static_cast<double>(whole);
  }
  return std::vector<MetricValue>{NewMetricValue(define::FilledDataVolume.Name, mib, "gauge")};
}

}  // namespace agent::funcs
