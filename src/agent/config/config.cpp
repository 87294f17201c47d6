// SPDX-License-Identifier: Apache-2.0
#include "agent/config/config.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <mutex>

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

// Calls fn(index, value, path) for every member of object `e` whose key is one of `names`.
template <typename Fn>
absl::Status ForMembers(element e, std::string_view path,
                        std::initializer_list<std::string_view> names, Fn&& fn) {
  if (e.type() != element_type::OBJECT) return common::json::TypeError(e, path, "object");
  std::span<const std::string_view> table(names.begin(), names.size());
  for (auto [key, value] : simdjson::dom::object(e)) {
    int idx = FindField(key, table);
    if (idx < 0) continue;
    std::string field =
        path.empty() ? std::string(table[idx]) : absl::StrCat(AV(path), ".", AV(table[idx]));
    absl::Status st = fn(idx, value, field);
    if (!st.ok()) return st;
  }
  return absl::OkStatus();
}

// A section: null leaves it absent, an object fills it through `decode`.
template <typename T, typename Decode>
absl::Status ReadSection(element e, std::string_view path, std::optional<T>* out, Decode&& decode) {
  if (e.type() == element_type::NULL_VALUE) {
    out->reset();
    return absl::OkStatus();
  }
  if (e.type() != element_type::OBJECT) return common::json::TypeError(e, path, "object");
  if (!out->has_value()) out->emplace();
  return decode(e, path, &**out);
}

absl::Status ReadOptList(element e, std::string_view path,
                         std::optional<std::vector<std::string>>* out) {
  if (e.type() == element_type::NULL_VALUE) {
    out->reset();
    return absl::OkStatus();
  }
  std::vector<std::string> list;
  absl::Status st = ReadStringList(e, path, &list);
  if (st.ok()) *out = std::move(list);
  return st;
}

absl::Status DecodeList(element e, std::string_view path, BlackWhiteList* l) {
  return ForMembers(e, path, {"whitelist", "blacklist"},
                    [&](int i, element v, const std::string& f) {
                      return ReadOptList(v, f, i == 0 ? &l->WhiteList : &l->Blacklist);
                    });
}

absl::Status DecodePlugin(element e, std::string_view path, PluginConfig* c) {
  return ForMembers(e, path, {"dir", "wget"}, [&](int i, element v, const std::string& f) {
    return ReadString(v, f, i == 0 ? &c->Dir : &c->Wget);
  });
}

absl::Status DecodeHeartbeat(element e, std::string_view path, HeartbeatConfig* c) {
  return ForMembers(e, path, {"addr", "ns", "enabled", "interval", "timeout", "alive_interval"},
                    [&](int i, element v, const std::string& f) -> absl::Status {
                      switch (i) {
                        case 0:
                          return ReadString(v, f, &c->Addr);
                        case 1:
                          return ReadString(v, f, &c->Ns);
                        case 2:
                          return ReadBool(v, f, &c->Enabled);
                        case 3:
                          return ReadInt64(v, f, &c->Interval);
                        case 4:
                          return ReadInt64(v, f, &c->Timeout);
                        default:
                          return ReadInt64(v, f, &c->AliveInterval);
                      }
                    });
}

absl::Status DecodeTransfer(element e, std::string_view path, TransferConfig* c) {
  return ForMembers(e, path, {"addr", "ns", "gray", "enabled", "interval", "timeout", "token"},
                    [&](int i, element v, const std::string& f) -> absl::Status {
                      switch (i) {
                        case 0:
                          return ReadString(v, f, &c->Addr);
                        case 1:
                          return ReadString(v, f, &c->Ns);
                        case 2:
                          return ReadString(v, f, &c->Gray);
                        case 3:
                          return ReadBool(v, f, &c->Enabled);
                        case 4:
                          return ReadInt64(v, f, &c->Interval);
                        case 5:
                          return ReadInt64(v, f, &c->Timeout);
                        default:
                          return ReadString(v, f, &c->Token);
                      }
                    });
}

absl::Status DecodeInterval(element e, std::string_view path, IntervalConfig* c) {
  int64_t* fields[] = {&c->Cpu, &c->Net, &c->Mem, &c->Load, &c->DiskIo, &c->Agent};
  return ForMembers(
      e, path, {"cpu", "net", "mem", "load", "diskio", "agent"},
      [&](int i, element v, const std::string& f) { return ReadInt64(v, f, fields[i]); });
}

