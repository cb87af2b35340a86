// The subcommands of kestranectl, one function each, called by Run (cli.cpp) with the parsed
// command line: tasks (list, show, submit, stop, retry), processes (stop-process, logs), wait,
// watch, and the service's queue and health (pause, resume, health). Each writes its output to the
// context's streams and returns an exit status. One thread per call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ctl/cli.h"

namespace kestrane::ctl {

int RunList(Context& context, const ParsedArguments& arguments);
int RunShow(Context& context, const ParsedArguments& arguments);
int RunSubmit(Context& context, const ParsedArguments& arguments);
int RunStop(Context& context, const ParsedArguments& arguments);
int RunRetry(Context& context, const ParsedArguments& arguments);
int RunStopProcess(Context& context, const ParsedArguments& arguments);
int RunLogs(Context& context, const ParsedArguments& arguments);
int RunWait(Context& context, const ParsedArguments& arguments);
// Follows the feed of changes until interrupted; through restarts of the service it resumes
// from the last cursor (saying so on standard error). Returns only on an API error.
int RunWatch(Context& context, const ParsedArguments& arguments);
int RunPause(Context& context, const ParsedArguments& arguments);
int RunResume(Context& context, const ParsedArguments& arguments);
// The health checks; exits with kExitApiError when one fails.
int RunHealth(Context& context, const ParsedArguments& arguments);

// Waits until every task of `ids` is "success" or "failure", or `timeout` passed; prints each
// end as it comes (or the final tasks as one JSON array). kExitOk, kExitTaskFailed or
// kExitWaitTimedOut, or the status of a failed call.
int WaitForTasks(Context& context, const std::vector<std::int64_t>& ids,
                 std::optional<std::chrono::nanoseconds> timeout);

}  // namespace kestrane::ctl
