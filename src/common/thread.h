// SPDX-License-Identifier: Apache-2.0
// Starting the agent's threads. A start can fail at any time (the process at its thread or
// memory limit, a pids control group): every caller handles the error instead of letting
// std::thread's exception end the process.
#ifndef COMMON_THREAD_H_
#define COMMON_THREAD_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "common/thread_name.h"

namespace common {

// A running thread named `name` that runs `body`, or why none could be started (`body` is then
// dropped unrun).
absl::StatusOr<std::thread> StartThread(const std::string& name, std::function<void()> body);

// Joins the threads of `threads` whose ids `ended` lists (threads that have returned, or are
// returning, from their body), forgets them and clears `ended`. Under the owner's lock: a listed
// thread takes no lock on its way out.
void JoinEnded(std::map<int64_t, std::thread>& threads, std::vector<int64_t>& ended);

// While set, asked with the thread's name before every start of StartThread; true makes that
// start fail as the system's would (EAGAIN). Tests install it to play a process at its thread
// limit; nullptr removes it.
void SetThreadStartRefusal(std::function<bool(const std::string& name)> refuse);

}  // namespace common

#endif  // COMMON_THREAD_H_
