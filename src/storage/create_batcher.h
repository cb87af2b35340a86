// Group commit of new tasks. A task answered as created must survive a power loss with its
// input, so each create inserts its row, has its input written and synced, and only then
// commits. A sync of the database's journal costs as much as the rest of the create together,
// so creates that arrive while another batch is being committed wait for it and are then
// committed together: one transaction and one journal sync per batch.
//
// Leader and followers: a thread that calls Create while no batch is in progress leads the next
// one, made of every create waiting at that moment (itself included, at most kMaxBatch); it
// holds the store, inserts every row of the batch, lets each create's own thread write its
// input, and commits. Creates that queue while the batch's first inputs are being written join
// it, so that their inputs are written beside the others'. Nothing waits for more creates to
// come: a batch is whoever was there while its inputs were written anyway.
//
// Owned by the store (Storage::Creates); called by CreateTaskWithInput on the API's request
// threads. Thread-safety: Create may be called from any number of threads at once. The batch
// queue and the progress of each waiting create are guarded by the batcher's mutex, which is
// never held while the store's mutex is being taken; the leader holds the store's mutex for
// the whole batch, so no other statement sees a row before its input is durable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/peer.h"
#include "common/thread_annotations.h"
#include "models/task.h"

namespace kestrane::storage {

class Storage;
class Connection;
struct NewTaskRow;

// What a create makes durable besides its row; both callbacks may be empty (no input).
struct TaskInput {
  // Writes the input of the task with this id, durably, before the row commits. Runs on the
  // thread that called Create, beside the inputs of the rest of the batch.
  std::function<Status(std::int64_t id)> write;
  // Removes what `write` left when the row is not stored after all. Runs on the leader's
  // thread while the store is held, so no later task can be given the same id in between.
  std::function<void(std::int64_t id)> discard;
  // The client who asked for the task, kept with its row for its creation event.
  std::optional<common::Peer> creator = std::nullopt;
};

// Why a create failed: its row could not be stored (or committed), or its input could not be
// written (the row was then taken back). Either way the task does not exist.
struct CreateFailure {
  enum class Step { kStore, kInput } step;
  Error error;
};

class CreateBatcher {
 public:
  // The most creates one transaction takes; the rest wait for the next batch.
  static constexpr std::size_t kMaxBatch = 256;

  explicit CreateBatcher(Storage& store) : store_(store) {}
  CreateBatcher(const CreateBatcher&) = delete;
  CreateBatcher& operator=(const CreateBatcher&) = delete;

  // Stores `task` with status "new" as CreateTask does, with `input` written between the insert
  // and the commit; returns once the row is durable, or the create failed and left nothing.
  // Sets the record's ID and Status on success. A failure of one create (its row, its input)
  // does not fail the others of its batch; a failure of the transaction fails them all.
  [[nodiscard]] std::expected<void, CreateFailure> Create(models::Task& task, const TaskInput& input);

  // Transactions committed so far, one per batch that stored at least one task.
  std::uint64_t Commits() const { return commits_.load(std::memory_order_relaxed); }
  // Creates waiting for a batch to take them, now.
  std::size_t Waiting() EXCLUDES(mutex_);

 private:
  struct Request;

  // Leads a batch taken from the queue (it holds `self`); lets go of mutex_ while the batch
  // runs, and returns with it held again and every create of the batch done.
  void lead(Request& self) REQUIRES(mutex_);
  // Moves queued creates into `batch`, up to kMaxBatch.
  void takeQueued(std::vector<Request*>& batch) REQUIRES(mutex_);
  // Runs the batch on the store's connection, settling each create's outcome.
  void runBatch(Connection& db, Request& self, std::vector<Request*>& batch) EXCLUDES(mutex_);
  // Inserts the rows of batch[from...], each under its own savepoint (a row that fails is
  // settled alone); answers the error that ended the whole transaction, if one did.
  std::optional<Error> insertRows(Connection& db, const std::vector<Request*>& batch, std::size_t from);
  // Hands each inserted create of batch[from...] but the leader its id: its thread writes its
  // input now.
  void startInputs(Request& self, const std::vector<Request*>& batch, std::size_t from) EXCLUDES(mutex_);
  // Fails every create of the batch that is not settled yet, discarding written inputs unless
  // the rows may still turn up after a restart. Only once no input is being written any more.
  void failAll(const std::vector<Request*>& batch, const Error& error, bool discardInputs = true);

  Storage& store_;
  std::atomic<std::uint64_t> commits_{0};

  Mutex mutex_;
  // The creates waiting for a batch, in arrival order; whether a batch is in progress; how
  // many inputs of the current batch are still being written, and how many of those were
  // handed out first (the batch takes newcomers until they are written).
  std::deque<Request*> queue_ GUARDED_BY(mutex_);
  bool leading_ GUARDED_BY(mutex_) = false;
  std::size_t unwritten_ GUARDED_BY(mutex_) = 0;
  std::size_t firstUnwritten_ GUARDED_BY(mutex_) = 0;
  // The leader waits here for its batch's inputs, and for newcomers while it takes them.
  std::condition_variable leaderWake_;
};

}  // namespace kestrane::storage
