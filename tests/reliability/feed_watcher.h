// A client of the feed of changes (GET /changes) that follows it from the start through every
// kill and restart of the service, resuming from the last cursor it received, and keeps its
// own view of each task: the last status the feed gave, whether it was removed, and how many
// changes of each kind it told. Check compares that view with the store at the end. Start,
// Stop, CatchUp and Check belong to one thread; the watcher's own thread only reads the feed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reliability/service_under_test.h"

namespace kestrane::testing {

class FeedWatcher {
 public:
  explicit FeedWatcher(const ServiceUnderTest& service) : service_(service) {}
  ~FeedWatcher() { Stop(); }

  // Follows the feed on a thread of its own, holding each request until a change comes.
  void Start();
  void Stop();
  // Reads what is left up to the newest change (the service must be up and idle); false when
  // it does not answer.
  bool CatchUp();

  // The breaches seen while reading (a cursor not above the previous one, an answer that was
  // not the feed's) and those of the view against the store: every stored task has its
  // status and is not removed, every task the feed told of is stored or was removed, and per
  // task the feed told each status change of the task and of its tries that its event
  // timeline records, once, after its creation.
  std::vector<std::string> Check() const;

  std::size_t changesSeen() const;
  std::size_t restartsFollowed() const;

 private:
  struct TaskView {
    std::string status;
    bool removed = false;
    int created = 0, statusChanges = 0, tryChanges = 0;
  };
  void follow();
  // One read after the cursor (holding it up to `wait`); false when the service did not answer.
  bool readOnce(const std::string& wait);

  const ServiceUnderTest& service_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  mutable std::mutex mutex_;
  std::int64_t cursor_ = 0;
  std::size_t seen_ = 0, restarts_ = 0;
  bool lost_ = false;
  std::map<std::int64_t, TaskView> tasks_;
  std::vector<std::string> problems_;
};

}  // namespace kestrane::testing
