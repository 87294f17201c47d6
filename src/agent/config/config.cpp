// SPDX-License-Identifier: Apache-2.0
#include "agent/config/config.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>

#include "absl/strings/str_cat.h"
#include "common/file.h"
#include "common/json.h"
#include "common/json_read.h"
#include "common/strings.h"
#include "framework/log/log.h"
#include "re2/re2.h"

namespace agent::config {
namespace {

using common::AV;
using common::json::FindField;
using common::json::ReadBool;
using common::json::ReadDouble;
using common::json::ReadInt32;
using common::json::ReadInt64;
using common::json::ReadString;
using common::json::ReadStringList;
using simdjson::dom::element;
using simdjson::dom::element_type;

// --- the field table ---
//
// Each record type lists its members once, with the keys of the file, in the order the JSON form
// writes them; decoding and the JSON form both walk these lists. A member marked kSecret is read
// from the file and never written out.

struct Secret {};
constexpr Secret kSecret;

template <typename C, typename T>
concept Is = std::is_same_v<std::remove_const_t<C>, T>;

template <typename V, typename C>
requires Is<C, BlackWhiteList>
void Fields(V& v, C& c) {
  v("whitelist", c.WhiteList);
  v("blacklist", c.Blacklist);
}
template <typename V, typename C>
requires Is<C, PluginConfig>
void Fields(V& v, C& c) {
  v("dir", c.Dir);
  v("wget", c.Wget);
}
template <typename V, typename C>
requires Is<C, HeartbeatConfig>
void Fields(V& v, C& c) {
  v("addr", c.Addr);
  v("ns", c.Ns);
  v("enabled", c.Enabled);
  v("interval", c.Interval);
  v("timeout", c.Timeout);
  v("alive_interval", c.AliveInterval);
}
template <typename V, typename C>
requires Is<C, TransferConfig>
void Fields(V& v, C& c) {
  v("addr", c.Addr);
  v("ns", c.Ns);
  v("gray", c.Gray);
  v("enabled", c.Enabled);
  v("interval", c.Interval);
  v("timeout", c.Timeout);
  v("token", c.Token, kSecret);
}
template <typename V, typename C>
requires Is<C, IntervalConfig>
void Fields(V& v, C& c) {
  v("cpu", c.Cpu);
  v("net", c.Net);
  v("mem", c.Mem);
  v("load", c.Load);
  v("diskio", c.DiskIo);
  v("agent", c.Agent);
}
template <typename V, typename C>
requires Is<C, LogConfig>
void Fields(V& v, C& c) {
  v("logdir", c.Logdir);
  v("logprefix", c.Logprefix);
  v("logsuffix", c.Logsuffix);
  v("logsize", c.Logsize);
  v("logtotalsize", c.Logtotalsize);
  v("loglevel", c.Loglevel);
  v("logretention", c.Logretention);
}
template <typename V, typename C>
requires Is<C, LimitConfig>
void Fields(V& v, C& c) {
  v("cpu", c.Cpu);
  v("memory", c.Memory);
}
template <typename V, typename C>
requires Is<C, DiskStatsConfig>
void Fields(V& v, C& c) { v("deviceName", c.DeviceName); }
template <typename V, typename C>
requires Is<C, FileSysConfig>
void Fields(V& v, C& c) {
  v("fileSystem", c.FileSystem);
  v("mountDevice", c.MountDevice);
  v("mountPoint", c.MountPoint);
}
template <typename V, typename C>
requires Is<C, CollectorConfig>
void Fields(V& v, C& c) {
  v("ifaceprefix", c.IfacePrefix);
  v("diskstats", c.DiskStats);
  v("filesys", c.FileSys);
}
template <typename V, typename C>
requires Is<C, HttpConfig>
void Fields(V& v, C& c) {
  v("enabled", c.Enabled);
  v("listen_port", c.ListenPort);
}
template <typename V, typename C>
requires Is<C, PackageConfig>
void Fields(V& v, C& c) {
  v("size", c.Size);
  v("frequency", c.Frequency);
  v("queuelen", c.Queuelen);
}
template <typename V, typename C>
requires Is<C, ResenderConfig>
void Fields(V& v, C& c) {
  v("enabled", c.Enabled);
  v("splittime", c.Splittime);
  v("retentiontime", c.Retentiontime);
  v("datadir", c.Datadir);
  v("datadirgray", c.Datadirgray);
}
template <typename V, typename C>
requires Is<C, GlobalConfig>
void Fields(V& v, C& c) {
  v("ip", c.Ip);
  v("zk", c.Zk);
  v("plugin", c.Plugin);
  v("heartbeat", c.Heartbeat);
  v("transfer", c.Transfer);
  v("interval", c.Interval);
  v("log", c.Log);
  v("limit", c.Limit);
  v("collector", c.Collector);
  v("http", c.Http);
  v("package", c.Package);
  v("resend", c.Resender);
}

// --- decoding ---

// What a reading of the file finds besides the record: every value of the wrong type, in the
// order of the file, and every key that is not one of the table's.
struct Findings {
  std::vector<absl::Status> errors;
  std::vector<std::string> unknown;  // warning texts, at most kMaxUnknownKeys
  size_t unknown_count = 0;
};

// The unknown keys told by name; more are counted.
constexpr size_t kMaxUnknownKeys = 20;
// An unknown key is told with at most this many bytes of it.
constexpr size_t kMaxKeyBytes = 64;

template <typename C>
void DecodeObject(element e, std::string_view path, C& c, Findings& found);

absl::Status Read(element e, std::string_view path, std::string& out) {
  return ReadString(e, path, &out);
}
absl::Status Read(element e, std::string_view path, bool& out) { return ReadBool(e, path, &out); }
absl::Status Read(element e, std::string_view path, int64_t& out) {
  return ReadInt64(e, path, &out);
}
absl::Status Read(element e, std::string_view path, int32_t& out) {
  return ReadInt32(e, path, &out);
}
absl::Status Read(element e, std::string_view path, double& out) {
  return ReadDouble(e, path, &out);
}
// A list: null leaves it absent.
absl::Status Read(element e, std::string_view path, std::optional<std::vector<std::string>>& out) {
  if (e.type() == element_type::NULL_VALUE) {
    out.reset();
    return absl::OkStatus();
  }
  std::vector<std::string> list;
  absl::Status st = ReadStringList(e, path, &list);
  if (st.ok()) out = std::move(list);
  return st;
}
// A section: null leaves it absent, an object fills it.
template <typename T>
requires(!std::is_same_v<T, std::vector<std::string>>) absl::Status
    Read(element e, std::string_view path, std::optional<T>& out, Findings& found) {
  if (e.type() == element_type::NULL_VALUE) {
    out.reset();
    return absl::OkStatus();
  }
  if (e.type() != element_type::OBJECT) return common::json::TypeError(e, path, "object");
  if (!out.has_value()) out.emplace();
  DecodeObject(e, path, *out, found);
  return absl::OkStatus();
}
// A value: the findings are the caller's to keep.
template <typename T>
absl::Status Read(element e, std::string_view path, T& out, Findings&) {
  return Read(e, path, out);
}

// Collects the keys of a field list.
struct KeyList {
  std::vector<std::string_view> keys;
  template <typename T>
  void operator()(std::string_view key, T&, Secret = {}) {
    keys.push_back(key);
  }
};

// Decodes the value of the field at `index` of a field list.
struct FieldDecoder {
  int index;
  element value;
  std::string_view path;
  Findings& found;
  int at = 0;
  absl::Status status;
  template <typename T>
  void operator()(std::string_view, T& member, Secret = {}) {
    if (at++ == index) status = Read(value, path, member, found);
  }
};

// A key as a warning shows it: quoted and escaped as JSON, at most kMaxKeyBytes of it.
std::string ShownKey(std::string_view key) {
  common::json::Writer w;
  w.String(key.size() > kMaxKeyBytes ? absl::StrCat(AV(key.substr(0, kMaxKeyBytes)), "...") : key);
  return w.Take();
}

void Unknown(std::string_view path, std::string_view key, std::span<const std::string_view> names,
             Findings& found) {
  if (found.unknown_count++ >= kMaxUnknownKeys) return;
  auto dotted = [&](std::string_view k) {
    return path.empty() ? std::string(k) : absl::StrCat(AV(path), ".", AV(k));
  };
  std::string text = absl::StrCat("unknown key ", ShownKey(dotted(key)), " is ignored");
  if (std::string_view near = common::json::ClosestName(key, names); !near.empty()) {
    absl::StrAppend(&text, "; the closest known key is \"", dotted(near), "\"");
  }
  found.unknown.push_back(std::move(text));
}

// The members of object `e` whose keys (without regard to letter case) are fields of `C`; other
// keys are left alone (and noted). A value of the wrong type is noted and the reading goes on.
template <typename C>
void DecodeObject(element e, std::string_view path, C& c, Findings& found) {
  if (e.type() != element_type::OBJECT) {
    found.errors.push_back(common::json::TypeError(e, path, "object"));
    return;
  }
  KeyList names;
  Fields(names, c);
  for (auto [key, value] : simdjson::dom::object(e)) {
    const int idx = FindField(key, names.keys);
    if (idx < 0) {
      Unknown(path, key, names.keys, found);
      continue;
    }
    const std::string field = path.empty() ? std::string(names.keys[idx])
                                           : absl::StrCat(AV(path), ".", AV(names.keys[idx]));
    FieldDecoder decode{idx, value, field, found};
    Fields(decode, c);
    if (!decode.status.ok()) found.errors.push_back(std::move(decode.status));
  }
}

absl::StatusOr<std::shared_ptr<const CompiledList>> Compile(
    const std::optional<std::vector<std::string>>& patterns, std::string_view where) {
  auto list = std::make_shared<CompiledList>();
  if (!patterns) return list;
  for (const std::string& p : *patterns) {
    auto re = std::make_unique<re2::RE2>(p, re2::RE2::Quiet);
    if (!re->ok()) {
      return absl::InvalidArgumentError(
          absl::StrCat("invalid regular expression \"", p, "\" in ", AV(where), ": ", re->error()));
    }
    list->push_back(std::move(re));
  }
  return list;
}

absl::Status CompileList(std::optional<BlackWhiteList>& list, std::string_view where) {
  if (!list) return absl::OkStatus();
  auto white = Compile(list->WhiteList, absl::StrCat(AV(where), ".whitelist"));
  if (!white.ok()) return white.status();
  auto black = Compile(list->Blacklist, absl::StrCat(AV(where), ".blacklist"));
  if (!black.ok()) return black.status();
  list->white_re = *std::move(white);
  list->black_re = *std::move(black);
  return absl::OkStatus();
}

// --- publication ---

std::mutex g_write_mu;  // serialises Publish and Update
std::atomic<std::shared_ptr<const GlobalConfig>> g_config{std::make_shared<const GlobalConfig>()};
std::mutex g_file_mu;
std::string g_config_file;  // guarded by g_file_mu

// --- JSON form ---

// Writes the fields of a record that are not secret.
struct FieldWriter {
  common::json::Writer& w;
  template <typename T>
  void operator()(std::string_view, const T&, Secret) {}
  template <typename T>
  void operator()(std::string_view key, const T& member) {
    w.Key(key);
    Write(member);
  }
  void Write(const std::string& v) { w.String(v); }
  void Write(bool v) { w.Bool(v); }
  void Write(int64_t v) { w.Int(v); }
  void Write(int32_t v) { w.Int(v); }
  void Write(double v) { w.Double(v); }
  void Write(const std::optional<std::vector<std::string>>& list) {
    if (!list) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const std::string& s : *list) w.String(s);
    w.EndArray();
  }
  template <typename T>
  void Write(const std::optional<T>& section) {
    if (!section) {
      w.Null();
      return;
    }
    w.BeginObject();
    Fields(*this, *section);
    w.EndObject();
  }
};

// Flattens a record into its leaves: the dotted key path and the JSON text of the value, in table
// order. An absent section reads as its all-zero record, as the accessors read it; a secret leaf
// is given by its path alone.
struct Flattener {
  std::string prefix;
  std::vector<std::pair<std::string, std::string>>* out;