absl::Status DecodeLog(element e, std::string_view path, LogConfig* c) {
  return ForMembers(
      e, path,
      {"logdir", "logprefix", "logsuffix", "logsize", "logtotalsize", "loglevel", "logretention"},
      [&](int i, element v, const std::string& f) -> absl::Status {
        switch (i) {
          case 0:
            return ReadString(v, f, &c->Logdir);
          case 1:
            return ReadString(v, f, &c->Logprefix);
          case 2:
            return ReadString(v, f, &c->Logsuffix);
          case 3:
            return ReadInt64(v, f, &c->Logsize);
          case 4:
            return ReadInt64(v, f, &c->Logtotalsize);
          case 5:
            return ReadString(v, f, &c->Loglevel);
          default:
            return ReadInt64(v, f, &c->Logretention);
        }
      });
}

absl::Status DecodeLimit(element e, std::string_view path, LimitConfig* c) {
  return ForMembers(e, path, {"cpu", "memory"}, [&](int i, element v, const std::string& f) {
    return i == 0 ? ReadDouble(v, f, &c->Cpu) : ReadInt32(v, f, &c->Memory);
  });
}

absl::Status DecodeDiskStats(element e, std::string_view path, DiskStatsConfig* c) {
  return ForMembers(e, path, {"deviceName"}, [&](int, element v, const std::string& f) {
    return ReadSection(v, f, &c->DeviceName, DecodeList);
  });
}

absl::Status DecodeFileSys(element e, std::string_view path, FileSysConfig* c) {
  std::optional<BlackWhiteList>* lists[] = {&c->FileSystem, &c->MountDevice, &c->MountPoint};
  return ForMembers(e, path, {"fileSystem", "mountDevice", "mountPoint"},
                    [&](int i, element v, const std::string& f) {
                      return ReadSection(v, f, lists[i], DecodeList);
                    });
}

absl::Status DecodeCollector(element e, std::string_view path, CollectorConfig* c) {
  return ForMembers(e, path, {"ifaceprefix", "diskstats", "filesys"},
                    [&](int i, element v, const std::string& f) -> absl::Status {
                      switch (i) {
                        case 0:
                          return ReadOptList(v, f, &c->IfacePrefix);
                        case 1:
                          return ReadSection(v, f, &c->DiskStats, DecodeDiskStats);
                        default:
                          return ReadSection(v, f, &c->FileSys, DecodeFileSys);
                      }
                    });
}

absl::Status DecodeHttp(element e, std::string_view path, HttpConfig* c) {
  return ForMembers(e, path, {"enabled", "listen_port"},
                    [&](int i, element v, const std::string& f) {
                      return i == 0 ? ReadBool(v, f, &c->Enabled) : ReadInt64(v, f, &c->ListenPort);
                    });
}

absl::Status DecodePackage(element e, std::string_view path, PackageConfig* c) {
  int64_t* fields[] = {&c->Size, &c->Frequency, &c->Queuelen};
  return ForMembers(
      e, path, {"size", "frequency", "queuelen"},
      [&](int i, element v, const std::string& f) { return ReadInt64(v, f, fields[i]); });
}

absl::Status DecodeResend(element e, std::string_view path, ResenderConfig* c) {
  return ForMembers(e, path, {"enabled", "splittime", "retentiontime", "datadir", "datadirgray"},
                    [&](int i, element v, const std::string& f) -> absl::Status {
                      switch (i) {
                        case 0:
                          return ReadBool(v, f, &c->Enabled);
                        case 1:
                          return ReadInt64(v, f, &c->Splittime);
                        case 2:
                          return ReadInt64(v, f, &c->Retentiontime);
                        case 3:
                          return ReadString(v, f, &c->Datadir);
                        default:
                          return ReadString(v, f, &c->Datadirgray);
                      }
                    });
}

absl::Status DecodeGlobal(element e, GlobalConfig* c) {
  return ForMembers(e, "",
                    {"ip", "zk", "plugin", "heartbeat", "transfer", "interval", "log", "limit",
                     "collector", "http", "package", "resend"},
                    [&](int i, element v, const std::string& f) -> absl::Status {
                      switch (i) {
                        case 0:
                          return ReadString(v, f, &c->Ip);
                        case 1:
                          return ReadString(v, f, &c->Zk);
                        case 2:
                          return ReadSection(v, f, &c->Plugin, DecodePlugin);
                        case 3:
                          return ReadSection(v, f, &c->Heartbeat, DecodeHeartbeat);
                        case 4:
                          return ReadSection(v, f, &c->Transfer, DecodeTransfer);
                        case 5:
                          return ReadSection(v, f, &c->Interval, DecodeInterval);
                        case 6:
                          return ReadSection(v, f, &c->Log, DecodeLog);
                        case 7:
                          return ReadSection(v, f, &c->Limit, DecodeLimit);
                        case 8:
                          return ReadSection(v, f, &c->Collector, DecodeCollector);
                        case 9:
                          return ReadSection(v, f, &c->Http, DecodeHttp);
                        case 10:
                          return ReadSection(v, f, &c->Package, DecodePackage);
                        default:
                          return ReadSection(v, f, &c->Resender, DecodeResend);
                      }
                    });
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

void WriteList(common::json::Writer& w, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : *list) w.String(s);
  w.EndArray();
}

