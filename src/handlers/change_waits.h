// Waiting for changes: GET /changes?wait=DURATION answers at once when a change after its
// cursor matches, else when one is committed, when the wait passes (with no change and the
// cursor to resume from), or when the service shuts down. A waiting request holds no worker
// and no store connection: ChangeWaits keeps it by its cursor, hears of each commit that adds
// to the feed from the store (storage::TaskChanges), and one thread of its own reads the new
// changes, once for all the waiters that ask the same, and answers. Serve runs on request
// threads; the rest is internal.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "common/thread_annotations.h"
#include "handlers/changes_route.h"
#include "handlers/waiter_registry.h"
#include "restapi/deferred_answer.h"
#include "restapi/http_message.h"
#include "storage/storage.h"

namespace kestrane::handlers {

struct ChangeWaiter {
  restapi::Request request;
  storage::ChangeQuery query;  // `after` moves on past what each read examined
  std::multimap<std::int64_t, std::uint64_t>::iterator byCursor;
};

class ChangeWaits : private WaiterRegistry<ChangeWaiter> {
 public:
  // Reads the changes from `store` and hears of its commits; `store` must outlive ChangeWaits.
  explicit ChangeWaits(storage::Storage& store);
  ~ChangeWaits() override;

  // True for the requests of GET /changes that Serve answers: with a `wait` query parameter,
  // from a client that takes JSON (others go to the route's own handler, which answers them at
  // once or refuses their media type).
  [[nodiscard]] static bool IsChangeWait(const restapi::Request& request);

  // Answers a request IsChangeWait accepts: at once (an error, or changes to give, or a wait of
  // 0s), or std::nullopt after deferring it; the answer then comes later, on ChangeWaits'
  // thread.
  [[nodiscard]] std::optional<restapi::Response> Serve(const restapi::Request& request, restapi::Deferral& deferral)
      EXCLUDES(mutex_);

  // Requests waiting now.
  [[nodiscard]] std::size_t Waiting() const EXCLUDES(mutex_) { return held(); }

 private:
  bool hasNews() const override REQUIRES(mutex_);
  // Reads for the round's waiters (those with newer changes to look at, and those due), once
  // per distinct query, and answers those that are due or got changes; the others wait on from
  // the cursor the read reached.
  void serveRound(const std::vector<WaiterId>& due) override EXCLUDES(mutex_);
  bool heardNews(const storage::ChangedTasks& changed) override EXCLUDES(mutex_);
  void filed(WaiterId id, ChangeWaiter& waiter) override REQUIRES(mutex_);
  void forget(WaiterId id, const ChangeWaiter& waiter) override REQUIRES(mutex_);

  std::multimap<std::int64_t, WaiterId> byCursor_ GUARDED_BY(mutex_);
  std::int64_t newest_ GUARDED_BY(mutex_) = 0;  // the newest cursor a commit told of
};

}  // namespace kestrane::handlers