  std::string Path(std::string_view key) const {
    return prefix.empty() ? std::string(key) : absl::StrCat(prefix, ".", AV(key));
  }
  template <typename T>
  void operator()(std::string_view key, const T&, Secret) {
    out->emplace_back(Path(key), "");
  }
  template <typename T>
  void operator()(std::string_view key, const T& member) {
    common::json::Writer w;
    FieldWriter{w}.Write(member);
    out->emplace_back(Path(key), w.Take());
  }
  template <typename T>
  requires(!std::is_same_v<T, std::vector<std::string>>) void operator()(
      std::string_view key, const std::optional<T>& section) {
    Flattener inner{Path(key), out};
    Fields(inner, section ? *section : T{});
  }
};

std::vector<std::pair<std::string, std::string>> Flatten(const GlobalConfig& c) {
  std::vector<std::pair<std::string, std::string>> leaves;
  Flattener f{"", &leaves};
  Fields(f, c);
  return leaves;
}

// The keys the running agent reads only at start: the collection and heartbeat schedules, the
// HTTP listener, the send queue and timer, the directories the resenders look at.
constexpr std::string_view kStartOnlyKeys[] = {"heartbeat.alive_interval",
                                               "interval.cpu",
                                               "interval.net",
                                               "interval.mem",
                                               "interval.load",
                                               "interval.diskio",
                                               "interval.agent",
                                               "http.enabled",
                                               "http.listen_port",
                                               "package.frequency",
                                               "package.queuelen",
                                               "resend.datadir",
                                               "resend.datadirgray"};

}  // namespace

