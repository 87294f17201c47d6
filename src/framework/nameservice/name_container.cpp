// SPDX-License-Identifier: Apache-2.0
#include "framework/nameservice/name_container.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "absl/strings/str_cat.h"
#include "common/thread.h"
#include "framework/log/log.h"
#include "framework/zookeeper/zk.h"

namespace framework::nameservice {
namespace {

struct Fetched {
  std::vector<std::string> full_names;
  std::vector<NameNodeContent> contents;
};

// Reads every child's payload; unreadable or undecodable children are logged and skipped.
template <typename LogRead, typename LogParse>
Fetched ReadChildren(zookeeper::ZkConn& conn, const std::string& path,
                     const std::vector<std::string>& children, LogRead log_read,
                     LogParse log_parse) {
  Fetched out;
  for (const std::string& child : children) {
    std::string full = absl::StrCat(path, "/", child);
    absl::StatusOr<std::string> data = conn.GetNode(full);
    if (!data.ok()) {
      log_read(full, data.status());
      continue;
    }
    NameNodeContent content;
    if (!content.ParseFromString(*data)) {
      log_parse(full,
                absl::InvalidArgumentError(absl::StrCat(
                    "proto: cannot parse invalid wire-format data (", data->size(), " bytes)")));
      continue;
    }
    out.full_names.push_back(std::move(full));
    out.contents.push_back(std::move(content));
  }
  return out;
}

}  // namespace

NameContainer::NameContainer(Options options)
    : random_(options.random),
      watch_spread_(options.watch_spread),
      clock_(options.clock != nullptr ? *options.clock : common::SystemClock()),
      before_store_(std::move(options.before_store)),
      zk_(options.post
              ? std::move(options.post)
              : zookeeper::Executor([this](std::function<void()> work) { Post(std::move(work)); }),
          options.event_wait) {
  std::lock_guard<std::mutex> lock(work_mu_);
  StartWorkerLocked();
}

NameContainer::~NameContainer() {
  closing_flag_.Raise();
  zk_.Close();
  std::thread worker;
  std::multimap<absl::Duration, std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(work_mu_);
    work_closing_ = true;
    worker.swap(worker_);
    dropped.swap(work_);  // what they hold goes outside the lock
  }
  work_cv_.notify_all();
  work_kick_.Raise();
  if (worker.joinable()) worker.join();
}

common::Random& NameContainer::Rand() {
  return random_ != nullptr ? *random_ : common::DefaultRandom();
}

void NameContainer::StartWorkerLocked() {
  if (worker_.joinable() || work_closing_) return;
  absl::StatusOr<std::thread> t = common::StartThread("agent-zk-watch", [this] { WorkLoop(); });
  if (t.ok()) {
    worker_ = std::move(*t);
    worker_failed_ = false;
    return;
  }
  // Work waits in the queue for a later start; the periodic refresh reads the lists meanwhile.
  if (!worker_failed_) {
    framework::log::WARN("[name_container] no thread for watch events:", t.status(),
                         "; they wait for the next one");
  }
  worker_failed_ = true;
}

void NameContainer::Post(std::function<void()> work, absl::Duration after) {
  {
    std::lock_guard<std::mutex> lock(work_mu_);
    if (work_closing_) return;
    work_.emplace(clock_.Monotonic() + after, std::move(work));
    StartWorkerLocked();
  }
  work_cv_.notify_one();
  work_kick_.Raise();
}

void NameContainer::WorkLoop() {
  std::unique_lock<std::mutex> lock(work_mu_);
  while (!work_closing_) {
    if (work_.empty()) {
      work_cv_.wait(lock, [this] { return work_closing_ || !work_.empty(); });
      continue;
    }
    const absl::Duration now = clock_.Monotonic();
    auto first = work_.begin();
    if (first->first <= now) {
      std::function<void()> fn = std::move(first->second);
      work_.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
      continue;
    }
    // Re-armed under the lock: work posted after this look cuts the wait.
    work_kick_.Reset();
    const absl::Duration wait = first->first - now;
    lock.unlock();
    (void)clock_.SleepFor(wait, work_kick_);
    lock.lock();
  }
}