void WriteBlackWhite(common::json::Writer& w, const std::optional<BlackWhiteList>& l) {
  if (!l) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.Key("whitelist");
  WriteList(w, l->WhiteList);
  w.Key("blacklist");
  WriteList(w, l->Blacklist);
  w.EndObject();
}

template <typename T, typename Fn>
void WriteSection(common::json::Writer& w, std::string_view key, const std::optional<T>& s,
                  Fn&& body) {
  w.Key(key);
  if (!s) {
    w.Null();
    return;
  }
  w.BeginObject();
  body(*s);
  w.EndObject();
}

}  // namespace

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

absl::StatusOr<GlobalConfig> ParseConfig(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(json);
  element root;
  if (auto err = parser.parse(padded).get(root); err) {
    return absl::InvalidArgumentError(simdjson::error_message(err));
  }
  GlobalConfig config;
  if (root.type() == element_type::NULL_VALUE) return config;
  absl::Status st = DecodeGlobal(root, &config);
  if (!st.ok()) return st;
  if (config.Collector) {
    CollectorConfig& c = *config.Collector;
    if (c.DiskStats) {
      st = CompileList(c.DiskStats->DeviceName, "collector.diskstats.deviceName");
      if (!st.ok()) return st;
    }
    if (c.FileSys) {
      for (auto [list, where] :
           {std::pair{&c.FileSys->FileSystem, "collector.filesys.fileSystem"},
            std::pair{&c.FileSys->MountDevice, "collector.filesys.mountDevice"},
            std::pair{&c.FileSys->MountPoint, "collector.filesys.mountPoint"}}) {
        st = CompileList(*list, where);
        if (!st.ok()) return st;
      }
    }
  }
  return config;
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

absl::Status Validate(const GlobalConfig& c) {
  std::pair<bool, const char*> required[] = {{c.Heartbeat.has_value(), "heartbeat"},
                                             {c.Transfer.has_value(), "transfer"},
                                             {c.Http.has_value(), "http"},
                                             {c.Package.has_value(), "package"},
                                             {c.Resender.has_value(), "resend"}};
  for (auto [present, name] : required) {
    if (!present)
      return absl::InvalidArgumentError(absl::StrCat("section \"", name, "\" is missing"));
  }
  if (c.Package->Frequency < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("package.frequency must be at least 1, not ", c.Package->Frequency));
  }
  if (c.Package->Queuelen < 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("package.queuelen must not be negative, not ", c.Package->Queuelen));
  }
  if (c.Resender->Datadir.empty()) {
    return absl::InvalidArgumentError("resend.datadir must name the spool directory");
  }
  // The shipped configuration holds a placeholder token: sending with it would only be refused
  // upstream, batch after batch, while the spool fills.
  if (c.Transfer->Enabled && c.Transfer->Token == kTokenPlaceholder) {
    return absl::InvalidArgumentError(
        absl::StrCat("transfer.token is still the placeholder \"", kTokenPlaceholder,
                     "\" of the shipped configuration: set the upload token"));
  }
  if (!c.Transfer->Gray.empty() && c.Resender->Datadirgray.empty()) {
    return absl::InvalidArgumentError(
        "resend.datadirgray must name the gray spool directory when transfer.gray is set");
  }
  // Two resenders on one directory would each deliver every file.
  if (!c.Resender->Datadirgray.empty() &&
      SameDirectory(c.Resender->Datadir, c.Resender->Datadirgray)) {
    return absl::InvalidArgumentError(
        "resend.datadirgray must not be the directory of resend.datadir");
  }
  return absl::OkStatus();
}