std::vector<std::string> KeyPaths() {
  std::vector<std::string> paths;
  for (auto& [path, value] : Flatten(GlobalConfig{})) paths.push_back(std::move(path));
  return paths;
}

std::vector<std::string> StartOnlyKeys() {
  return std::vector<std::string>(std::begin(kStartOnlyKeys), std::end(kStartOnlyKeys));
}

std::vector<std::string> StartOnlyChanges(const GlobalConfig& before, const GlobalConfig& after) {
  const auto old_leaves = Flatten(before);
  const auto new_leaves = Flatten(after);
  std::vector<std::string> changed;
  // Both walks visit the same leaves in the same order.
  for (size_t i = 0; i < new_leaves.size(); ++i) {
    const auto& [path, value] = new_leaves[i];
    if (value == old_leaves[i].second) continue;
    if (std::find(std::begin(kStartOnlyKeys), std::end(kStartOnlyKeys), path) !=
        std::end(kStartOnlyKeys)) {
      changed.push_back(path);
    }
  }
  return changed;
}

bool MatchesAny(const CompiledList* list, std::string_view text) {
  if (list == nullptr) return false;
  const re2::StringPiece piece(text.data(), text.size());
  for (const auto& re : *list) {
    if (re != nullptr && re2::RE2::PartialMatch(piece, *re)) return true;
  }
  return false;
}

