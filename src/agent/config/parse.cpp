// SPDX-License-Identifier: Apache-2.0
#include "agent/config/parse.h"

#include <filesystem>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "agent/config/fields.h"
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
using detail::Fields;
using detail::Findings;
using detail::Secret;
using simdjson::dom::element;
using simdjson::dom::element_type;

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

namespace detail {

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

}  // namespace detail

absl::StatusOr<GlobalConfig> ParseConfig(std::string_view json) {
  GlobalConfig config;
  detail::Findings found;
  detail::Parse(json, config, found);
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

}  // namespace agent::config