std::string ToJson(const GlobalConfig& c) {
  common::json::Writer w;
  w.BeginObject();
  w.Key("ip").String(c.Ip);
  w.Key("zk").String(c.Zk);
  WriteSection(w, "plugin", c.Plugin, [&](const PluginConfig& s) {
    w.Key("dir").String(s.Dir);
    w.Key("wget").String(s.Wget);
  });
  WriteSection(w, "heartbeat", c.Heartbeat, [&](const HeartbeatConfig& s) {
    w.Key("addr").String(s.Addr);
    w.Key("ns").String(s.Ns);
    w.Key("enabled").Bool(s.Enabled);
    w.Key("interval").Int(s.Interval);
    w.Key("timeout").Int(s.Timeout);
    w.Key("alive_interval").Int(s.AliveInterval);
  });
  WriteSection(w, "transfer", c.Transfer, [&](const TransferConfig& s) {
    w.Key("addr").String(s.Addr);
    w.Key("ns").String(s.Ns);
    w.Key("gray").String(s.Gray);
    w.Key("enabled").Bool(s.Enabled);
    w.Key("interval").Int(s.Interval);
    w.Key("timeout").Int(s.Timeout);
  });
  WriteSection(w, "interval", c.Interval, [&](const IntervalConfig& s) {
    w.Key("cpu").Int(s.Cpu);
    w.Key("net").Int(s.Net);
    w.Key("mem").Int(s.Mem);
    w.Key("load").Int(s.Load);
    w.Key("diskio").Int(s.DiskIo);
    w.Key("agent").Int(s.Agent);
  });
  WriteSection(w, "log", c.Log, [&](const LogConfig& s) {
    w.Key("logdir").String(s.Logdir);
    w.Key("logprefix").String(s.Logprefix);
    w.Key("logsuffix").String(s.Logsuffix);
    w.Key("logsize").Int(s.Logsize);
    w.Key("logtotalsize").Int(s.Logtotalsize);
    w.Key("loglevel").String(s.Loglevel);
    w.Key("logretention").Int(s.Logretention);
  });
  WriteSection(w, "limit", c.Limit, [&](const LimitConfig& s) {
    w.Key("cpu").Double(s.Cpu);
    w.Key("memory").Int(s.Memory);
  });
  WriteSection(w, "collector", c.Collector, [&](const CollectorConfig& s) {
    w.Key("ifaceprefix");
    WriteList(w, s.IfacePrefix);
    WriteSection(w, "diskstats", s.DiskStats, [&](const DiskStatsConfig& d) {
      w.Key("deviceName");
      WriteBlackWhite(w, d.DeviceName);
    });
    WriteSection(w, "filesys", s.FileSys, [&](const FileSysConfig& f) {
      w.Key("fileSystem");
      WriteBlackWhite(w, f.FileSystem);
      w.Key("mountDevice");
      WriteBlackWhite(w, f.MountDevice);
      w.Key("mountPoint");
      WriteBlackWhite(w, f.MountPoint);
    });
  });
  WriteSection(w, "http", c.Http, [&](const HttpConfig& s) {
    w.Key("enabled").Bool(s.Enabled);
    w.Key("listen_port").Int(s.ListenPort);
  });
  WriteSection(w, "package", c.Package, [&](const PackageConfig& s) {
    w.Key("size").Int(s.Size);
    w.Key("frequency").Int(s.Frequency);
    w.Key("queuelen").Int(s.Queuelen);
  });
  WriteSection(w, "resend", c.Resender, [&](const ResenderConfig& s) {
    w.Key("enabled").Bool(s.Enabled);
    w.Key("splittime").Int(s.Splittime);
    w.Key("retentiontime").Int(s.Retentiontime);
    w.Key("datadir").String(s.Datadir);
    w.Key("datadirgray").String(s.Datadirgray);
  });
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

std::string ConfigFile() {
  std::lock_guard<std::mutex> lock(g_file_mu);
  return g_config_file;
}

absl::Status TryLoadConfig(const std::string& path,
                           const std::function<void(GlobalConfig&)>& before_publish) {
  constexpr std::string_view kTag = "[ERROR][config][LoadConfig]";
  if (path.empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat(AV(kTag), " use -c to specify configuration file"));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return absl::NotFoundError(absl::StrCat(AV(kTag), " config file: ", path,
                                            " is not existent. maybe you need `mv "
                                            "cfg.example.json cfg.json`"));
  }
  {
    std::lock_guard<std::mutex> lock(g_file_mu);
    g_config_file = path;
  }
  absl::StatusOr<std::string> text = common::file::ToString(path);
  if (!text.ok()) {
    return absl::UnavailableError(
        absl::StrCat(AV(kTag), " read config file: ", path, " fail: ", text.status().message()));
  }
  absl::StatusOr<GlobalConfig> parsed = ParseConfig(*text);
  absl::Status valid = parsed.ok() ? Validate(*parsed) : parsed.status();
  if (!valid.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat(AV(kTag), " parse config file: ", path, " fail: ", valid.message()));
  }
  if (before_publish) before_publish(*parsed);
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