bool BlackWhiteList::PassWhite(std::string_view text) const {
  return MatchesAny(white_re.get(), text);
}
bool BlackWhiteList::FailBlack(std::string_view text) const {
  return MatchesAny(black_re.get(), text);
}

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

namespace {

// Reads the file's text into `config`, noting every fault in `found`.
void Parse(std::string_view json, GlobalConfig& config, Findings& found) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(json);
  element root;
  if (auto err = parser.parse(padded).get(root); err) {
    std::string text;
    if (std::optional<common::json::TextPosition> at = common::json::SyntaxErrorAt(json)) {
      text = absl::StrCat("line ", at->line, ", column ", at->column, ": ");
    }
    absl::StrAppend(&text, simdjson::error_message(err));
    found.errors.push_back(absl::InvalidArgumentError(text));
    return;
  }
  if (root.type() == element_type::NULL_VALUE) return;
  DecodeObject(root, "", config, found);
  if (config.Collector) {
    CollectorConfig& c = *config.Collector;
    std::vector<std::pair<std::optional<BlackWhiteList>*, const char*>> lists;
    if (c.DiskStats) lists.emplace_back(&c.DiskStats->DeviceName, "collector.diskstats.deviceName");
    if (c.FileSys) {
      lists.emplace_back(&c.FileSys->FileSystem, "collector.filesys.fileSystem");
      lists.emplace_back(&c.FileSys->MountDevice, "collector.filesys.mountDevice");
      lists.emplace_back(&c.FileSys->MountPoint, "collector.filesys.mountPoint");
    }
    for (auto [list, where] : lists) {
      if (absl::Status st = CompileList(*list, where); !st.ok()) found.errors.push_back(st);
    }
  }
  if (found.unknown_count > found.unknown.size()) {
    found.unknown.push_back(
        absl::StrCat(found.unknown_count - found.unknown.size(), " more unknown keys are ignored"));
  }
  config.UnknownKeys = found.unknown;
}

}  // namespace

