// SPDX-License-Identifier: Apache-2.0
#include "agent/config/config.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "absl/strings/str_cat.h"
#include "agent/config/parse.h"
#include "common/file.h"
#include "common/strings.h"
#include "framework/log/log.h"

namespace agent::config {
namespace {

using common::AV;
using detail::Findings;
using detail::Parse;

// --- publication ---

std::mutex g_write_mu;  // serialises Publish and Edit
std::atomic<std::shared_ptr<const GlobalConfig>> g_config{std::make_shared<const GlobalConfig>()};
std::mutex g_file_mu;
std::string g_config_file;  // guarded by g_file_mu

}  // namespace

const PluginConfig& GlobalConfig::plugin() const {
  static const PluginConfig kEmpty;
  return Plugin ? *Plugin : kEmpty;
}
const IntervalConfig& GlobalConfig::interval() const {
  static const IntervalConfig kEmpty;
  return Interval ? *Interval : kEmpty;
}
const LogConfig& GlobalConfig::log() const {
  static const LogConfig kEmpty;
  return Log ? *Log : kEmpty;
}
const CollectorConfig& GlobalConfig::collector() const {
  static const CollectorConfig kEmpty;
  return Collector ? *Collector : kEmpty;
}

std::shared_ptr<const GlobalConfig> Config() { return g_config.load(std::memory_order_acquire); }

void Publish(std::shared_ptr<const GlobalConfig> config) {
  std::lock_guard<std::mutex> lock(g_write_mu);
  g_config.store(std::move(config), std::memory_order_release);
}

void Edit(const std::function<void(GlobalConfig&)>& fn) {
  std::lock_guard<std::mutex> lock(g_write_mu);
  auto copy = std::make_shared<GlobalConfig>(*g_config.load(std::memory_order_acquire));
  fn(*copy);
  g_config.store(std::move(copy), std::memory_order_release);
}

int64_t AtLeastOrStore(int64_t value, int64_t least, int64_t fallback,
                       const std::function<void(GlobalConfig&)>& store) {
  if (value >= least) return value;
  Edit(store);
  return fallback;
}

std::string ConfigFile() {
  std::lock_guard<std::mutex> lock(g_file_mu);
  return g_config_file;
}

namespace {

constexpr std::string_view kLoadTag = "[ERROR][config][LoadConfig]";

// The file's text, or the reason there is none (without the level tag).
absl::StatusOr<std::string> ReadConfigText(const std::string& path) {
  if (path.empty()) return absl::InvalidArgumentError("use -c to specify configuration file");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return absl::NotFoundError(absl::StrCat(
        "config file: ", path, " is not existent. maybe you need `mv cfg.example.json cfg.json`"));
  }
  absl::StatusOr<std::string> text = common::file::ToString(path);
  if (!text.ok()) {
    return absl::UnavailableError(
        absl::StrCat("read config file: ", path, " fail: ", text.status().message()));
  }
  return text;
}

// Why a start could not write its log in `dir` (which it creates when missing), or nothing.
std::optional<std::string> LogDirFault(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path wanted = fs::absolute(dir).lexically_normal();
  // The directory itself, or the nearest of its parents that exists.
  for (fs::path at = wanted;; at = at.parent_path()) {
    const std::string where = absl::StrCat("log.logdir: ", dir, " cannot be ",
                                           at == wanted ? "written" : "made", ": ", at.string());
    struct stat st;
    if (::stat(at.c_str(), &st) != 0) {
      // A missing part, or a file where a directory would be: the parent tells which.
      if (errno != ENOENT && errno != ENOTDIR) return absl::StrCat(where, ": ", strerror(errno));
      if (!at.has_relative_path()) return std::nullopt;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return absl::StrCat(where, " is not a directory");
    struct statvfs fs_info;
    if (::statvfs(at.c_str(), &fs_info) == 0 && (fs_info.f_flag & ST_RDONLY) != 0) {
      return absl::StrCat(where, ": ", strerror(EROFS));
    }
    if (::access(at.c_str(), W_OK | X_OK) != 0) return absl::StrCat(where, ": ", strerror(errno));
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::string> CheckConfigFile(const std::string& path,
                                         std::vector<std::string>* warnings) {
  absl::StatusOr<std::string> text = ReadConfigText(path);
  if (!text.ok()) return {std::string(text.status().message())};
  GlobalConfig config;
  Findings found;
  Parse(*text, config, found);
  std::vector<std::string> problems;
  for (const absl::Status& st : found.errors) problems.emplace_back(st.message());
  if (warnings != nullptr) *warnings = config.UnknownKeys;
  // A record that does not read has no rules to check.
  if (!problems.empty()) return problems;
  for (const absl::Status& st : ValidateAll(config)) problems.emplace_back(st.message());
  // What a start finds next: its log directory and its listener's port.
  if (const std::string& dir = config.log().Logdir; !dir.empty()) {
    if (std::optional<std::string> fault = LogDirFault(dir)) problems.push_back(*fault);
  }
  if (config.Http && config.Http->Enabled &&
      (config.Http->ListenPort < 1 || config.Http->ListenPort > 65535)) {
    problems.push_back(absl::StrCat("http.listen_port must be a port from 1 to 65535, not ",
                                    config.Http->ListenPort));
  }
  return problems;
}

absl::Status TryLoadConfig(const std::string& path,
                           const std::function<absl::Status(GlobalConfig&)>& before_publish) {
  absl::StatusOr<std::string> text = ReadConfigText(path);
  // A file that exists is the one a reload reads, even when it could not be read this time.
  if (text.ok() || absl::IsUnavailable(text.status())) {
    std::lock_guard<std::mutex> lock(g_file_mu);
    g_config_file = path;
  }
  if (!text.ok()) {
    return absl::Status(text.status().code(),
                        absl::StrCat(AV(kLoadTag), " ", text.status().message()));
  }
  absl::StatusOr<GlobalConfig> parsed = ParseConfig(*text);
  absl::Status valid = parsed.ok() ? Validate(*parsed) : parsed.status();
  if (!valid.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat(AV(kLoadTag), " parse config file: ", path, " fail: ", valid.message()));
  }
  if (before_publish) {
    if (absl::Status st = before_publish(*parsed); !st.ok()) return st;
  }
  Publish(std::make_shared<const GlobalConfig>(*std::move(parsed)));
  return absl::OkStatus();
}

absl::Status LoadConfig(const std::string& path, bool verbose) {
  absl::Status st = TryLoadConfig(path);
  if (!st.ok()) {
    AGENT_STDERR(st.message());
    return st;
  }
  if (verbose) AGENT_STDERR("[INFO][config][LoadConfig] read config file:", path, "success");
  return absl::OkStatus();
}

}  // namespace agent::config
