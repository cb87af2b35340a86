/*
 * Lets one thread answer a request that another side is waiting on, with both sides sharing a
 * State guarded by its mutex. The deliver function doubles as the marker that an answer is still
 * possible: whoever takes or clears it under the lock ends that. Callbacks are moved out under the
 * lock and run after it is released, so they may call back into the same answer without deadlock.
 */
#include "restapi/deferred_answer.h"

#include "common/thread_annotations.h"

namespace kestrane::restapi {

// Completed once, by the holder or by its destruction; cancelled once, by the server.
struct DeferredAnswer::State {
  explicit State(Response whenAbandoned) : abandoned(std::move(whenAbandoned)) {}

  Mutex mutex;
  std::function<void(Response)> deliver GUARDED_BY(mutex);  // empty once used
  std::function<void(CancelReason)> onCancel GUARDED_BY(mutex);
  std::optional<CancelReason> cancelled GUARDED_BY(mutex);
  const Response abandoned;
};

DeferredAnswer& DeferredAnswer::operator=(DeferredAnswer&& other) noexcept {
  if (this != &other) {
    // The answer held so far must be settled before its state is replaced, or its client would get
    // none.
    abandon();
    state_ = std::move(other.state_);
  }
  return *this;
}

DeferredAnswer::~DeferredAnswer() { abandon(); }

// Harmless after a normal answer, since Complete then finds no deliver function; a moved-from
// object has no state and is skipped.
void DeferredAnswer::abandon() {
  if (state_) (void)Complete(state_->abandoned);
}

bool DeferredAnswer::Complete(Response response) {
  if (!state_) return false;
  std::function<void(Response)> deliver;
  {
    MutexLock lock(state_->mutex);
    deliver = std::move(state_->deliver);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly for later
    // calls to see it as used.
    state_->deliver = nullptr;
    state_->onCancel = nullptr;
  }
  if (!deliver) return false;
  deliver(std::move(response));
  return true;
}

void DeferredAnswer::OnCancel(std::function<void(CancelReason)> callback) {
  if (!state_) return;
  std::optional<CancelReason> already;
  {
    MutexLock lock(state_->mutex);
    if (!state_->deliver && !state_->cancelled) return;  // answered already
    if (state_->cancelled) {
      // The cancel came before the callback was set, so the reason is noted here and reported
      // after the lock is released.
      already = state_->cancelled;
    } else {
      state_->onCancel = std::move(callback);
    }
  }
  if (already) callback(*already);
}

void AwaitedAnswer::Cancel(CancelReason reason) const {
  std::function<void(CancelReason)> callback;
  {
    MutexLock lock(state_->mutex);
    if (state_->cancelled || !state_->deliver) return;
    state_->cancelled = reason;
    // Shutting down keeps deliver, so the holder can still answer; a closed connection drops it,
    // and Complete then returns false.
    if (reason == CancelReason::kConnectionClosed) state_->deliver = nullptr;
    callback = std::move(state_->onCancel);
  }
  // The reason reaches the holder outside the lock.
  if (callback) callback(reason);
}

std::pair<DeferredAnswer, AwaitedAnswer> NewDeferredAnswer(std::function<void(Response)> deliver, Response abandoned) {
  auto state = std::make_shared<DeferredAnswer::State>(std::move(abandoned));
  {
    MutexLock lock(state->mutex);  // not shared yet, but the analysis cannot know that
    state->deliver = std::move(deliver);
  }
  return {DeferredAnswer(state), AwaitedAnswer(state)};
}

}  // namespace kestrane::restapi
