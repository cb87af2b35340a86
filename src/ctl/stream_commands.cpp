// logs and wait: the subcommands that follow something until it ends.
#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "common/duration.h"
#include "ctl/commands.h"

namespace kestrane::ctl {

namespace {

using Clock = std::chrono::steady_clock;

// The largest slice of a stream asked for at once: bounds the client's memory for any size.
constexpr std::uint64_t kStreamChunk = std::uint64_t{8} << 20;
// How often a followed process is asked for new output while it writes nothing.
constexpr std::chrono::milliseconds kFollowPoll{250};
// The longest wait asked of the service per request (it caps waits itself as well).
constexpr std::chrono::seconds kLongestWait{30};
// The pause before asking again when the service answered before the wait asked for passed
// (a service that does not hold answers, or one that is shutting down).
constexpr std::chrono::milliseconds kEarlyAnswerPause{500};

bool taskEnded(const models::Task& task) {
  const std::optional<models::TaskStatus> status = models::StatusOf(task);
  return status && models::IsFinal(*status);
}

}  // namespace

int RunLogs(Context& context, const ParsedArguments& arguments) {
  const bool byTask = arguments.has("task");
  const std::string_view what = byTask ? "task id" : "process id";
  if (arguments.positionals.size() != 1) return UsageError(context.err, fmt::format("expected one {}", what));
  auto id = ParseId(arguments.positionals.front(), what);
  if (!id) return UsageError(context.err, id.error().message);
  if (byTask) {
    auto processes = context.api.ListTaskProcesses(*id);
    if (!processes) return ReportFailure(context, processes.error());
    if (processes->value.empty()) {
      context.err << fmt::format("kestranectl: task {} has no process (yet, or no such task)\n", *id);
      return kExitApiError;
    }
    id = std::ranges::max(processes->value, {}, &models::Process::ID).ID;
  }
  if (arguments.has("stderr") && arguments.has("stdin")) {
    return UsageError(context.err, "--stderr and --stdin exclude each other");
  }
  const std::string stream = arguments.has("stderr") ? "stderr" : arguments.has("stdin") ? "stdin" : "stdout";
  const bool follow = arguments.has("follow");

  std::uint64_t offset = 0;
  bool ended = false;
  for (;;) {
    auto chunk = context.api.ReadStream(*id, stream, offset, kStreamChunk);
    if (!chunk && follow && chunk.error().status == 404) {
      // A try that is only being started has no output file yet: wait for it as for new bytes.
      auto process = context.api.GetProcess(*id);
      if (process && models::IsUnfinished(process->value)) {
        context.pause(kFollowPoll);
        continue;
      }
    }
    if (!chunk) return ReportFailure(context, chunk.error());
    context.out.write(chunk->bytes.data(), static_cast<std::streamsize>(chunk->bytes.size()));
    offset += chunk->bytes.size();
    if (chunk->bytes.size() >= kStreamChunk) continue;  // more is there already
    if (!follow || ended) break;
    context.out.flush();
    // Everything written so far is read. Once the process has ended, one more read takes
    // what it wrote between that read and its end.
    auto process = context.api.GetProcess(*id);
    if (!process) return ReportFailure(context, process.error());
    ended = !models::IsUnfinished(process->value);
    if (!ended) context.pause(kFollowPoll);
  }
  context.out.flush();
  return kExitOk;
}

int WaitForTasks(Context& context, const std::vector<std::int64_t>& ids,
                 std::optional<std::chrono::nanoseconds> timeout) {
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  std::vector<std::string> finalJson;
  bool failed = false;
  for (const std::int64_t id : ids) {
    for (;;) {
      std::chrono::seconds ask = kLongestWait;
      std::chrono::nanoseconds remaining = ask;
      if (deadline) {
        remaining = *deadline - Clock::now();
        ask = std::clamp(std::chrono::ceil<std::chrono::seconds>(remaining), std::chrono::seconds(0), kLongestWait);
      }
      const Clock::time_point asked = Clock::now();
      auto task = context.api.GetTask(id, ask);
      if (!task) return ReportFailure(context, task.error());
      if (taskEnded(task->value)) {
        failed = failed || models::StatusOf(task->value) == models::TaskStatus::kFailure;
        if (context.json) {
          finalJson.push_back(std::move(task->json));
        } else {
          context.out << fmt::format(
              "task {}: {}\n", id, Paint(task->value.Status, StatusColor(task->value.Status), context.terminal.color));
          context.out.flush();
        }
        break;
      }
      if (deadline && Clock::now() >= *deadline) {
        context.err << fmt::format("kestranectl: timed out waiting for task {} (status {})\n", id, task->value.Status);
        return kExitWaitTimedOut;
      }
      if (Clock::now() - asked < ask) {
        context.pause(std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(remaining),
                                 std::chrono::milliseconds(0), kEarlyAnswerPause));
      }
    }
  }
  if (context.json) {
    std::string array = "[";
    for (const std::string& json : finalJson) array += (array.size() > 1 ? "," : "") + json;
    context.out << array << "]\n";
  }
  return failed ? kExitTaskFailed : kExitOk;
}

int RunWait(Context& context, const ParsedArguments& arguments) {
  if (arguments.positionals.empty()) return UsageError(context.err, "wait needs at least one task id");
  std::vector<std::int64_t> ids;
  for (const std::string& text : arguments.positionals) {
    auto id = ParseId(text, "task id");
    if (!id) return UsageError(context.err, id.error().message);
    ids.push_back(*id);
  }
  std::optional<std::chrono::nanoseconds> timeout;
  if (auto text = arguments.value("timeout")) {
    auto duration = common::ParseDuration(*text);
    if (!duration || duration->count() < 0) {
      return UsageError(context.err, fmt::format("--timeout must be a duration such as 30s or 5m, not \"{}\"", *text));
    }
    timeout = *duration;
  }
  return WaitForTasks(context, ids, timeout);
}

}  // namespace kestrane::ctl
