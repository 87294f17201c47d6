// SPDX-License-Identifier: Apache-2.0
// Pieces of the entry point that are worth testing on their own.
#ifndef AGENT_APP_STARTUP_H_
#define AGENT_APP_STARTUP_H_

#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "common/clock.h"

namespace agent::app {

// Default of -c: the parent of the program's directory, made absolute, plus "/etc/cfg.json"
// ("/opt/agent/bin/agent" -> "/opt/agent/etc/cfg.json"); "etc/cfg.json" when no absolute path
// can be formed.
std::string DefaultConfigPath(const std::string& argv0);

// "2026-12-15 08:22:45.1234 +0000 UTC m=+0.012345678": local time with the fraction of the
// second in up to nine digits (trailing zeros dropped), zone offset and abbreviation, and the
// seconds since the process started.
std::string StartTimeText(absl::Time now, double seconds_since_start);

// Appends "agent start time: <StartTimeText>\n" to "<logdir>/fatal.log" (created 0660).
absl::Status WriteStartMark(const std::string& logdir);

// Name of a stop signal as operators see it: "interrupt", "terminated", "quit".
std::string SignalName(int signo);

// Installs handlers for SIGINT, SIGTERM and SIGQUIT that queue the first signal, and blocks until
// it arrives or WakeStopWait() is called. Returns the signal's number, or 0 when woken. SIGHUP,
// which asks for a reload, is returned too (SIGHUPs that come before it is taken are one).
int WaitForStopSignal();
// The same, giving up once `timeout` has passed on the monotonic clock, or once `cut` is raised:
// kNoStopYet then.
constexpr int kNoStopYet = -1;
int WaitForStopSignal(absl::Duration timeout, common::StopFlag* cut = nullptr);
// Catches SIGINT, SIGTERM, SIGQUIT and SIGHUP from now on: one that arrives before the wait begins
// (while the agent starts) is kept for it, rather than ending the process unspooled.
void CatchStopSignals();
// Ends the wait of WaitForStopSignal (now, or at once when it begins later). Safe from any
// thread.
void WakeStopWait();

}  // namespace agent::app

#endif  // AGENT_APP_STARTUP_H_