absl::StatusOr<GlobalConfig> ParseConfig(std::string_view json) {
  GlobalConfig config;
  Findings found;
  Parse(json, config, found);
  if (!found.errors.empty()) return found.errors.front();
  return config;
}

void WarnUnknownKeys(const GlobalConfig& config) {
  for (const std::string& text : config.UnknownKeys) {
    framework::log::WARN("[config][LoadConfig]", text);
  }
}

namespace {

// The same directory by name ("spool", "./spool/") or, when both exist, on disk (links).
bool SameDirectory(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  auto normal = [](const std::string& p) {
    std::string n = fs::path(p).lexically_normal().string();
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    return n;
  };
  if (normal(a) == normal(b)) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

std::vector<absl::Status> ValidateAll(const GlobalConfig& c) {
  std::vector<absl::Status> faults;
  std::pair<bool, const char*> required[] = {{c.Heartbeat.has_value(), "heartbeat"},
                                             {c.Transfer.has_value(), "transfer"},
                                             {c.Http.has_value(), "http"},
                                             {c.Package.has_value(), "package"},
                                             {c.Resender.has_value(), "resend"}};
  for (auto [present, name] : required) {
    if (!present) {
      faults.push_back(
          absl::InvalidArgumentError(absl::StrCat("section \"", name, "\" is missing")));
    }
  }
  // The rules below read these sections.
  if (!faults.empty()) return faults;
  if (c.Package->Frequency < 1) {
    faults.push_back(absl::InvalidArgumentError(
        absl::StrCat("package.frequency must be at least 1, not ", c.Package->Frequency)));
  }
  if (c.Package->Queuelen < 0) {
    faults.push_back(absl::InvalidArgumentError(
        absl::StrCat("package.queuelen must not be negative, not ", c.Package->Queuelen)));
  }
  if (c.Resender->Datadir.empty()) {
    faults.push_back(absl::InvalidArgumentError("resend.datadir must name the spool directory"));
  }
  // The shipped configuration holds a placeholder token: sending with it would only be refused
  // upstream, batch after batch, while the spool fills.
  if (c.Transfer->Enabled && c.Transfer->Token == kTokenPlaceholder) {
    faults.push_back(absl::InvalidArgumentError(
        absl::StrCat("transfer.token is still the placeholder \"", kTokenPlaceholder,
                     "\" of the shipped configuration: set the upload token")));
  }
  if (!c.Transfer->Gray.empty() && c.Resender->Datadirgray.empty()) {
    faults.push_back(absl::InvalidArgumentError(
        "resend.datadirgray must name the gray spool directory when transfer.gray is set"));
  }
  // Two resenders on one directory would each deliver every file.
  if (!c.Resender->Datadirgray.empty() &&
      SameDirectory(c.Resender->Datadir, c.Resender->Datadirgray)) {
    faults.push_back(absl::InvalidArgumentError(
        "resend.datadirgray must not be the directory of resend.datadir"));
  }
  return faults;
}

absl::Status Validate(const GlobalConfig& c) {
  std::vector<absl::Status> faults = ValidateAll(c);
  return faults.empty() ? absl::OkStatus() : faults.front();
}

std::string ToJson(const GlobalConfig& c) {
  common::json::Writer w;
  w.BeginObject();
  FieldWriter writer{w};
  Fields(writer, c);
  w.EndObject();
  return w.Take();
}

std::shared_ptr<const GlobalConfig> Config() { return g_config.load(std::memory_order_acquire); }

void Publish(std::shared_ptr<const GlobalConfig> config) {
  std::lock_guard<std::mutex> lock(g_write_mu);
  g_config.store(std::move(config), std::memory_order_release);
}

void Update(const std::function<void(GlobalConfig&)>& fn) {
  std::lock_guard<std::mutex> lock(g_write_mu);
  auto copy = std::make_shared<GlobalConfig>(*g_config.load(std::memory_order_acquire));
  fn(*copy);
  g_config.store(std::move(copy), std::memory_order_release);
}

int64_t AtLeastOrStore(int64_t value, int64_t least, int64_t fallback,
                       const std::function<void(GlobalConfig&)>& store) {
  if (value >= least) return value;
  Update(store);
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
