// SPDX-License-Identifier: Apache-2.0
// The in-memory name service: for each short name ("transferns", "heartbeatns", ...) the current
// list of server nodes read from ZooKeeper, and the last payload read for every node.
#ifndef FRAMEWORK_NAMESERVICE_NAME_CONTAINER_H_
#define FRAMEWORK_NAMESERVICE_NAME_CONTAINER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "common/clock.h"
#include "common/random.h"
#include "framework/zookeeper/zk.h"
#include "proto/name_node.pb.h"

namespace framework::nameservice {

using ::nameservice::NameNodeContent;

// Thread-safe: lookups take the lock shared, updates exclusively; ZooKeeper is read outside the
// lock and a short name's list is replaced whole, so readers see the old or the new list.
// A fetch stores its listing only when it is not older than the stored one (same connection
// string and path, lower children version), so a slow refresh cannot undo what a watch brought
// in meanwhile, nor the other way round.
class NameContainer {
 public:
  struct Options {
    common::Random* random = nullptr;  // the choice of a server; nullptr: the time-seeded one
    // Runs the fetch of a fired watch (not on the ZooKeeper client's thread). Empty: the
    // container's own watch thread, started with it, which runs the fetches one after another.
    zookeeper::Executor post;
    absl::Duration event_wait = absl::Seconds(1);  // see zookeeper::ZkPool
    // Runs with the short name in every fetch after ZooKeeper has been read and before the
    // listing is stored (tests interleave fetches with it).
    std::function<void(const std::string&)> before_store;
    // The fetch of a fired watch waits a random pause below this first, so that the agents of a
    // fleet, whose watches all fire at the same moment, do not all read ZooKeeper at once.
    absl::Duration watch_spread = absl::ZeroDuration();
    common::Clock* clock = nullptr;  // for that pause; nullptr: the system clock
  };
  using OnChange =
      std::function<void(const std::string& short_name, const std::set<std::string>& servers)>;
  NameContainer() : NameContainer(Options{}) {}
  explicit NameContainer(Options options);
  // Closes its ZooKeeper connections (their client threads end; armed watches are dropped) and
  // waits for the fetches under way.
  ~NameContainer();
  NameContainer(const NameContainer&) = delete;
  NameContainer& operator=(const NameContainer&) = delete;

  // For a stop: lookups that must connect to ZooKeeper fail at once with a Cancelled error, and
  // one connecting now gives up within a second, instead of waiting out an unreachable ensemble.
  // What is known and the connections made keep serving.
  void CancelConnects() { zk_.CancelConnects(); }

  // `fn` is told, outside the container's lock, of every short name whose set of servers
  // ("ip:port") changed, with that set as it is now (the pools close the connections of servers
  // that left). Replacing it (with nullptr too) waits for a call of the previous one under way.
  void SetOnChange(OnChange fn);

  void SetName(const std::string& short_name, const std::string& full_name,
               const NameNodeContent& content);
  void SetNameBatch(const std::string& short_name, const std::vector<std::string>& full_names,
                    const std::vector<NameNodeContent>& contents);
  void ClearNameValues(const std::string& short_name);

  // One server of the short name, chosen uniformly at random: IP and port. Servers whose
  // "ip:port" is in `avoid` are chosen only when every server is.
  absl::StatusOr<std::pair<std::string, uint32_t>> GetName(const std::string& short_name,
                                                           const std::set<std::string>& avoid = {});
  // All servers of the short name, in list order.
  absl::StatusOr<std::vector<NameNodeContent>> GetNameBatch(const std::string& short_name);

  // Reads the children of `path` with a watch and stores them under `short_name`; when the watch
  // fires, the same fetch runs again (and arms the next watch).
  absl::Status FetchZkName(const std::string& conn_str, const std::string& short_name,
                           const std::string& path);
  // The same without a watch. A failed child listing leaves the stored list unchanged.
  absl::Status FetchZkListName(const std::string& conn_str, const std::string& short_name,
                               const std::string& path);

