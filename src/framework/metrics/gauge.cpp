// SPDX-License-Identifier: Apache-2.0
#include "framework/metrics/gauge.h"

namespace framework::metrics {
namespace {

// Function-local so that gauges defined during static initialisation of other files find it.
std::mutex& RegistryMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::vector<GaugeVec*>& Registry() {  // guarded by RegistryMutex()
  static auto* registry = new std::vector<GaugeVec*>();
  return *registry;
}

}  // namespace

GaugeVec::GaugeVec(std::string ns, std::string subsystem, std::string name, std::string help,
                   std::vector<std::string> label_names)
    : help_(std::move(help)), label_names_(std::move(label_names)) {
  for (const std::string* part : {&ns, &subsystem, &name}) {
    if (part->empty()) continue;
    if (!full_name_.empty()) full_name_ += "_";
    full_name_ += *part;
  }
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().push_back(this);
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

std::vector<GaugeVec*> RegisteredGauges() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  return Registry();
}

}  // namespace framework::metrics
