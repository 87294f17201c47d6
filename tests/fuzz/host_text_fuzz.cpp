// Host text the agent reads: sshd_config and /proc/loadavg.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/config/local_ip.h"
#include "agent/toolkits/sys/proc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> addr = agent::config::ParseSshListenAddress(text);
  if (addr && !agent::config::checkAddr(*addr)) __builtin_trap();
  (void)agent::toolkits::sys::ParseLoadavg(text);
  (void)agent::toolkits::sys::ParseMemInfo(text);
  return 0;
}
