/*
 * Finds statuses by linear search in the header's tables, from text to enum value and from a
 * target status to its possible predecessors.
 */
#include "models/status.h"

#include <algorithm>

namespace kestrane::models {
namespace {

template <typename Enum, std::size_t N>
std::optional<Enum> parse(const std::array<std::string_view, N>& texts, std::string_view text) {
  const auto found = std::ranges::find(texts, text);
  if (found == texts.end()) return std::nullopt;
  // The index becomes the enum value, so texts and enumerators must keep the same order: "claimed"
  // at index 1 gives kClaimed.
  return static_cast<Enum>(found - texts.begin());
}

}  // namespace

std::optional<TaskStatus> ParseTaskStatus(std::string_view text) { return parse<TaskStatus>(kTaskStatuses, text); }

std::optional<ProcessStatus> ParseProcessStatus(std::string_view text) {
  return parse<ProcessStatus>(kProcessStatuses, text);
}

std::vector<ProcessStatus> ProcessStatusesBefore(ProcessStatus to) {
  std::vector<ProcessStatus> from;
  for (const auto& [before, after] : kProcessTransitions) {
    if (after == to) from.push_back(before);
  }
  return from;
}

}  // namespace kestrane::models
