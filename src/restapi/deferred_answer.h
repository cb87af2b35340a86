// Deferred answers: how a request's handler answers later, from another thread, holding no worker
// while it waits (a long poll woken by a commit). The HTTP server makes each deferred answer and
// delivers it; the waits of the handlers keep it until their answer is ready. DeferredAnswer and
// AwaitedAnswer may be used from any thread; a Deferral belongs to the one request it comes with.
//
// The handler calls Deferral::Defer, keeps the DeferredAnswer where the waking thread finds it,
// and returns std::nullopt; its worker is free at once. Until the answer comes the connection
// reads and runs nothing more, so answers stay in the order of the requests. Then exactly one of
// these happens:
//   - DeferredAnswer::Complete(response): the answer is written like any other (the write
//     time-out counts from here) and the connection goes on;
//   - the server begins shutting down: the cancel callback runs with kShuttingDown; the holder
//     is to Complete at once, and the connection closes after that answer;
//   - the connection ends (its client reset it, or shutdown's deadline passed): the cancel
//     callback runs with kConnectionClosed and a later Complete returns false;
//   - the DeferredAnswer is destroyed without an answer: the client gets the answer given for
//     that case when it was made (a 500: a bug, made safe).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "restapi/http_message.h"

namespace kestrane::restapi {

enum class CancelReason { kShuttingDown, kConnectionClosed };

// The holder's side of a deferred answer.
class DeferredAnswer {
 public:
  struct State;  // shared with the AwaitedAnswer
  explicit DeferredAnswer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  DeferredAnswer(DeferredAnswer&&) noexcept = default;
  DeferredAnswer& operator=(DeferredAnswer&&) noexcept;
  ~DeferredAnswer();

  // Gives the answer; any thread, once. False when it can no longer be written (the connection
  // is gone, or an answer was given already); the response is then dropped.
  bool Complete(Response response);

  // What to do when the answer is no longer awaited as before (see above). Runs at most once,
  // on the server's I/O thread (keep it short: no store, no blocking), or at once in this call
  // when the cancel came first. Set it before the handler returns.
  void OnCancel(std::function<void(CancelReason)> callback);

 private:
  void abandon();

  std::shared_ptr<State> state_;
};

// The server's side of a deferred answer: tells the holder why the answer is no longer awaited
// as before. The first cancel counts; none after an answer was given.
class AwaitedAnswer {
 public:
  explicit AwaitedAnswer(std::shared_ptr<DeferredAnswer::State> state) : state_(std::move(state)) {}
  void Cancel(CancelReason reason) const;

 private:
  std::shared_ptr<DeferredAnswer::State> state_;
};

// A new deferred answer: `deliver` gets its answer (once, on the completing thread), and
// `abandoned` is that answer when the holder drops it unanswered.
[[nodiscard]] std::pair<DeferredAnswer, AwaitedAnswer> NewDeferredAnswer(std::function<void(Response)> deliver,
                                                                         Response abandoned);

// Handed to a handler with each request: Defer at most once to answer later.
class Deferral {
 public:
  explicit Deferral(std::function<DeferredAnswer()> defer) : defer_(std::move(defer)) {}
  DeferredAnswer Defer() {
    deferred_ = true;
    return defer_();
  }
  bool Deferred() const { return deferred_; }

 private:
  std::function<DeferredAnswer()> defer_;
  bool deferred_ = false;
};

// A dispatch that may answer later: the answer now, or std::nullopt after Deferral::Defer.
// (std::nullopt without a Defer is answered with a 500.)
using DeferringHandler = std::function<std::optional<Response>(const Request&, Deferral&)>;

}  // namespace kestrane::restapi
