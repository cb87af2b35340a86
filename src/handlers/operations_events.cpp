// GET /tasks/{id}/events: the task's event timeline and, while it waits, why.
#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "handlers/operations_routes.h"
#include "logger/logger.h"
#include "storage/events.h"
#include "storage/tasks.h"
#include "storage/waiting.h"

namespace kestrane::handlers {

namespace {

// The task's own time-out when it gives one above 0, as the launcher reads it; else the default.
nlohmann::ordered_json appliedTimeout(const models::Task& task, common::Duration defaultTimeout) {
  nlohmann::ordered_json applied;
  if (task.Timeout && *task.Timeout > 0) {
    applied["seconds"] = *task.Timeout;
    applied["source"] = "task";
    return applied;
  }
  // Whole seconds are written as a JSON integer (90s gives 90), other values as a fraction (1500ms
  // gives 1.5).
  if (defaultTimeout % std::chrono::seconds(1) == common::Duration::zero()) {
    applied["seconds"] = std::chrono::duration_cast<std::chrono::seconds>(defaultTimeout).count();
  } else {  // a configured time-out in parts of a second ("1500ms")
    applied["seconds"] = std::chrono::duration<double>(defaultTimeout).count();
  }
  applied["source"] = "default";
  return applied;
}

}  // namespace

// Reads the task, then its events, then the reasons for waiting. A failed read at any of these
// steps returns a 500 at once, so a partly built timeline is never sent.
restapi::Response TaskEventsHandler(const OperationsDependencies& deps, const restapi::ExtensionCall& call) {
  const std::string_view text = call.param("id");
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars stops at the first character it cannot use, so the check of `end` refuses "12x",
  // while `ec` catches text without digits and numbers beyond int64. "-5" parses and goes on to
  // the lookup.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return restapi::ErrorAnswer(call.request, 400, fmt::format("id in path must be of type int64: \"{}\"", text));
  }
  // Logs and answers with the same message, so that what a client reports can be found in the log.
  auto failed = [&](std::string_view operation, const Error& error) {
    std::string message = fmt::format("{} failed: {} ({})", operation, error, error.typeName());
    logger::Err("task={} API: {}", id, message);
    return restapi::ErrorAnswer(call.request, 500, std::move(message));
  };
  auto task = storage::GetTaskById(*deps.Store, id);
  if (!task) return failed("GetTaskByID", task.error());
  // Two layers: the Result says whether the read worked, the value inside it whether there is such
  // a task.
  if (!*task) return restapi::ErrorAnswer(call.request, 404, fmt::format("The task with ID={} is not found", id));
  auto events = storage::GetTaskEvents(*deps.Store, id);
  if (!events) return failed("GetTaskEvents", events.error());

  nlohmann::ordered_json body;
  body["taskId"] = id;
  body["status"] = (*task)->Status;
  // Made an array from the start, because a default JSON value would be written as null for a task
  // without events.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const storage::TaskEvent& event : *events) {
    nlohmann::ordered_json item;
    item["time"] = event.time;
    item["kind"] = event.kind;
    item["message"] = event.message;
    // Optional parts are left out rather than written as null, so a reader must test for the key.
    if (event.processId) item["processId"] = *event.processId;
    if (event.peer) {
      nlohmann::ordered_json peer;
      peer["uid"] = event.peer->uid;
      peer["pid"] = event.peer->pid;
      if (!event.peer->name.empty()) peer["name"] = event.peer->name;
      item["peer"] = std::move(peer);
    }
    list.push_back(std::move(item));
  }
  body["events"] = std::move(list);
  if (deps.Concurrency != nullptr) {
    // Asked whatever the task's status; an empty answer leaves "waiting" out of the body.
    auto why = storage::WhyWaiting(*deps.Store, **task, *deps.Concurrency);
    if (!why) return failed("WhyWaiting", why.error());
    if (!why->empty()) body["waiting"] = *why;
  }
  if (deps.DefaultTimeout) body["appliedTimeout"] = appliedTimeout(**task, *deps.DefaultTimeout);
  return restapi::JSONResponse(200, body.dump() + "\n");
}

}  // namespace kestrane::handlers
