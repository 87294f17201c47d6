// SPDX-License-Identifier: Apache-2.0
// The configuration record, its loader and its process-wide publication.
//
// The record is immutable once published: readers take a shared handle (Config()) and may keep it
// as long as they like; a reload publishes a new record whole, and the few member writers
// (resolved address, written-back defaults, debug routes) go through Edit(), which copies the
// current record, changes the copy and publishes it under one guard. No reader ever sees a torn
// value.
#ifndef AGENT_CONFIG_CONFIG_H_
#define AGENT_CONFIG_CONFIG_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace re2 {
class RE2;
}

namespace agent::config {

// The upload token of the shipped configuration; a configuration that still holds it (with
// "transfer" "enabled") is refused.
inline constexpr char kTokenPlaceholder[] = "change-me";

// Regular expressions compiled when the file is loaded; shared by every copy of the record.
using CompiledList = std::vector<std::unique_ptr<const re2::RE2>>;

// True when at least one expression of `list` (nullptr: none) matches anywhere in `text`.
bool MatchesAny(const CompiledList* list, std::string_view text);

struct BlackWhiteList {
  std::optional<std::vector<std::string>> WhiteList;
  std::optional<std::vector<std::string>> Blacklist;
  std::shared_ptr<const CompiledList> white_re;
  std::shared_ptr<const CompiledList> black_re;

  // True when at least one whitelist expression matches anywhere in `text`.
  bool PassWhite(std::string_view text) const;
  // True when at least one blacklist expression matches anywhere in `text`.
  bool FailBlack(std::string_view text) const;
};

struct PluginConfig {
  std::string Dir;
  std::string Wget;
};

struct HeartbeatConfig {
  std::string Addr;
  std::string Ns;
  bool Enabled = false;
  int64_t Interval = 0;
  int64_t Timeout = 0;
  int64_t AliveInterval = 0;
};

struct TransferConfig {
  std::string Addr;
  std::string Ns;
  std::string Gray;
  bool Enabled = false;
  int64_t Interval = 0;
  int64_t Timeout = 0;
  // Upload token sent with every batch. Never written to the JSON form, never logged.
  std::string Token;
};

struct IntervalConfig {
  int64_t Cpu = 0;
  int64_t Net = 0;
  int64_t Mem = 0;
  int64_t Load = 0;
  int64_t DiskIo = 0;
  int64_t Agent = 0;
};

struct LogConfig {
  std::string Logdir;
  std::string Logprefix;
  std::string Logsuffix;
  int64_t Logsize = 0;
  int64_t Logtotalsize = 0;
  std::string Loglevel;
  int64_t Logretention = 0;
};

struct LimitConfig {
  double Cpu = 0;
  int32_t Memory = 0;
};

struct DiskStatsConfig {
  std::optional<BlackWhiteList> DeviceName;
};

struct FileSysConfig {
  std::optional<BlackWhiteList> FileSystem;
  std::optional<BlackWhiteList> MountDevice;
  std::optional<BlackWhiteList> MountPoint;
};

struct CollectorConfig {
  std::optional<std::vector<std::string>> IfacePrefix;
  std::optional<DiskStatsConfig> DiskStats;
  std::optional<FileSysConfig> FileSys;
};

struct HttpConfig {
  bool Enabled = false;
  int64_t ListenPort = 0;
};

struct PackageConfig {
  int64_t Size = 0;
  int64_t Frequency = 0;
  int64_t Queuelen = 0;
};

struct ResenderConfig {
  bool Enabled = false;
  int64_t Splittime = 0;
  int64_t Retentiontime = 0;
  std::string Datadir;
  std::string Datadirgray;
};

struct GlobalConfig {
  std::string Ip;
  std::string Zk;
  std::optional<PluginConfig> Plugin;
  std::optional<HeartbeatConfig> Heartbeat;
  std::optional<TransferConfig> Transfer;
  std::optional<IntervalConfig> Interval;
  std::optional<LogConfig> Log;
  std::optional<LimitConfig> Limit;
  std::optional<CollectorConfig> Collector;
  std::optional<HttpConfig> Http;
  std::optional<PackageConfig> Package;
  std::optional<ResenderConfig> Resender;
  // Not a key of the file: what its reading told of keys it does not know ("unknown key
  // \"transfer.tokn\" is ignored; the closest known key is \"transfer.token\""), in file order.
  std::vector<std::string> UnknownKeys;

