#include "handlers/change_waits.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "common/duration.h"
#include "handlers/list_filters.h"
#include "logger/logger.h"
#include "restapi/extension_api.h"
#include "restapi/media_type.h"

namespace kestrane::handlers {

namespace {

// Waiters whose queries are the same share one read.
using QueryKey = std::tuple<std::int64_t, std::int64_t, std::vector<std::string>, std::optional<std::string>>;

QueryKey keyOf(const storage::ChangeQuery& query) {
  return {query.after.value_or(-1), query.limit, query.statuses, query.tag};
}

// The cursor up to which a read that found nothing has looked at every change: the newest one
// that a commit had told of before the read, unless the read stopped short of the newest row.
std::int64_t checkedUpTo(const storage::ChangeRead& read, std::int64_t heardBefore) {
  return read.cursor < read.newest ? read.cursor : std::max(read.cursor, heardBefore);
}

}  // namespace

ChangeWaits::ChangeWaits(storage::Storage& store) : WaiterRegistry(store) { start(true); }

ChangeWaits::~ChangeWaits() { stop(); }

bool ChangeWaits::IsChangeWait(const restapi::Request& request) {
  return AsksToWait(request.target) && restapi::AcceptsType(request.header("Accept"), "application/json");
}

std::optional<restapi::Response> ChangeWaits::Serve(const restapi::Request& request, restapi::Deferral& deferral) {
  auto asked = ReadChangesRequest(request);
  if (!asked) return restapi::ErrorAnswer(request, 422, asked.error().message);
  auto read = storage::ReadChanges(store_, asked->query);
  if (!read || read->expired || !read->changes.empty() || asked->wait == std::chrono::nanoseconds::zero()) {
    return ChangesAnswer(request, read);
  }
  storage::ChangeQuery query = std::move(asked->query);
  query.after = read->cursor;
  (void)hold(ChangeWaiter{request, std::move(query), {}}, asked->wait, deferral);
  logger::Debug("API: changes after {} are awaited for up to {}", read->cursor, common::FormatDuration(asked->wait));
  return std::nullopt;
}

void ChangeWaits::filed(WaiterId id, ChangeWaiter& waiter) {
  // Keyed by the cursor read up to: a change committed since the read, whose news came before
  // this registration, is newer than it and makes the thread look again.
  waiter.byCursor = byCursor_.emplace(*waiter.query.after, id);
}

void ChangeWaits::forget(WaiterId, const ChangeWaiter& waiter) { byCursor_.erase(waiter.byCursor); }

bool ChangeWaits::heardNews(const storage::ChangedTasks& changed) {
  if (changed.lastChange == 0) return false;
  MutexLock lock(mutex_);
  newest_ = std::max(newest_, changed.lastChange);
  return hasNews();
}

bool ChangeWaits::hasNews() const { return !byCursor_.empty() && byCursor_.begin()->first < newest_; }

void ChangeWaits::serveRound(const std::vector<WaiterId>& dueIds) {
  const std::set<WaiterId> due(dueIds.begin(), dueIds.end());
  std::map<QueryKey, std::pair<storage::ChangeQuery, std::vector<WaiterId>>> groups;
  std::int64_t heardBefore = 0;
  {
    MutexLock lock(mutex_);
    heardBefore = newest_;
    auto group = [&](WaiterId id) REQUIRES(mutex_) {
      const ChangeWaiter* waiter = find(id);
      if (waiter == nullptr) return;
      auto& [query, ids] = groups[keyOf(waiter->query)];
      query = waiter->query;
      ids.push_back(id);
    };
    // Those with newer changes to look at, then those due.
    for (auto it = byCursor_.begin(); it != byCursor_.end() && it->first < newest_; ++it) group(it->second);
    for (WaiterId id : dueIds) group(id);
  }
  // The reads run outside the lock, so that the store's writers, who tell of changes, never
  // wait for one.
  for (auto& [key, group] : groups) {
    const auto& [query, ids] = group;
    const Result<storage::ChangeRead> read = storage::ReadChanges(store_, query);
    const bool answers = !read || read->expired || !read->changes.empty();
    std::vector<Held> taken;
    {
      MutexLock lock(mutex_);
      for (WaiterId id : ids) {
        ChangeWaiter* waiter = find(id);
        if (waiter == nullptr) continue;  // answered already, or its connection is gone
        if (answers || due.contains(id)) {
          taken.push_back(*takeOut(id));
          continue;
        }
        waiter->query.after = read->cursor;
        byCursor_.erase(waiter->byCursor);
        waiter->byCursor = byCursor_.emplace(checkedUpTo(*read, heardBefore), id);
      }
    }
    if (taken.empty()) continue;
    const restapi::Response answer = ChangesAnswer(taken.front().waiter.request, read);
    for (Held& held : taken) (void)held.answer->Complete(answer);
  }
}

}  // namespace kestrane::handlers