void NameContainer::SetName(const std::string& short_name, const std::string& full_name,
                            const NameNodeContent& content) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  map_nnc_[full_name] = content;
  map_name_values_[short_name].push_back(full_name);
}

void NameContainer::SetNameBatch(const std::string& short_name,
                                 const std::vector<std::string>& full_names,
                                 const std::vector<NameNodeContent>& contents) {
  std::set<std::string> servers;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    listed_.erase(short_name);
    if (!ReplaceLocked(short_name, full_names, contents)) return;
    servers = ServersLocked(short_name);
  }
  TellChange(short_name, servers);
}

void NameContainer::StoreFetched(const std::string& short_name, const Listed& listed,
                                 const std::vector<std::string>& full_names,
                                 const std::vector<NameNodeContent>& contents) {
  std::set<std::string> servers;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto it = listed_.find(short_name);
    // Versions of different ensembles do not compare; a listing of the same version may still
    // bring newer node data.
    if (it != listed_.end() && it->second.conn_str == listed.conn_str &&
        it->second.path == listed.path && listed.version < it->second.version) {
      return;
    }
    listed_[short_name] = listed;
    if (!ReplaceLocked(short_name, full_names, contents)) return;
    servers = ServersLocked(short_name);
  }
  TellChange(short_name, servers);
}

std::set<std::string> NameContainer::ServersLocked(const std::string& short_name) const {
  std::set<std::string> out;
  auto it = map_name_values_.find(short_name);
  if (it == map_name_values_.end()) return out;
  for (const std::string& full : it->second) {
    auto content = map_nnc_.find(full);
    if (content != map_nnc_.end()) {
      out.insert(absl::StrCat(content->second.ip(), ":", content->second.port()));
    }
  }
  return out;
}

void NameContainer::SetOnChange(OnChange fn) {
  std::unique_lock<std::shared_mutex> lock(change_mu_);
  on_change_ = std::move(fn);
}

void NameContainer::TellChange(const std::string& short_name,
                               const std::set<std::string>& servers) {
  std::shared_lock<std::shared_mutex> lock(change_mu_);
  if (on_change_) on_change_(short_name, servers);
}

bool NameContainer::ReplaceLocked(const std::string& short_name,
                                  const std::vector<std::string>& full_names,
                                  const std::vector<NameNodeContent>& contents) {
  const std::set<std::string> before = ServersLocked(short_name);
  std::vector<std::string>& list = map_name_values_[short_name];
  std::vector<std::string> old_list;
  old_list.swap(list);
  if (!full_names.empty() && !contents.empty()) {
    for (size_t i = 0; i < full_names.size() && i < contents.size(); ++i) {
      map_nnc_[full_names[i]] = contents[i];
      list.push_back(full_names[i]);
    }
  }
  ForgetUnlisted(old_list);
  return ServersLocked(short_name) != before;
}

void NameContainer::ForgetUnlisted(const std::vector<std::string>& before) {
  // Servers register sequential nodes, so every restart of one brings a new name: the names
  // that left go, or the table would keep every name ever seen.
  for (const std::string& full : before) {
    bool listed = false;
    for (const auto& [name, list] : map_name_values_) {
      if (std::find(list.begin(), list.end(), full) != list.end()) {
        listed = true;
        break;
      }
    }
    if (!listed) map_nnc_.erase(full);
  }
}

void NameContainer::ClearNameValues(const std::string& short_name) {
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    listed_.erase(short_name);
    std::vector<std::string>& list = map_name_values_[short_name];
    if (list.empty()) return;
    std::vector<std::string> old_list;
    old_list.swap(list);
    ForgetUnlisted(old_list);
  }
  TellChange(short_name, {});
}

void NameContainer::BeforeStore(const std::string& short_name) {
  if (before_store_) before_store_(short_name);
}

