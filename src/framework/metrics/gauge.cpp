// SPDX-License-Identifier: Apache-2.0
#include "framework/metrics/gauge.h"

namespace framework::metrics {
GaugeVec::GaugeVec(std::string ns, std::string subsystem, std::string name, std::string help,
                   std::vector<std::string> label_names)
    : help_(std::move(help)), label_names_(std::move(label_names)) {
  for (const std::string* part : {&ns, &subsystem, &name}) {
    if (part->empty()) continue;
    if (!full_name_.empty()) full_name_ += "_";
    full_name_ += *part;
  }
}

void GaugeVec::Set(const std::vector<std::string>& label_values, double value) {
  std::lock_guard<std::mutex> lock(mu_);
  values_[label_values] = value;
}

void GaugeVec::Add(const std::vector<std::string>& label_values, double delta) {
  std::lock_guard<std::mutex> lock(mu_);
  values_[label_values] += delta;
}

double GaugeVec::Get(const std::vector<std::string>& label_values) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = values_.find(label_values);
  return it == values_.end() ? 0 : it->second;
}

bool GaugeVec::Delete(const std::vector<std::string>& label_values) {
  std::lock_guard<std::mutex> lock(mu_);
  return values_.erase(label_values) > 0;
}

size_t GaugeVec::DeleteUnless(const std::function<bool(const std::vector<std::string>&)>& keep) {
  std::lock_guard<std::mutex> lock(mu_);
  return std::erase_if(values_, [&](const auto& entry) { return !keep(entry.first); });
}

std::map<std::vector<std::string>, double> GaugeVec::Snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  return values_;
}

GaugeVec& Registry::Add(std::string ns, std::string subsystem, std::string name, std::string help,
                        std::vector<std::string> label_names) {
  auto gauge = std::make_unique<GaugeVec>(std::move(ns), std::move(subsystem), std::move(name),
                                          std::move(help), std::move(label_names));
  std::lock_guard<std::mutex> lock(mu_);
  gauges_.push_back(std::move(gauge));
  return *gauges_.back();
}

void Registry::AddRefresh(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  refreshes_.push_back(std::move(fn));
}

void Registry::Refresh() const {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fns = refreshes_;
  }
  for (const auto& fn : fns) fn();
}

std::vector<GaugeVec*> Registry::Gauges() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<GaugeVec*> out;
  out.reserve(gauges_.size());
  for (const auto& g : gauges_) out.push_back(g.get());
  return out;
}

}  // namespace framework::metrics