  // "{short name: [full name ip:port ...] ...}" for debug lines.
  std::string Dump();
  // Node payloads kept: those of the nodes some short name lists now.
  size_t NodeCount();

 private:
  // Where a stored listing came from.
  struct Listed {
    std::string conn_str;
    std::string path;
    zookeeper::ChildrenVersion version;
  };

  // SetNameBatch for a fetched listing, unless a newer listing of the same path through the same
  // connection string is stored already.
  void StoreFetched(const std::string& short_name, const Listed& listed,
                    const std::vector<std::string>& full_names,
                    const std::vector<NameNodeContent>& contents);
  // Replaces the short name's list; mu_ held exclusively. True when its set of servers changed.
  bool ReplaceLocked(const std::string& short_name, const std::vector<std::string>& full_names,
                     const std::vector<NameNodeContent>& contents);
  // The "ip:port" of every server of the short name; mu_ held.
  std::set<std::string> ServersLocked(const std::string& short_name) const;
  void TellChange(const std::string& short_name, const std::set<std::string>& servers);
  void BeforeStore(const std::string& short_name);
  // Keeps the outcome of a fetch of `short_name` for the errors of GetName; returns it.
  absl::Status NoteFetch(const std::string& short_name, absl::Status outcome);
  // Why the short name has no server, for an error text; mu_ held.
  std::string NoServerCauseLocked(const std::string& short_name) const;
  absl::Status FetchZkNameOnce(const std::string& conn_str, const std::string& short_name,
                               const std::string& path);
  absl::Status FetchZkListNameOnce(const std::string& conn_str, const std::string& short_name,
                                   const std::string& path);
  // Queues `work` for the watch thread, to run `after` from now (it is started again here
  // when it could not be before).
  void Post(std::function<void()> work, absl::Duration after = absl::ZeroDuration());
  void WorkLoop();
  // Starts the watch thread unless it runs; work_mu_ held.
  void StartWorkerLocked();
  // Drops the payloads of nodes no short name lists any more; mu_ held exclusively.
  void ForgetUnlisted(const std::vector<std::string>& before);

  common::Random& Rand();

  common::Random* random_;
  const absl::Duration watch_spread_;
  common::Clock& clock_;
  common::StopFlag closing_flag_;  // raised by the destructor: cuts the pauses of fired watches
  std::shared_mutex mu_;
  std::unordered_map<std::string, NameNodeContent> map_nnc_;                   // guarded by mu_
  std::unordered_map<std::string, std::vector<std::string>> map_name_values_;  // guarded by mu_
  // Origin of each short name's stored list; absent after SetNameBatch. Guarded by mu_.
  std::unordered_map<std::string, Listed> listed_;
  // Why the last fetch of a short name failed (capped); absent after one that worked. Guarded
  // by mu_.
  std::unordered_map<std::string, std::string> fetch_errors_;
  const std::function<void(const std::string&)> before_store_;
  std::shared_mutex change_mu_;  // held shared while on_change_ runs
  OnChange on_change_;           // guarded by change_mu_

  // The watch thread and its work, by the monotonic reading it is due at.
  std::mutex work_mu_;
  std::condition_variable work_cv_;
  std::multimap<absl::Duration, std::function<void()>> work_;  // guarded by work_mu_
  std::thread worker_;                                         // guarded by work_mu_
  bool work_closing_ = false;                                  // guarded by work_mu_
  bool worker_failed_ = false;  // guarded by work_mu_: the last start failed (logged once)
  common::StopFlag work_kick_;  // cuts the wait for due work when work comes or the end does
  zookeeper::ZkPool zk_;        // last: closed first, before what its watches use

 public:
  // The container's ZooKeeper connections (tests look at sessions through them).
  zookeeper::ZkPool& zk() { return zk_; }
};

}  // namespace framework::nameservice

#endif  // FRAMEWORK_NAMESERVICE_NAME_CONTAINER_H_
