// Task and process statuses as the code handles them, their texts (what store rows, JSON
// members and log lines carry: "new", "retriable_failure", ...) and the table of process
// transitions that the store's conditional status writes are built from. The records keep
// the text they were read with (a client may send any text until validation refuses it);
// StatusOf gives its typed form. Constants and pure functions; any thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kestrane::models {

// In the order a failed status check lists them.
enum class TaskStatus { kNew, kClaimed, kProcessing, kSuccess, kFailure, kRetriableFailure };
enum class ProcessStatus { kNew, kStarted, kSuccess, kFailure, kTimeout, kStopped };

inline constexpr std::array<std::string_view, 6> kTaskStatuses = {"new",     "claimed", "processing",
                                                                  "success", "failure", "retriable_failure"};
inline constexpr std::array<std::string_view, 6> kProcessStatuses = {"new",     "started", "success",
                                                                     "failure", "timeout", "stopped"};

[[nodiscard]] constexpr std::string_view TextOf(TaskStatus status) { return kTaskStatuses[std::to_underlying(status)]; }
[[nodiscard]] constexpr std::string_view TextOf(ProcessStatus status) {
  return kProcessStatuses[std::to_underlying(status)];
}

// The status a text names; nothing for any other text (the empty one too).
[[nodiscard]] std::optional<TaskStatus> ParseTaskStatus(std::string_view text);
[[nodiscard]] std::optional<ProcessStatus> ParseProcessStatus(std::string_view text);

// A task waits to be claimed in these; while a try of it is under way it is in kActiveTaskStatuses.
inline constexpr std::array kWaitingTaskStatuses = {TaskStatus::kNew, TaskStatus::kRetriableFailure};
inline constexpr std::array kActiveTaskStatuses = {TaskStatus::kClaimed, TaskStatus::kProcessing};
// A process has not ended while in these.
inline constexpr std::array kUnfinishedProcessStatuses = {ProcessStatus::kNew, ProcessStatus::kStarted};

[[nodiscard]] constexpr bool IsWaiting(TaskStatus status) {
  return status == TaskStatus::kNew || status == TaskStatus::kRetriableFailure;
}
[[nodiscard]] constexpr bool IsActive(TaskStatus status) {
  return status == TaskStatus::kClaimed || status == TaskStatus::kProcessing;
}
// A task has ended in it, unless a client retries it: "success" or "failure".
[[nodiscard]] constexpr bool IsFinal(TaskStatus status) {
  return status == TaskStatus::kSuccess || status == TaskStatus::kFailure;
}
// A try has ended in it: "success", "failure", "timeout" or "stopped".
[[nodiscard]] constexpr bool IsFinal(ProcessStatus status) {
  return status != ProcessStatus::kNew && status != ProcessStatus::kStarted;
}

// The moves of a process row that the store makes: {from, to}. "new" is only the status a row
// is created with; "started" is written again to refresh its time; a final status is written
// to an unfinished row or again to a row that has it. A write of any other move changes nothing.
inline constexpr std::array<std::pair<ProcessStatus, ProcessStatus>, 14> kProcessTransitions = {{
    {ProcessStatus::kNew, ProcessStatus::kStarted},
    {ProcessStatus::kStarted, ProcessStatus::kStarted},
    {ProcessStatus::kNew, ProcessStatus::kSuccess},
    {ProcessStatus::kStarted, ProcessStatus::kSuccess},
    {ProcessStatus::kSuccess, ProcessStatus::kSuccess},
    {ProcessStatus::kNew, ProcessStatus::kFailure},
    {ProcessStatus::kStarted, ProcessStatus::kFailure},
    {ProcessStatus::kFailure, ProcessStatus::kFailure},
    {ProcessStatus::kNew, ProcessStatus::kTimeout},
    {ProcessStatus::kStarted, ProcessStatus::kTimeout},
    {ProcessStatus::kTimeout, ProcessStatus::kTimeout},
    {ProcessStatus::kNew, ProcessStatus::kStopped},
    {ProcessStatus::kStarted, ProcessStatus::kStopped},
    {ProcessStatus::kStopped, ProcessStatus::kStopped},
}};

// The statuses kProcessTransitions moves from to reach `to`, in the table's order; none for "new".
[[nodiscard]] std::vector<ProcessStatus> ProcessStatusesBefore(ProcessStatus to);

// The status a task takes when its try ends in `final`: "success" after "success", else "failure".
[[nodiscard]] constexpr TaskStatus TaskStatusAfter(ProcessStatus final) {
  return final == ProcessStatus::kSuccess ? TaskStatus::kSuccess : TaskStatus::kFailure;
}

}  // namespace kestrane::models

// Log lines and messages write a status as its text.
template <>
struct fmt::formatter<kestrane::models::TaskStatus> : fmt::formatter<std::string_view> {
  auto format(kestrane::models::TaskStatus status, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrane::models::TextOf(status), ctx);
  }
};
template <>
struct fmt::formatter<kestrane::models::ProcessStatus> : fmt::formatter<std::string_view> {
  auto format(kestrane::models::ProcessStatus status, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrane::models::TextOf(status), ctx);
  }
};