  // Sections that may be absent read as all-zero values through these.
  const PluginConfig& plugin() const;
  const IntervalConfig& interval() const;
  const LogConfig& log() const;
  const CollectorConfig& collector() const;
  // Present in every record that passed Validate().
  const HeartbeatConfig& heartbeat() const { return *Heartbeat; }
  const TransferConfig& transfer() const { return *Transfer; }
  const HttpConfig& http() const { return *Http; }
  const PackageConfig& package() const { return *Package; }
  const ResenderConfig& resend() const { return *Resender; }
};

// Parses the file's text into a fresh record (keys without regard to case, unknown keys ignored
// and noted in UnknownKeys, strict value types) and compiles its regular expressions. The error is
// the first fault in the file's order: the parser's text (for a syntax error with " at line L,
// column C"), a value of the wrong type, a bad pattern.
absl::StatusOr<GlobalConfig> ParseConfig(std::string_view json);

// Logs each of the record's unknown keys at WARN.
void WarnUnknownKeys(const GlobalConfig& config);

// Rules the agent needs before it can run on a record: the sections "heartbeat", "transfer",
// "http", "package" and "resend" are present, "package" "frequency" is at least 1 and "queuelen"
// at least 0, "resend" "datadir" is set (and "datadirgray" when "transfer" "gray" is set).
absl::Status Validate(const GlobalConfig& config);
// Every rule of Validate that the record breaks, in the order Validate checks them (only the
// missing sections when any is).
std::vector<absl::Status> ValidateAll(const GlobalConfig& config);

// Reads and checks the file at `path` as a start would, without changing anything: the file's
// presence, its JSON (a syntax error names its line and column), every value of the wrong type
// and every bad pattern, every rule of Validate, whether the log directory can be made and
// written, and the HTTP port. Returns every problem found (none: a start would take the file);
// `warnings`, when given, gets the unknown keys.
std::vector<std::string> CheckConfigFile(const std::string& path,
                                         std::vector<std::string>* warnings = nullptr);

// The whole record as JSON: every key of the file in table order, absent sections and lists as
// null, the upload token left out.
std::string ToJson(const GlobalConfig& config);

// Every key of the file as a dotted path ("transfer.token"), in table order.
std::vector<std::string> KeyPaths();

// The keys that the running agent reads only at start, in table order: a reload publishes their
// new values (and /api/config shows them), but they take effect after a restart.
std::vector<std::string> StartOnlyKeys();
// The start-only keys whose values differ between `before` and `after`, in table order.
std::vector<std::string> StartOnlyChanges(const GlobalConfig& before, const GlobalConfig& after);

// An interval or period in seconds as the agent uses it: a configured value below 1 means a
// minute.
inline int64_t SecondsOrMinute(int64_t seconds) { return seconds < 1 ? 60 : seconds; }

// `value` when it is at least `least`; otherwise `fallback`, after `store` wrote the fallback
// into the current record (through Edit), so that /api/config and every later reader see the
// value in use. `store` looks at the member again: a reload may have come in between.
int64_t AtLeastOrStore(int64_t value, int64_t least, int64_t fallback,
                       const std::function<void(GlobalConfig&)>& store);

// The current record. Before the first load it is an empty record (no sections).
std::shared_ptr<const GlobalConfig> Config();
// Replaces the current record whole.
void Publish(std::shared_ptr<const GlobalConfig> config);
// Changes members of the current record: `fn` edits a copy that is then published, all under the
// guard that also serialises Publish.
void Edit(const std::function<void(GlobalConfig&)>& fn);

// Path of the last configuration file that existed when it was loaded.
std::string ConfigFile();

// Loads, validates and publishes the file at `path`. On failure returns the whole line that the
// agent writes to standard error (e.g. "[ERROR][config][LoadConfig] use -c to specify
// configuration file") and leaves the current record as it was. `before_publish`, when given,
// may change the new record before it is published, and may refuse it: its error is returned and
// nothing is published (what it set up for the new record is then its own to undo).
absl::Status TryLoadConfig(
    const std::string& path,
    const std::function<absl::Status(GlobalConfig&)>& before_publish = nullptr);

// TryLoadConfig; on success writes the "read config file" line to standard error when `verbose`,
// on failure writes the error line there and returns the error (the agent then ends with status
// 1).
absl::Status LoadConfig(const std::string& path, bool verbose);

}  // namespace agent::config

#endif  // AGENT_CONFIG_CONFIG_H_
