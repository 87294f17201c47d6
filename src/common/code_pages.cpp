// SPDX-License-Identifier: Apache-2.0
#include "common/code_pages.h"

#include <sys/mman.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace common {

namespace {

// "start-end" in hexadecimal.
bool ParseRange(const std::string& range, Mapping* m) {
  const size_t dash = range.find('-');
  if (dash == std::string::npos || dash == 0) return false;
  char* end = nullptr;
  m->from = std::strtoull(range.c_str(), &end, 16);
  if (end != range.c_str() + dash) return false;
  m->to = std::strtoull(range.c_str() + dash + 1, &end, 16);
  return *end == '\0' && m->to > m->from;
}

}  // namespace

std::vector<Mapping> CleanFileMappings(const std::string& smaps) {
  std::vector<Mapping> out;
  std::istringstream lines(smaps);
  std::string line;
  Mapping current;
  bool candidate = false;
  bool anonymous_seen = false;
  auto close = [&] {
    // A block whose Anonymous line is missing is not trusted.
    if (candidate && anonymous_seen) out.push_back(current);
    candidate = false;
    anonymous_seen = false;
  };
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string first;
    if (!(f >> first)) continue;
    if (first.back() != ':') {  // a mapping's header: start-end perms offset dev inode path
      close();
      std::string perms, offset, dev, inode, path;
      if (!(f >> perms >> offset >> dev >> inode >> path)) continue;
      candidate = (perms == "r-xp" || perms == "r--p") && path[0] == '/' && inode != "0" &&
                  ParseRange(first, &current);
      continue;
    }
    if (first == "Anonymous:") {
      int64_t kb = -1;
      f >> kb;
      anonymous_seen = true;
      if (kb != 0) candidate = false;
    }
  }
  close();
  return out;
}

int64_t ReleaseCodePages() {
  std::ifstream in("/proc/self/smaps");
  std::stringstream all;
  all << in.rdbuf();
  int64_t released = 0;
  for (const Mapping& m : CleanFileMappings(all.str())) {
    // The addresses come from the kernel's own list of this process's mappings.
    void* at = reinterpret_cast<void*>(m.from);  // NOLINT(performance-no-int-to-ptr)
    if (madvise(at, m.to - m.from, MADV_DONTNEED) == 0) {
      released += static_cast<int64_t>(m.to - m.from);
    }
  }
  return released;
}

}  // namespace common