absl::StatusOr<std::pair<std::string, uint32_t>> NameContainer::GetName(
    const std::string& short_name, const std::set<std::string>& avoid) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = map_name_values_.find(short_name);
  if (it == map_name_values_.end()) {
    return absl::NotFoundError(
        absl::StrCat("shortname to zk node empty: ", NoServerCauseLocked(short_name)));
  }
  const std::vector<std::string>* list = &it->second;
  if (list->empty()) {
    return absl::NotFoundError(
        absl::StrCat("shortname length to zk node empty: ", NoServerCauseLocked(short_name)));
  }
  std::vector<std::string> preferred;
  if (!avoid.empty()) {
    for (const std::string& full : *list) {
      auto content = map_nnc_.find(full);
      if (content == map_nnc_.end() ||
          avoid.count(absl::StrCat(content->second.ip(), ":", content->second.port())) == 0) {
        preferred.push_back(full);
      }
    }
    if (!preferred.empty()) list = &preferred;
  }
  common::Random& random = Rand();
  const std::string& full =
      (*list)[static_cast<size_t>(random.Intn(static_cast<int64_t>(list->size())))];
  if (full.empty()) {
    framework::log::ERRORF("[name_container]no full name for short name %s", short_name);
    return absl::NotFoundError("no full name");
  }
  auto content = map_nnc_.find(full);
  if (content == map_nnc_.end()) {
    framework::log::ERRORF("[name_container]no name node content for full name %s", full);
    return absl::NotFoundError("no name node");
  }
  return std::make_pair(content->second.ip(), content->second.port());
}

absl::StatusOr<std::vector<NameNodeContent>> NameContainer::GetNameBatch(
    const std::string& short_name) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = map_name_values_.find(short_name);
  if (it == map_name_values_.end()) {
    return absl::NotFoundError(
        absl::StrCat("shortname to zk node empty: ", NoServerCauseLocked(short_name)));
  }
  if (it->second.empty()) {
    return absl::NotFoundError(
        absl::StrCat("shortname length to zk node empty: ", NoServerCauseLocked(short_name)));
  }
  std::vector<NameNodeContent> out;
  out.reserve(it->second.size());
  for (const std::string& full : it->second) {
    auto content = map_nnc_.find(full);
    out.push_back(content != map_nnc_.end() ? content->second : NameNodeContent());
  }
  return out;
}

absl::Status NameContainer::NoteFetch(const std::string& short_name, absl::Status outcome) {
  // ZooKeeper's texts are short; the cap keeps a strange one from riding along in every error.
  constexpr size_t kMaxCause = 300;
  // A fetch cut short by the stop says nothing of ZooKeeper: the cause known before stays.
  if (absl::IsCancelled(outcome)) return outcome;
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (outcome.ok()) {
    fetch_errors_.erase(short_name);
  } else {
    std::string cause(outcome.message().substr(0, kMaxCause));
    if (outcome.message().size() > kMaxCause) cause += "...";
    fetch_errors_[short_name] = std::move(cause);
  }
  return outcome;
}

std::string NameContainer::NoServerCauseLocked(const std::string& short_name) const {
  if (auto error = fetch_errors_.find(short_name); error != fetch_errors_.end()) {
    return absl::StrCat(short_name, ": ", error->second);
  }
  if (auto listed = listed_.find(short_name); listed != listed_.end()) {
    return absl::StrCat(short_name, ": no server is registered under ", listed->second.path,
                        " of ZooKeeper ", listed->second.conn_str);
  }
  return absl::StrCat(short_name, ": not fetched from ZooKeeper yet");
}

absl::Status NameContainer::FetchZkName(const std::string& conn_str, const std::string& short_name,
                                        const std::string& path) {
  return NoteFetch(short_name, FetchZkNameOnce(conn_str, short_name, path));
}

absl::Status NameContainer::FetchZkListName(const std::string& conn_str,
                                            const std::string& short_name,
                                            const std::string& path) {
  return NoteFetch(short_name, FetchZkListNameOnce(conn_str, short_name, path));
}

