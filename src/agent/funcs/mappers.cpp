#include "agent/funcs/mappers.h"

#include "agent/config/config.h"
#include "agent/funcs/files.h"
#include "agent/funcs/load.h"

namespace agent::funcs {
namespace {

int64_t OrSixty(int64_t v) { return v < 1 ? 60 : v; }

}  // namespace

std::vector<FuncsAndInterval> BuildMappers() {
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  const config::IntervalConfig& iv = cfg->interval();
  // The full table lists fifteen groups; the groups of collectors that this build does not have
  // yet are left out rather than filled with anything else.
  std::vector<FuncsAndInterval> mappers;
  mappers.push_back(FuncsAndInterval{
      {{"agent/funcs.LoadAvgMetrics", [] { return LoadAvgMetrics(); }}}, OrSixty(iv.Load)});
  mappers.push_back(
      FuncsAndInterval{{{"agent/funcs.MemMetrics", [] { return MemMetrics(); }}}, OrSixty(iv.Mem)});
  const int64_t transfer_interval = OrSixty(cfg->Transfer ? cfg->Transfer->Interval : 0);
  mappers.push_back(FuncsAndInterval{{{"agent/funcs.OpenFileNum", [] { return OpenFileNum(); }}},
                                     transfer_interval});
  return mappers;
}

}  // namespace agent::funcs
