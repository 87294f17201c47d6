// SPDX-License-Identifier: Apache-2.0
#include "agent/cron/watch_sync.h"

#include <memory>
#include <set>
#include <utility>

#include "agent/config/config.h"
#include "agent/config/klog.h"
#include "agent/funcs/watch_lists.h"
#include "agent/grpc/upstream.h"
#include "framework/log/log.h"
#include "re2/re2.h"

namespace agent::cron {
namespace {

namespace log = framework::log;

bool SameRules(const config::KlogConfs& a, const config::KlogConfs& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Id != b[i].Id || a[i].Name != b[i].Name || a[i].Content != b[i].Content ||
        a[i].ShortName != b[i].ShortName) {
      return false;
    }
  }
  return true;
}

}  // namespace

void PublishMonitorItems(const tessel3::MonitorItemsResponse& items, funcs::WatchLists& lists) {
  auto processes = std::make_shared<funcs::MonitorProcessList>();
  std::set<std::pair<std::string, int32_t>> seen_processes;
  size_t left_out = 0;
  for (const auto& p : items.monitorprocesses()) {
    if (p.processname().empty()) continue;
    if (!seen_processes.insert({p.processname(), p.processtype()}).second) continue;
    if (processes->size() >= kMaxWatchedProcesses) {
      ++left_out;
      continue;
    }
    processes->push_back({p.processname(), p.processtype()});
  }
  auto ports = std::make_shared<funcs::MonitorPortList>();
  std::set<uint32_t> seen_ports;
  for (uint32_t port : items.monitorports()) {
    if (port < 1 || port > 65535 || !seen_ports.insert(port).second) continue;
    if (ports->size() >= kMaxWatchedPorts) {
      ++left_out;
      continue;
    }
    ports->push_back(port);
  }
  if (left_out > 0) {
    log::WARN("[cron][SyncWatchLists] watch lists longer than kept, entries left out:", left_out);
  }
  if (*processes != *lists.MonitorProcesses()) {
    log::INFO("[cron][SyncWatchLists] watched processes now:", processes->size());
  }
  if (*ports != *lists.MonitorPorts()) {
    log::INFO("[cron][SyncWatchLists] watched ports now:", ports->size());
  }
  lists.PublishMonitorProcesses(std::move(processes));
  lists.PublishMonitorPorts(std::move(ports));
}

void PublishKlogRules(const tessel3::KernelLogConfResponse& reply, config::KlogRules& current) {
  auto rules = std::make_shared<config::KlogConfs>();
  std::set<std::string> seen;
  size_t left_out = 0;
  // The cap comes before any compiling: what a long answer costs is bounded by the kept ones.
  for (const auto& k : reply.klogconfs()) {
    if (k.name().empty() || k.shortname().empty() || !seen.insert(k.name()).second) continue;
    if (rules->size() >= kMaxKlogRules) {
      ++left_out;
      continue;
    }
    rules->push_back({k.id(), k.name(), k.content(), k.shortname(), nullptr, ""});
  }
  if (left_out > 0) {
    log::WARN("[cron][SyncWatchLists] kernel-log rules longer than kept, left out:", left_out);
  }
  // The same list again: nothing to compile, publish or tell.
  if (SameRules(*rules, *current.Get())) return;
  int program = 0;
  for (config::KlogConf& rule : *rules) {
    rule.Pattern = config::CompileKlogPattern(rule.Name, &rule.PatternError);
    if (rule.Pattern != nullptr &&
        program + rule.Pattern->ProgramSize() > config::kMaxKlogListProgram) {
      rule.Pattern = nullptr;
      rule.PatternError = "over the list's pattern budget";
    }
    if (rule.Pattern != nullptr) program += rule.Pattern->ProgramSize();
    if (rule.Pattern == nullptr) {
      log::WARN("[cron][SyncWatchLists] kernel-log rule matches nothing, invalid pattern:",
                rule.Name, rule.PatternError);
    }
  }
  log::INFO("[cron][SyncWatchLists] kernel-log rules now:", rules->size());
  const bool loaded = !rules->empty();
  current.Publish(std::move(rules));
  if (loaded) current.SetInited(true);
}

void SyncWatchListsOnce(rpc::Upstream& upstream, funcs::Collectors& collectors) {
  const std::string ip = config::Config()->Ip;
  absl::StatusOr<tessel3::MonitorItemsResponse> items = upstream.MinePlugins(ip);
  if (items.ok()) {
    PublishMonitorItems(*items, collectors.watch_lists);
  } else {
    log::WARN("[cron][SyncWatchLists] monitor items not fetched, previous lists kept:",
              items.status().message());
  }
  absl::StatusOr<tessel3::KernelLogConfResponse> rules = upstream.MineKernelLogKeywords(ip);
  if (rules.ok()) {
    PublishKlogRules(*rules, collectors.klog_rules);
  } else {
    log::WARN("[cron][SyncWatchLists] kernel-log rules not fetched, previous rules kept:",
              rules.status().message());
  }
}

void AddWatchSyncTask(common::Scheduler& scheduler, int lane, rpc::Upstream& upstream,
                      funcs::Collectors& collectors) {
  scheduler.Add(common::Scheduler::Task{.name = "watch.sync",
                                        .lane = lane,
                                        .cadence = common::Scheduler::Cadence::kAfterRun,
                                        .period =
                                            [] {
                                              return absl::Seconds(config::SecondsOrMinute(
                                                  config::Config()->heartbeat().AliveInterval));
                                            },
                                        .run =
                                            [&upstream, &collectors] {
                                              SyncWatchListsOnce(upstream, collectors);
                                              return true;
                                            },
                                        .align = true});
}

}  // namespace agent::cron
