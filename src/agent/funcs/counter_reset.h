// SPDX-License-Identifier: Apache-2.0
// The reset check of the rate collectors (disks, interfaces).
#ifndef AGENT_FUNCS_COUNTER_RESET_H_
#define AGENT_FUNCS_COUNTER_RESET_H_

namespace agent::funcs {

// True when any of the counters `members` is lower in `now` than in `before`: it was reset (the
// device or interface was re-created, or its driver restarted), and the differences over this
// pair of samples mean nothing.
template <typename T, typename... M>
bool AnyCounterWentBack(const T& now, const T& before, M T::*... members) {
  return ((now.*members < before.*members) || ...);
}

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_COUNTER_RESET_H_
