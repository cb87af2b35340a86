/*
 * Follows a service's feed of changes and checks what it told against what the service stores. The
 * background loop and CatchUp both read through readOnce, which advances the cursor and folds each
 * change into a per-task view under mutex_. Check then compares that view with the task list and
 * each task's timeline. CatchUp needs the thread stopped first: two readers would ask after the
 * same cursor and record the same changes as seen twice.
 */
#include "reliability/feed_watcher.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "reliability/outcome_check.h"

namespace kestrane::testing {

void FeedWatcher::Start() {
  // Cleared before the thread exists, or a Start after a Stop would end its loop at once.
  stopping_ = false;
  thread_ = std::thread([this] { follow(); });
}

void FeedWatcher::Stop() {
  stopping_ = true;
  // The join waits out a read in progress. The joinable test lets the destructor call Stop again,
  // or without any Start.
  if (thread_.joinable()) thread_.join();
}

void FeedWatcher::follow() {
  while (!stopping_) {
    // A short wait keeps Stop quick; a service that is down is asked again soon.
    if (!readOnce("2s")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool FeedWatcher::CatchUp() {
  for (;;) {
    std::size_t before = 0;
    {
      std::lock_guard lock(mutex_);
      before = seen_;
    }
    if (!readOnce("0s")) return false;
    std::lock_guard lock(mutex_);
    // A read that adds nothing means the end is reached. With 2500 changes left and full pages of
    // 1000, the reads add 1000, 1000, 500 and 0, and the fourth returns true.
    if (seen_ == before) return true;
  }
}

bool FeedWatcher::readOnce(const std::string& wait) {
  std::int64_t after = 0;
  {
    // Held only for the copy, so the counters stay readable while the request waits for a change.
    std::lock_guard lock(mutex_);
    after = cursor_;
  }
  auto answer = service_.Request("GET", "/changes?limit=1000&after=" + std::to_string(after) + "&wait=" + wait);
  std::lock_guard lock(mutex_);
  if (!answer) {
    lost_ = true;
    return false;
  }
  // Counts outages, not failed reads: three failures in a row and then an answer add one.
  if (lost_) ++restarts_;
  lost_ = false;
  // Without exceptions, a body that is not JSON parses to a discarded value, which fails is_object
  // below and is recorded as a problem.
  const nlohmann::json body = nlohmann::json::parse(answer->body, nullptr, false);
  if (answer->status != 200 || !body.is_object() || !body.contains("changes") || !body.contains("cursor")) {
    problems_.push_back("the feed answered " + std::to_string(answer->status) + " after cursor " +
                        std::to_string(after) + ": " + answer->body);
    return true;
  }
  for (const nlohmann::json& change : body["changes"]) {
    const std::int64_t cursor = change.value("cursor", std::int64_t{0});
    const std::int64_t id = change.value("taskId", std::int64_t{0});
    const std::string kind = change.value("kind", "");
    if (cursor <= cursor_) {
      problems_.push_back("cursor " + std::to_string(cursor) + " came after cursor " + std::to_string(cursor_) +
                          " (seen twice or out of order)");
    }
    cursor_ = cursor;
    ++seen_;
    TaskView& task = tasks_[id];
    // Tested before this change is counted, so a second "created" passes here and shows up in
    // Check as a count of 2.
    if (kind != "created" && task.created == 0) {
      problems_.push_back("task=" + std::to_string(id) + " " + kind + " came before its creation");
    }
    task.status = change.value("status", "");
    task.created += kind == "created";
    // Each comparison adds 0 or 1: created, status, retry_requested, try gives 1 created, 2
    // statusChanges and 1 tryChanges.
    task.statusChanges += kind == "status" || kind == "retry_requested";
    task.tryChanges += kind == "try";
    task.removed = task.removed || kind == "removed";
  }
  // The answer's own cursor can move the position forward even when it lists no changes, but never
  // back.
  cursor_ = std::max(cursor_, body["cursor"].get<std::int64_t>());
  return true;
}

std::vector<std::string> FeedWatcher::Check() const {
  std::lock_guard lock(mutex_);
  // Works on a copy, so calling Check again does not pile up its findings.
  std::vector<std::string> problems = problems_;
  auto stored = TaskStatuses(service_);
  if (!stored) return {"the service does not list its tasks"};
  std::map<std::int64_t, std::string> statuses(stored->begin(), stored->end());
  for (const auto& [id, status] : statuses) {
    const std::string task = "task=" + std::to_string(id);
    auto seen = tasks_.find(id);
    if (seen == tasks_.end()) {
      problems.push_back(task + " is stored, the feed never told of it");
      continue;
    }
    if (seen->second.removed) problems.push_back(task + " is stored, the feed told of its removal");
    if (seen->second.status != status) {
      problems.push_back(task + " is " + status + ", the feed last said " + seen->second.status);
    }
    if (seen->second.created != 1) {
      problems.push_back(task + ": the feed told of its creation " + std::to_string(seen->second.created) + " times");
    }
    // The timeline's events are written by triggers of their own in the same transactions.
    auto events = GetJson(service_, "/tasks/" + std::to_string(id) + "/events");
    if (!events) {
      problems.push_back(task + ": no event timeline");
      continue;
    }
    int statusEvents = 0, tryEvents = 0;
    for (const nlohmann::json& event : events->value("events", nlohmann::json::array())) {
      const std::string kind = event.value("kind", "");
      if (kind.starts_with("try_")) {
        ++tryEvents;
      } else if (kind != "created") {
        ++statusEvents;
      }
    }
    if (statusEvents != seen->second.statusChanges || tryEvents != seen->second.tryChanges) {
      problems.push_back(task + ": the timeline has " + std::to_string(statusEvents) + " status and " +
                         std::to_string(tryEvents) + " try events, the feed told " +
                         std::to_string(seen->second.statusChanges) + " and " +
                         std::to_string(seen->second.tryChanges));
    }
  }
  // The other direction: the loop above walks stored tasks only and cannot notice one that the
  // feed told of but the store lacks.
  for (const auto& [id, view] : tasks_) {
    if (!view.removed && !statuses.contains(id)) {
      problems.push_back("task=" + std::to_string(id) + " is not stored, the feed never told of its removal");
    }
  }
  return problems;
}

std::size_t FeedWatcher::changesSeen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::size_t FeedWatcher::restartsFollowed() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

}  // namespace kestrane::testing