absl::Status NameContainer::FetchZkNameOnce(const std::string& conn_str,
                                            const std::string& short_name,
                                            const std::string& path) {
  absl::StatusOr<std::shared_ptr<zookeeper::ZkConn>> conn = zk_.Get(conn_str);
  if (!conn.ok()) {
    static framework::log::RepeatLimit limit;
    framework::log::ERROR_LIMITED(limit, "get zk instance error:", conn.status().message());
    return conn.status();
  }
  std::shared_ptr<zookeeper::ZkConn> zk = *conn;
  Listed listed{conn_str, path, {}};
  absl::StatusOr<std::vector<std::string>> children = zk->ListChildrenW(
      path,
      [this, conn_str, short_name, path](const zookeeper::WatchEvent& event) {
        framework::log::INFO("cat watcher", zookeeper::ToString(event));
        absl::Duration pause = absl::ZeroDuration();
        if (watch_spread_ > absl::ZeroDuration()) {
          pause = absl::Milliseconds(Rand().Intn(absl::ToInt64Milliseconds(watch_spread_)));
        }
        // The pause is a place in the watch thread's queue, not a sleep: the fetches of other
        // watches that fired meanwhile are not held behind it.
        Post(
            [this, conn_str, short_name, path] {
              absl::Status st = FetchZkName(conn_str, short_name, path);
              if (!st.ok()) {
                framework::log::ERROR("[name_container][watch] fetch node name error:", st);
              }
            },
            pause);
      },
      &listed.version);
  if (!children.ok()) {
    framework::log::ERRORF("get children %s instance error", path);
    return children.status();
  }
  Fetched fetched = ReadChildren(
      *zk, path, *children,
      [](const std::string&, const absl::Status& st) {
        framework::log::ERROR("get child data err", st);
      },
      [](const std::string& full, const absl::Status& st) {
        framework::log::ERROR("parse name node content error", full, st);
      });
  BeforeStore(short_name);
  StoreFetched(short_name, listed, fetched.full_names, fetched.contents);
  return absl::OkStatus();
}

absl::Status NameContainer::FetchZkListNameOnce(const std::string& conn_str,
                                                const std::string& short_name,
                                                const std::string& path) {
  absl::StatusOr<std::shared_ptr<zookeeper::ZkConn>> conn = zk_.Get(conn_str);
  if (!conn.ok()) {
    static framework::log::RepeatLimit limit;
    framework::log::ERROR_LIMITED(
        limit, "[name_container][FetchZkName] get zk instance error, connStr=", conn_str,
        conn.status().message());
    return conn.status();
  }
  Listed listed{conn_str, path, {}};
  absl::StatusOr<std::vector<std::string>> children = (*conn)->ListChildren(path, &listed.version);
  if (!children.ok()) {
    framework::log::ERRORF("[name_container][FetchZkName] get children %s instance error=%s", path,
                           children.status().message());
    return children.status();
  }
  Fetched fetched = ReadChildren(
      **conn, path, *children,
      [](const std::string& full, const absl::Status& st) {
        framework::log::ERRORF(
            "[name_container][FetchZkName] get child data error, fullNode=%s, "
            "err=%s",
            full, st.message());
      },
      [](const std::string& full, const absl::Status& st) {
        framework::log::ERRORF(
            "[name_container][FetchZkName] parse name node content error, "
            "fullNode=%s, err=%s",
            full, st.message());
      });
  BeforeStore(short_name);
  StoreFetched(short_name, listed, fetched.full_names, fetched.contents);
  return absl::OkStatus();
}

size_t NameContainer::NodeCount() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return map_nnc_.size();
}

std::string NameContainer::Dump() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::string out = "{";
  for (const auto& [short_name, list] : map_name_values_) {
    absl::StrAppend(&out, out.size() > 1 ? " " : "", short_name, ":[");
    for (size_t i = 0; i < list.size(); ++i) {
      auto content = map_nnc_.find(list[i]);
      absl::StrAppend(&out, i > 0 ? " " : "", list[i], "=",
                      content != map_nnc_.end() ? content->second.ip() : "", ":",
                      content != map_nnc_.end() ? content->second.port() : 0);
    }
    out += "]";
  }
  return out + "}";
}

}  // namespace framework::nameservice
