// SPDX-License-Identifier: Apache-2.0
// The code pages of a long-running process: once the start-up has run, most of the program's
// code and constant data (option parsing, configuration, library initialisation) are never used
// again, yet their pages stay mapped and count in the resident size.
#ifndef COMMON_CODE_PAGES_H_
#define COMMON_CODE_PAGES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace common {

struct Mapping {
  uintptr_t from = 0;
  uintptr_t to = 0;
};

// The mappings of a /proc/<pid>/smaps text that are safe to unmap from the page tables: private
// file mappings that cannot be written (read, or read and execute) and hold no page of their own
// (no copy made by a write, such as the relocated data a loader protects afterwards), so every
// page is the file's and comes back unchanged from it.
std::vector<Mapping> CleanFileMappings(const std::string& smaps);

// Unmaps the clean file mappings of this process (the program and its shared libraries) from its
// page tables; the pages it uses again come back on their first use, from the page cache.
// Returns the bytes of the mappings released.
int64_t ReleaseCodePages();

}  // namespace common

#endif  // COMMON_CODE_PAGES_H_
