// Status texts, and the process moves the store's conditional writes are built from.
#include "models/status.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kestrane::models {
namespace {

TEST(StatusText, EveryStatusReadsBackFromItsTextAndNothingElseNamesOne) {
  // The loops run over the shared tables, so a status added to a table without a matching text or
  // parser entry fails here.
  for (std::string_view text : kTaskStatuses) {
    const std::optional<TaskStatus> status = ParseTaskStatus(text);
    ASSERT_TRUE(status.has_value()) << text;
    EXPECT_EQ(TextOf(*status), text);
    EXPECT_EQ(fmt::format("'{}'", *status), fmt::format("'{}'", text));
  }
  for (std::string_view text : kProcessStatuses) {
    const std::optional<ProcessStatus> status = ParseProcessStatus(text);
    ASSERT_TRUE(status.has_value()) << text;
    EXPECT_EQ(TextOf(*status), text);
  }
  EXPECT_EQ(TextOf(TaskStatus::kRetriableFailure), "retriable_failure");
  EXPECT_EQ(TextOf(ProcessStatus::kTimeout), "timeout");
  // Matching is exact: the empty text, a capital, a trailing space and a hyphen in place of the
  // underscore are refused.
  for (std::string_view other : {"", "New", "started ", "retriable-failure"}) {
    EXPECT_FALSE(ParseTaskStatus(other).has_value()) << other;
  }
  // A task status that the process list lacks.
  EXPECT_FALSE(ParseProcessStatus("claimed").has_value());
}

TEST(ProcessTransitions, AProcessIsNeverMadeNewAndAnEndedOneKeepsItsEnd) {
  EXPECT_TRUE(ProcessStatusesBefore(ProcessStatus::kNew).empty());
  // Started counts as a status before itself, so writing it a second time is an allowed move.
  EXPECT_EQ(ProcessStatusesBefore(ProcessStatus::kStarted),
            (std::vector<ProcessStatus>{ProcessStatus::kNew, ProcessStatus::kStarted}));
  for (ProcessStatus final :
       {ProcessStatus::kSuccess, ProcessStatus::kFailure, ProcessStatus::kTimeout, ProcessStatus::kStopped}) {
    EXPECT_TRUE(IsFinal(final));
    // A final status can follow itself but no other final one: success may be written over
    // success, not over failure.
    EXPECT_EQ(ProcessStatusesBefore(final),
              (std::vector<ProcessStatus>{ProcessStatus::kNew, ProcessStatus::kStarted, final}))
        << TextOf(final);
  }
  for (const auto& [from, to] : kProcessTransitions) {
    // Staying in place is the one move permitted from a final status.
    EXPECT_FALSE(IsFinal(from) && from != to) << TextOf(from) << " -> " << TextOf(to);
  }
  EXPECT_EQ(TaskStatusAfter(ProcessStatus::kSuccess), TaskStatus::kSuccess);
  // Tasks have no stopped status, so a stopped process leaves its task failed.
  EXPECT_EQ(TaskStatusAfter(ProcessStatus::kStopped), TaskStatus::kFailure);
}

}  // namespace
}  // namespace kestrane::models
