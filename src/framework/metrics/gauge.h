// SPDX-License-Identifier: Apache-2.0
// Labelled gauges and the registry that holds those one agent exposes in the Prometheus text
// format on its metrics route. Setting a gauge is thread-safe.
#ifndef FRAMEWORK_METRICS_GAUGE_H_
#define FRAMEWORK_METRICS_GAUGE_H_

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace framework::metrics {

class GaugeVec {
 public:
  // The full name is namespace_subsystem_name (empty parts left out).
  GaugeVec(std::string ns, std::string subsystem, std::string name, std::string help,
           std::vector<std::string> label_names);
  GaugeVec(const GaugeVec&) = delete;
  GaugeVec& operator=(const GaugeVec&) = delete;

  // Sets the gauge of the given label values (one per label name).
  void Set(const std::vector<std::string>& label_values, double value);
  void Add(const std::vector<std::string>& label_values, double delta);
  // The value of a label set; 0 when never set.
  double Get(const std::vector<std::string>& label_values);
  // Removes the series of a label set (what it describes is gone), so the exposition stops
  // showing it; a later Set brings it back. True when the series existed.
  bool Delete(const std::vector<std::string>& label_values);
  // Deletes every series whose label set `keep` refuses, in one step under the gauge's lock;
  // returns how many went.
  size_t DeleteUnless(const std::function<bool(const std::vector<std::string>&)>& keep);

  const std::string& full_name() const { return full_name_; }
  // "gauge", or "counter" for a series that only grows (its name ends in "_total").
  const std::string& type() const { return type_; }
  void set_type(std::string type) { type_ = std::move(type); }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& label_names() const { return label_names_; }
  // A copy of every label set and its value, in label order.
  std::map<std::vector<std::string>, double> Snapshot();

 private:
  std::string full_name_;
  std::string help_;
  std::string type_ = "gauge";
  std::vector<std::string> label_names_;
  std::mutex mu_;
  std::map<std::vector<std::string>, double> values_;  // guarded by mu_
};

// The gauges of one owner (the agent), in registration order. Gauges live as long as the registry
// and keep their addresses; registering and listing are thread-safe.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  GaugeVec& Add(std::string ns, std::string subsystem, std::string name, std::string help,
                std::vector<std::string> label_names);
  std::vector<GaugeVec*> Gauges() const;
  // `fn` sets gauges from figures kept elsewhere; every exposition runs it first.
  void AddRefresh(std::function<void()> fn);
  void Refresh() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<GaugeVec>> gauges_;  // guarded by mu_
  std::vector<std::function<void()>> refreshes_;  // guarded by mu_
};

}  // namespace framework::metrics

#endif  // FRAMEWORK_METRICS_GAUGE_H_
