// Runs limitexec's command under its limits: stream files, a time-out (SIGTERM to the
// command's process group, then SIGKILL after the stop time-out), and stop signals
// (SIGTERM, SIGINT, SIGHUP) passed on to the command, which then also gets the stop
// time-out before SIGKILL. Called once by limitexec's main, on its only thread.
#pragma once

#include "limitexec/limit_options.h"

namespace kestrane::limitexec {

// Exit statuses besides the command's own.
inline constexpr int kExitTimedOut = 124;
inline constexpr int kExitSetupFailed = 125;  // a stream file could not be opened, fork failed
inline constexpr int kExitCannotRun = 126;    // the command exists but cannot be run
inline constexpr int kExitNotFound = 127;

// Returns the status limitexec exits with: 124 when the time-out struck (whatever the
// command did after it), else the command's exit status. When the command was killed by a
// signal, limitexec ends itself by the same signal (without a core dump) and so does not
// return, so that its own parent sees the same end as with the bare command.
int Supervise(const LimitOptions& options);

}  // namespace kestrane::limitexec
