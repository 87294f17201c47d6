// SPDX-License-Identifier: Apache-2.0
#include "agent/toolkits/sys/net.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "common/file.h"
#include "common/numbers.h"
#include "common/strings.h"

namespace agent::toolkits::sys {
namespace {

// Link speed in Mbit/s; 0 when unknown.
int64_t LinkSpeed(const std::string& sys_root, const std::string& iface) {
  // An unreadable file and text that is not a number both end as 0, which NetIfs takes as the sign
  // to leave the percentages at 0.
  absl::StatusOr<std::string> text =
      common::file::ToString(absl::StrCat(sys_root, "/class/net/", iface, "/speed"), 4096);
  if (!text.ok()) return 0;
  absl::StatusOr<int64_t> speed = common::ParseInt(common::SV(absl::StripAsciiWhitespace(*text)));
  return speed.ok() ? *speed : 0;
}

// Two's-complement sum: counters near the limit wrap instead of overflowing.
int64_t Sum(int64_t a, int64_t b) {
  // Signed overflow is undefined in C++, while unsigned addition wraps: INT64_MAX + 1 comes out as
  // INT64_MIN.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace

absl::StatusOr<std::vector<NetIf>> NetIfs(const std::vector<std::string>& only_prefix,
                                          const std::string& proc_root, const std::string& sys_root,
                                          common::Clock* clock) {
  absl::StatusOr<std::string_view> text = ReadCycleText(proc_root + "/net/dev");
  if (!text.ok()) return text.status();
  common::Clock& now = clock != nullptr ? *clock : common::SystemClock();
  std::vector<NetIf> out;
  std::vector<std::string_view> f;
  f.reserve(20);  // 16 columns
  common::file::ForEachLine(*text, [&](std::string_view line) {
    // The two heading lines of /proc/net/dev contain no colon, so they drop out here.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name(common::SV(absl::StripAsciiWhitespace(common::AV(line.substr(0, colon)))));
    if (!only_prefix.empty()) {
      bool wanted = false;
      for (const std::string& p : only_prefix) wanted = wanted || name.starts_with(p);
      if (!wanted) return;
    }
    // Splitting after the colon matters because the first counter may follow it without a space,
    // as in "eth0:123".
    common::FieldsInto(line.substr(colon + 1), &f);
    // Fields 1 and 9 are the packets received and sent; a line with another number of columns is
    // skipped without an error.
    if (f.size() != 16 || (f[1] == "0" && f[9] == "0")) return;
    NetIf n;
    // The order must follow the file's columns, eight for receiving and then eight for sending, so
    // f[8] lands in OutBytes. A swapped entry would still compile and fill the wrong counter.
    int64_t* columns[] = {&n.InBytes,     &n.InPackages,    &n.InErrors,       &n.InDropped,
                          &n.InFifoErrs,  &n.InFrameErrs,   &n.InCompressed,   &n.InMulticast,
                          &n.OutBytes,    &n.OutPackages,   &n.OutErrors,      &n.OutDropped,
                          &n.OutFifoErrs, &n.OutCollisions, &n.OutCarrierErrs, &n.OutCompressed};
    for (size_t i = 0; i < 16; ++i) *columns[i] = common::ParseIntSaturated(f[i]);
    n.TotalBytes = Sum(n.InBytes, n.OutBytes);
    n.TotalPackages = Sum(n.InPackages, n.OutPackages);
    n.TotalErrors = Sum(n.InErrors, n.OutErrors);
    n.TotalDropped = Sum(n.InDropped, n.OutDropped);
    const int64_t speed = LinkSpeed(sys_root, name);
    if (speed != 0) {
      // At speed 1000 the capacity is 1e9 bits, so 125000000 bytes give 100. The counters are
      // cumulative, so the result can go far beyond 100.
      const double capacity = static_cast<double>(speed) * 1000000;
      n.InPercent = 100 * (static_cast<double>(n.InBytes) * 8) / capacity;
      n.OutPercent = (static_cast<double>(n.OutBytes) * 8) * 100 / capacity;
    }
    // Moved only now, since the prefix check and LinkSpeed still needed the name.
    n.Iface = std::move(name);
    n.TS = now.Now();
    n.MonoTS = now.Monotonic();
    out.push_back(std::move(n));
  });
  return out;
}

}  // namespace agent::toolkits::sys
