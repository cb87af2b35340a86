#include "storage/create_batcher.h"

#include <optional>
#include <utility>

#include "storage/events.h"
#include "storage/storage.h"
#include "storage/tasks.h"

namespace kestrane::storage {

using Outcome = std::expected<void, CreateFailure>;

struct CreateBatcher::Request {
  enum class Phase {
    kQueued,    // waiting for a batch
    kInserted,  // its row is in the batch's transaction: its thread writes the input now
    kWritten,   // input written (or failed), waiting for the commit
    kDone,      // outcome settled
  };

  Request(const NewTaskRow& r, const TaskInput& i) : row(r), input(i) {}

  const NewTaskRow& row;
  const TaskInput& input;
  std::condition_variable wake;  // its thread waits here for a change of phase

  Phase phase = Phase::kQueued;  // guarded by the batcher's mutex

  // Written by the leader before it publishes a phase under the mutex, read by the create's
  // thread after it sees that phase (and the other way round for `written`).
  std::int64_t id = 0;
  bool inserted = false;
  bool inputStarted = false;
  bool first = false;  // among the batch's first inputs, which keep it open for others
  Status written;
  std::optional<Outcome> outcome;
};

namespace {

Status writeInput(const TaskInput& input, std::int64_t id) { return input.write ? input.write(id) : Status{}; }

void rollBack(Connection& db) {
  if (db.InTransaction()) (void)db.Exec("ROLLBACK");
}

Status deleteTask(Connection& db, std::int64_t id) {
  auto remove = db.Prepare("DELETE FROM tasks WHERE id = ?");
  if (!remove) return std::unexpected(remove.error());
  remove->BindInt64(1, id);
  return remove->Run();
}

// Checkpoints the journal and truncates it to nothing; false when that did not happen (a
// reader in another process, or a disk that still fails).
bool emptyJournal(Connection& db) {
  return sqlite3_wal_checkpoint_v2(db.Handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
}

std::unexpected<CreateFailure> failure(CreateFailure::Step step, Error error) {
  return std::unexpected(CreateFailure{step, std::move(error)});
}

}  // namespace

Outcome CreateBatcher::Create(models::Task& task, const TaskInput& input) {
  auto row = newTaskRow(task);
  if (!row) return failure(CreateFailure::Step::kStore, row.error());

  Request self(*row, input);
  {
    MutexLock lock(mutex_);
    queue_.push_back(&self);
    if (leading_) leaderWake_.notify_one();  // it may take this create into its batch
    while (self.phase != Request::Phase::kDone) {
      if (self.phase == Request::Phase::kQueued && !leading_) {
        lead(self);
        continue;
      }
      if (self.phase == Request::Phase::kInserted) {
        lock.unlock();
        Status written = writeInput(input, self.id);
        lock.lock();
        self.written = std::move(written);
        self.phase = Request::Phase::kWritten;
        if (self.first) --firstUnwritten_;
        if (--unwritten_ == 0) leaderWake_.notify_one();
        continue;
      }
      Wait(self.wake, mutex_);
    }
  }
  if (*self.outcome) {
    task.ID = self.id;
    task.Status = models::TextOf(models::TaskStatus::kNew);
  }
  return std::move(*self.outcome);
}

std::size_t CreateBatcher::Waiting() {
  MutexLock lock(mutex_);
  return queue_.size();
}

void CreateBatcher::lead(Request& self) {
  leading_ = true;
  std::vector<Request*> batch{&self};
  std::erase(queue_, &self);
  takeQueued(batch);
  mutex_.Unlock();

  auto ran = store_.Run([&](Connection& db) -> Status {
    runBatch(db, self, batch);
    return {};
  });
  if (!ran) failAll(batch, ran.error());  // the store is closed: nothing was done

  mutex_.Lock();
  leading_ = false;
  for (Request* request : batch) {
    request->phase = Request::Phase::kDone;
    if (request != &self) request->wake.notify_one();
  }
  // Whoever queued meanwhile leads the next batch.
  if (!queue_.empty()) queue_.front()->wake.notify_one();
}

void CreateBatcher::takeQueued(std::vector<Request*>& batch) {
  while (!queue_.empty() && batch.size() < kMaxBatch) {
    batch.push_back(queue_.front());
    queue_.pop_front();
  }
}

void CreateBatcher::runBatch(Connection& db, Request& self, std::vector<Request*>& batch) {
  // IMMEDIATE: take the write lock now, so a writer outside the service (the sqlite3 shell)
  // delays the batch instead of failing its commit.
  if (auto begun = db.ExecCached(kBeginImmediate); !begun) return failAll(batch, begun.error());
  if (auto lost = insertRows(db, batch, 0)) {
    rollBack(db);
    return failAll(batch, *lost);
  }
  startInputs(self, batch, 0);
  if (self.inserted) self.written = writeInput(self.input, self.id);

  // Creates that queue while the batch's first inputs are being written join it: their inputs
  // are written beside the others' instead of after this commit. The door closes once those
  // first inputs are written (after one look, for the leader's own), so a steady stream of
  // creates cannot keep a batch from committing.
  std::optional<Error> lost;
  {
    MutexLock lock(mutex_);
    for (bool firstLook = true;; firstLook = false) {
      const bool open = (firstLook || firstUnwritten_ > 0) && !lost;
      if (open && !queue_.empty() && batch.size() < kMaxBatch) {
        const std::size_t from = batch.size();
        takeQueued(batch);
        lock.unlock();
        lost = insertRows(db, batch, from);
        if (!lost) startInputs(self, batch, from);
        lock.lock();
        continue;
      }
      if (unwritten_ == 0) break;
      Wait(leaderWake_, mutex_);
    }
  }
  if (lost) {
    rollBack(db);
    return failAll(batch, *lost);
  }

  // A task whose input could not be written is taken back: nobody ever sees its row.
  for (Request* request : batch) {
    if (!request->inserted || request->written) continue;
    if (auto removed = deleteTask(db, request->id); !removed) {
      rollBack(db);
      return failAll(batch, removed.error());
    }
    if (request->input.discard) request->input.discard(request->id);
    request->outcome = failure(CreateFailure::Step::kInput, request->written.error());
  }

  if (auto committed = db.ExecCached("COMMIT"); !committed) {
    rollBack(db);
    // A commit can fail after all of it reached the journal (its sync failed): the store has
    // rolled it back, but a restart would find it there and replay it. Emptying the journal
    // rules that out; when that fails too, the inputs stay, so that a task that comes back
    // has its input (the runtime clean-up removes them otherwise).
    return failAll(batch, committed.error(), emptyJournal(db));
  }
  bool stored = false;
  for (Request* request : batch) {
    if (request->outcome) continue;
    request->outcome.emplace();
    stored = true;
  }
  if (stored) commits_.fetch_add(1, std::memory_order_relaxed);
}

std::optional<Error> CreateBatcher::insertRows(Connection& db, const std::vector<Request*>& batch, std::size_t from) {
  auto insert = prepareTaskInsert(db);
  if (!insert) return insert.error();
  for (std::size_t i = from; i < batch.size(); ++i) {
    Request* request = batch[i];
    // A savepoint per row: a row that fails is undone alone, the batch goes on.
    if (auto marked = db.ExecCached("SAVEPOINT create_task"); !marked) return marked.error();
    auto id = insertTask(db, *insert, request->row);
    if (id && request->input.creator) {
      if (auto kept = RecordCreator(db, *id, *request->input.creator); !kept) id = std::unexpected(kept.error());
    }
    if (id) {
      request->id = *id;
      request->inserted = true;
      if (auto released = db.ExecCached("RELEASE create_task"); !released) return released.error();
      continue;
    }
    // A full disk or an I/O error ends the whole transaction: the batch's rows are gone.
    if (!db.InTransaction()) return id.error();
    if (auto undone = db.Exec("ROLLBACK TO create_task; RELEASE create_task"); !undone) return undone.error();
    request->outcome = failure(CreateFailure::Step::kStore, id.error());
  }
  return std::nullopt;
}

void CreateBatcher::startInputs(Request& self, const std::vector<Request*>& batch, std::size_t from) {
  MutexLock lock(mutex_);
  for (std::size_t i = from; i < batch.size(); ++i) {
    Request* request = batch[i];
    if (!request->inserted) continue;
    request->inputStarted = true;
    if (request == &self) continue;
    request->phase = Request::Phase::kInserted;
    request->first = from == 0;
    if (request->first) ++firstUnwritten_;
    ++unwritten_;
    request->wake.notify_one();
  }
}

void CreateBatcher::failAll(const std::vector<Request*>& batch, const Error& error, bool discardInputs) {
  for (Request* request : batch) {
    if (request->outcome) continue;
    if (discardInputs && request->inputStarted && request->input.discard) request->input.discard(request->id);
    request->outcome = failure(CreateFailure::Step::kStore, error);
  }
}

}  // namespace kestrane::storage
