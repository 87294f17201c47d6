// SPDX-License-Identifier: Apache-2.0
// Names the calling thread, so that per-thread figures (top -H, /proc/<pid>/task) say which
// part of the agent a thread belongs to.
#ifndef COMMON_THREAD_NAME_H_
#define COMMON_THREAD_NAME_H_

#include <pthread.h>

#include <string>

namespace common {

// Linux keeps 15 bytes of a thread's name; a longer one is cut.
inline void NameThisThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace common

#endif  // COMMON_THREAD_NAME_H_
