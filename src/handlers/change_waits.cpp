#include "handlers/change_waits.h"

#include <algorithm>
#include <tuple>

#include "common/duration.h"
#include "handlers/list_filters.h"
#include "logger/logger.h"
#include "restapi/extension_api.h"
#include "restapi/media_type.h"
#include "restapi/router.h"

namespace kestrane::handlers {

namespace {

bool acceptsJson(const restapi::Request& request) {
  return !restapi::NegotiateContentType(request.header("Accept"), {"application/json"}, "").empty();
}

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

ChangeWaits::ChangeWaits(storage::Storage& store) : store_(store), changes_(store.Changes()) {
  listener_ = changes_.Listen([this](const storage::ChangedTasks& changed) { heard(changed); }, true);
  thread_ = std::thread([this] { run(); });
}

ChangeWaits::~ChangeWaits() {
  changes_.Unlisten(listener_);
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool ChangeWaits::IsChangeWait(const restapi::Request& request) {
  if (request.method != "GET" || request.target.find('?') == std::string::npos) return false;
  if (restapi::CleanPath(restapi::EscapedPath(request.target)) != kChangesPath) return false;
  const std::vector<QueryParam> query = ParseQuery(request.target);
  return std::ranges::any_of(query, [](const QueryParam& param) { return param.name == "wait"; }) &&
         acceptsJson(request);
}

std::optional<restapi::Response> ChangeWaits::Serve(const restapi::Request& request,
                                                    const std::function<LaterAnswer()>& defer) {
  auto asked = ReadChangesRequest(request);
  if (!asked) return restapi::ErrorAnswer(request, 422, asked.error().message);
  auto read = storage::ReadChanges(store_, asked->query);
  if (!read || read->expired || !read->changes.empty() || asked->wait == std::chrono::nanoseconds::zero()) {
    return ChangesAnswer(request, read);
  }

  LaterAnswer later = defer();
  WaiterId id = 0;
  {
    MutexLock lock(mutex_);
    id = nextId_++;
    storage::ChangeQuery query = std::move(asked->query);
    query.after = read->cursor;
    const Clock::time_point deadline = Clock::now() + asked->wait;
    // Keyed by the cursor read up to: a change committed since the read, whose news came
    // before this registration, is newer than it and makes the thread look again.
    auto byCursor = byCursor_.emplace(read->cursor, id);
    waiters_.emplace(id, Waiter{request, std::move(query), deadline, std::move(later.complete), byCursor});
    deadlines_.emplace(deadline, id);
  }
  wake_.notify_one();
  logger::Debug("API: changes after {} are awaited for up to {}", read->cursor, common::FormatDuration(asked->wait));
  later.onCancel([this, id](bool shuttingDown) { cancelled(id, shuttingDown); });
  return std::nullopt;
}

std::size_t ChangeWaits::Waiting() const {
  MutexLock lock(mutex_);
  return waiters_.size();
}

void ChangeWaits::heard(const storage::ChangedTasks& changed) {
  if (changed.lastChange == 0) return;
  {
    MutexLock lock(mutex_);
    newest_ = std::max(newest_, changed.lastChange);
    if (byCursor_.empty() || byCursor_.begin()->first >= newest_) return;
  }
  wake_.notify_one();
}

void ChangeWaits::cancelled(WaiterId id, bool shuttingDown) {
  std::optional<Waiter> gone;
  {
    MutexLock lock(mutex_);
    if (shuttingDown) {
      dueNow_.push_back(id);
    } else {
      gone = takeOut(id);
    }
  }
  if (shuttingDown) wake_.notify_one();
  // `gone` goes here, outside the lock: its answer is no longer awaited.
}

std::optional<ChangeWaits::Waiter> ChangeWaits::takeOut(WaiterId id) {
  auto found = waiters_.find(id);
  if (found == waiters_.end()) return std::nullopt;
  deadlines_.erase({found->second.deadline, id});
  byCursor_.erase(found->second.byCursor);
  Waiter waiter = std::move(found->second);
  waiters_.erase(found);
  return waiter;
}

bool ChangeWaits::hasWork() const {
  return stopping_ || !dueNow_.empty() || (!byCursor_.empty() && byCursor_.begin()->first < newest_);
}

bool ChangeWaits::sleepUntilWork() {
  std::unique_lock native(mutex_.native(), std::adopt_lock);
  while (!hasWork()) {
    if (deadlines_.empty()) {
      wake_.wait(native);
    } else if (deadlines_.begin()->first <= Clock::now()) {
      break;
    } else {
      wake_.wait_until(native, deadlines_.begin()->first);
    }
  }
  native.release();  // the caller's MutexLock still owns it
  return !stopping_;
}

ChangeWaits::Round ChangeWaits::takeRound() {
  Round round;
  for (auto it = byCursor_.begin(); it != byCursor_.end() && it->first < newest_; ++it)
    round.check.push_back(it->second);
  round.due = std::exchange(dueNow_, {});
  const Clock::time_point now = Clock::now();
  for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= now; ++it) round.due.push_back(it->second);
  return round;
}

void ChangeWaits::run() {
  for (;;) {
    Round round;
    {
      MutexLock lock(mutex_);
      if (!sleepUntilWork()) return;
      round = takeRound();
    }
    serveRound(round);
  }
}

void ChangeWaits::serveRound(const Round& round) {
  const std::set<WaiterId> due(round.due.begin(), round.due.end());
  std::map<QueryKey, std::pair<storage::ChangeQuery, std::vector<WaiterId>>> groups;
  std::int64_t heardBefore = 0;
  {
    MutexLock lock(mutex_);
    heardBefore = newest_;
    for (const std::vector<WaiterId>* ids : {&round.check, &round.due}) {
      for (WaiterId id : *ids) {
        auto found = waiters_.find(id);
        if (found == waiters_.end()) continue;
        auto& group = groups[keyOf(found->second.query)];
        group.first = found->second.query;
        group.second.push_back(id);
      }
    }
  }
  // The reads run outside the lock, so that the store's writers, who tell of changes, never
  // wait for one.
  for (auto& [key, group] : groups) {
    const auto& [query, ids] = group;
    const Result<storage::ChangeRead> read = storage::ReadChanges(store_, query);
    const bool answers = !read || read->expired || !read->changes.empty();
    std::vector<Waiter> taken;
    {
      MutexLock lock(mutex_);
      for (WaiterId id : ids) {
        auto found = waiters_.find(id);
        if (found == waiters_.end()) continue;  // answered already, or its connection is gone
        if (answers || due.contains(id)) {
          taken.push_back(*takeOut(id));
          continue;
        }
        Waiter& waiter = found->second;
        waiter.query.after = read->cursor;
        byCursor_.erase(waiter.byCursor);
        waiter.byCursor = byCursor_.emplace(checkedUpTo(*read, heardBefore), id);
      }
    }
    if (taken.empty()) continue;
    const restapi::Response answer = ChangesAnswer(taken.front().request, read);
    for (Waiter& waiter : taken) (void)waiter.complete(answer);
  }
}

}  // namespace kestrane::handlers
