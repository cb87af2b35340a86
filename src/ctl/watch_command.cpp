// watch: the feed of changes, printed as they are committed, for as long as it runs.
#include <charconv>
#include <ostream>

#include <fmt/format.h>

#include "ctl/commands.h"

namespace kestrane::ctl {

namespace {

// How long the service may hold each request with no change (it caps waits itself as well).
constexpr std::chrono::seconds kChangeWait{300};
// The pause between two tries to reach a service that is not answering.
constexpr std::chrono::seconds kRetryPause{1};

// "task 42 created", "task 42 try 7 started", "task 42 removed (was success)".
std::string describe(const Change& change) {
  std::string what;
  if (change.kind == "created") {
    what = "created";
  } else if (change.kind == "status") {
    what = change.status;
  } else if (change.kind == "retry_requested") {
    what = "retry requested";
  } else if (change.kind == "try") {
    what = fmt::format("try {} {}", change.processId.value_or(0), change.processStatus);
  } else if (change.kind == "removed") {
    what = fmt::format("removed (was {})", change.status);
  } else {
    what = fmt::format("{} ({})", change.kind, change.status);
  }
  return fmt::format("task {} {}", change.taskId, what);
}

void print(Context& context, const Change& change) {
  if (context.json) {
    context.out << change.json << "\n";
    return;
  }
  // A stream is read as it comes: its times are absolute.
  const TimeStyle style = context.timeStyle == TimeStyle::kUtc ? TimeStyle::kUtc : TimeStyle::kLocal;
  const std::string time = change.time ? FormatTime(*change.time, style, context.now()) : "-";
  const std::string line = describe(change);
  context.out << time << "  "
              << Paint(line, StatusColor(change.kind == "try" ? change.processStatus : change.status),
                       context.terminal.color)
              << "\n";
}

std::string resumePoint(const std::optional<std::int64_t>& cursor) {
  return cursor ? fmt::format("after cursor {}", *cursor) : std::string("from its newest change");
}

}  // namespace

int RunWatch(Context& context, const ParsedArguments& arguments) {
  if (!arguments.positionals.empty()) return UsageError(context.err, "watch takes no arguments");
  auto statuses = StatusOptions(arguments);
  if (!statuses) return UsageError(context.err, statuses.error().message);
  ChangeQuery query{
      .after = std::nullopt, .statuses = std::move(*statuses), .tag = arguments.value("tag"), .wait = kChangeWait};
  if (auto from = arguments.value("from")) {
    std::int64_t cursor = 0;
    auto [end, ec] = std::from_chars(from->data(), from->data() + from->size(), cursor);
    if (from->empty() || ec != std::errc() || end != from->data() + from->size() || cursor < 0) {
      return UsageError(context.err,
                        fmt::format("--from must be a cursor (a whole number of at least 0), not \"{}\"", *from));
    }
    query.after = cursor;
  }
  bool lost = false;
  for (;;) {
    auto read = context.api.ReadChanges(query);
    if (!read) {
      if (read.error().kind == FailureKind::kApi) return ReportFailure(context, read.error());
      // The service restarts, or is down for a while: the cursor keeps the place.
      if (!lost) {
        context.err << fmt::format(
            "kestranectl: the service at {} is not answering ({}); resuming {} once it is back\n",
            context.api.socketPath(), read.error().message, resumePoint(query.after));
        lost = true;
      }
      context.pause(kRetryPause);
      continue;
    }
    if (lost) {
      context.err << fmt::format("kestranectl: the service is back; resuming {}\n", resumePoint(query.after));
      lost = false;
    }
    for (const Change& change : read->changes) print(context, change);
    context.out.flush();
    query.after = read->cursor;
  }
}

}  // namespace kestrane::ctl
