/*
 * Answers the REST operations on tasks and processes out of the store and the runtime files, and
 * turns failures into error responders that carry a message. A typical handler reads the clock,
 * queries the store, answers an internal server error if the query fails and not found if no row
 * fits, then adds file data and logs the time of each step. The handlers that create, stop or
 * retry trigger the scheduler loop after the store holds the change, so the loop finds the new
 * state. BindHandlers gives each handler the same shared Dependencies and assigns it to its slot
 * in the API object.
 */
#include "handlers/handlers.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/duration.h"
#include "common/peer.h"
#include "files/files.h"
#include "handlers/list_stream.h"
#include "handlers/stream_ranges.h"
#include "logger/logger.h"
#include "restapi/swagger_document.h"
#include "storage/events.h"
#include "storage/processes.h"
#include "storage/tasks.h"

namespace kestrane::handlers {
namespace {

using namespace restapi;
using TimePoint = std::chrono::steady_clock::time_point;

// An elapsed time, formatted ("1.5ms") only when a line is really written.
struct Elapsed {
  std::chrono::steady_clock::duration d;
};

// The arguments go in time order, start first; swapped ones would give a negative duration.
// Nothing is formatted here, so a debug line that is filtered out costs only the subtraction.
Elapsed since(TimePoint from, TimePoint to) { return Elapsed{to - from}; }

// R comes first in the template list so that callers name only the responder and P is deduced from
// the argument. The payload is taken by value and moved on, so a caller that passes std::move
// makes no copy of a large list or stream.
template <typename R, typename P>
ResponderPtr respond(P payload) {
  auto r = std::make_unique<R>();
  r->Payload = std::move(payload);
  return r;
}

// Handlers' error bodies carry only a message.
template <typename R>
ResponderPtr fail(std::string message) {
  // R must have a Payload that an ErrorResponse can be assigned to, which makes this fit the error
  // responders only.
  models::ErrorResponse body;
  body.Message = std::move(message);
  return respond<R>(std::move(body));
}

// "<call> failed: <error> (<type>)"
std::string storeFailure(std::string_view call, const Error& error) {
  // The call name is a label chosen by the handler, and it need not match the storage function:
  // GetProcessesById is reported as "GetProcessByID". The text goes to clients in error bodies, so
  // changing a label changes what they see.
  return fmt::format("{} failed: {} ({})", call, error, error.typeName());
}

void triggerLoop(const Dependencies& deps) {
  // Calling an empty std::function throws std::bad_function_call, so an unset TriggerLoop is
  // skipped. The handlers thus work without a scheduler wired in.
  if (deps.scheduler.TriggerLoop) deps.scheduler.TriggerLoop();
}

// The client who sent the request, as the server read it from the connection.
std::optional<common::Peer> requestPeer(const Request* request) {
  // A missing request and a request without a known peer both come out as nullopt, so callers have
  // one absent case to pass on to the store and to FormatPeer.
  return request != nullptr ? request->peer : std::nullopt;
}

// What the event of a try that a client stopped says after "try N ", and of one whose unit the
// stop did not find running.
constexpr std::string_view kStoppedByClient = "was stopped at a client's request";
constexpr std::string_view kNotRunningAtTheStop =
    "was recorded as stopped at a client's request (its unit was not found running)";

}  // namespace
}  // namespace kestrane::handlers

// The specialization has to stand in a namespace that encloses fmt and before the first log call
// that formats an Elapsed, which is why the handlers' namespace is closed above and opened again
// below.
template <>
struct fmt::formatter<kestrane::handlers::Elapsed> : fmt::formatter<std::string> {
  auto format(const kestrane::handlers::Elapsed& e, fmt::format_context& ctx) const {
    // The text is passed to the string formatter of the base class, so width and alignment in a
    // format spec work on it as on a plain string.
    return fmt::formatter<std::string>::format(
        kestrane::common::FormatDuration(std::chrono::duration_cast<kestrane::common::Duration>(e.d)), ctx);
  }
};

namespace kestrane::handlers {

// Stores the task and its input together, triggers the scheduler loop and answers with the stored
// task. There are two ways to fail: a failure of the store step is answered as a bad request, and
// a failure of the input as an internal server error.
ResponderPtr CreateTaskHandler(const Dependencies& deps, const CreateTaskParams& params) {
  const TimePoint t0 = deps.now();
  // A copy, since params is const and the task is changed below before it becomes the response
  // body.
  models::Task task = params.Body;

  // The input is written and synced by this thread once the row has its id and before the row
  // commits, so a task that is answered 201 (or that the scheduler can see) has its input on
  // disk. The clock readings around it split the time between database and runtime files.
  TimePoint inputStarted{};
  TimePoint inputWritten{};
  // This view points into task.Stdin, so the string must stay as it is until CreateTaskWithInput
  // has returned. An absent input becomes an empty view and is written in the same way as an empty
  // string.
  const std::string_view input = task.Stdin ? std::string_view(*task.Stdin) : std::string_view();
  // The callbacks hold references to locals of this function and to deps, so they may be used only
  // while the call below runs.
  const storage::TaskInput stdinFile{
      .write =
          [&](std::int64_t id) {
            inputStarted = deps.now();
            Status written = deps.runtimeFiles->NewRuntimeFiles(id).Stdin.WriteDurably(input);
            inputWritten = deps.now();
            return written;
          },
      // What is left of it is not worth a failure of its own: the runtime clean-up removes
      // directories without a task.
      .discard = [&deps](std::int64_t id) { (void)deps.runtimeFiles->RemoveTaskDirectory(id); },
      .creator = requestPeer(params.HTTPRequest),
  };
  auto created = storage::CreateTaskWithInput(*deps.store, task, stdinFile);
  const TimePoint stored = deps.now();
  // The step tells whose failure it was. Only a store failure returns here, before the loop is
  // triggered; a failed input write goes on to the trigger and is answered after it.
  if (!created && created.error().step == storage::CreateFailure::Step::kStore) {
    std::string message = storeFailure("CreateTask", created.error().error);
    logger::Err("{} {}", models::TraceOf(task), message);
    return fail<CreateTaskBadRequest>(std::move(message));
  }

  triggerLoop(deps);
  if (!created) {
    std::string message = storeFailure("Stdin.Write", created.error().error);
    logger::Err("{} {}", models::TraceOf(task), message);
    return fail<CreateTaskInternalServerError>(std::move(message));
  }

  // Read before the log lines, so that their own cost is not counted. The database time is what
  // remains around the input write: with t0=0, inputStarted=3, inputWritten=8, stored=10 and
  // done=11, it is 3+2=5, the runtime files take 5, the trigger 1 and the total is 11.
  const TimePoint done = deps.now();
  logger::Debug(
      "task={} trace={} API: Task created: db updated in {}, runtime updated in {}, scheduler triggered in {}, "
      "took in total {}",
      task.ID, models::TraceOf(task), Elapsed{(inputStarted - t0) + (stored - inputWritten)},
      since(inputStarted, inputWritten), since(stored, done), since(t0, done));
  logger::Info("task={} trace={} API: Task creation requested by {}", task.ID, models::TraceOf(task),
               common::FormatPeer(stdinFile.creator));
  // Leaves the input out of the response body. It must come after the store call, which still
  // reads the string through the view.
  task.Stdin.reset();
  return respond<CreateTaskCreated>(std::move(task));
}

// The list is written as the rows are read, a page at a time (list_stream.h): the store can hold
// more tasks than are worth keeping in memory, and a client that reads slowly must hold no read
// of the store.
ResponderPtr GetTasksHandler(const Dependencies& deps, const GetTasksParams&) {
  auto body =
      StartList(TaskPages(*deps.store, {}),
                {.pageRows = deps.listPageRows,
                 .operation = "GetAllTasks",
                 .listed =
                     [](std::int64_t rows, std::chrono::steady_clock::duration took) {
                       logger::Debug("API: Listed tasks: db queried in {}, list length is {}", Elapsed{took}, rows);
                     },
                 .now = deps.now});
  // Nothing has been sent yet at this point, so a failure to start the list can still be answered
  // with an error status. Later pages are produced from WrittenRest, when the response is already
  // under way.
  if (!body) return fail<GetTasksInternalServerError>(storeFailure("GetAllTasks", body.error()));
  auto responder = std::make_unique<GetTasksOK>();
  responder->WrittenPayload = std::move(body->first);
  responder->WrittenRest = std::move(body->rest);
  return responder;
}

ResponderPtr GetTaskByIDHandler(const Dependencies& deps, const GetTaskByIDParams& params) {
  const TimePoint t0 = deps.now();
  // The result has two layers: the outer one is empty when the query failed, the inner one when no
  // row has this ID. They must be tested in this order, since the inner one can be read only if
  // the outer holds a value.
  auto task = storage::GetTaskById(*deps.store, params.ID);
  if (!task) return fail<GetTaskByIDInternalServerError>(storeFailure("GetTaskByID", task.error()));
  if (!*task) return fail<GetTaskByIDNotFound>(fmt::format("The task with ID={} is not found", params.ID));
  // Logged before the return, because the task is moved into the response there.
  logger::Debug("task={} trace={} API: Fetched task by ID: db queried in {}", (*task)->ID, models::TraceOf(**task),
                since(t0, deps.now()));
  return respond<GetTaskByIDOK>(std::move(**task));
}

// Marks the task failed first and stops its processes afterwards. The started processes are read
// both before and after the update, and the two lists are merged, so that a launch running at the
// same time is not missed. The status of the task is not checked, so the request can be repeated
// after an error and goes on with the processes that are still started.
ResponderPtr StopTaskByIDHandler(const Dependencies& deps, const StopTaskByIDParams& params) {
  const TimePoint t0 = deps.now();
  auto found = storage::GetTaskById(*deps.store, params.ID);
  if (!found) return fail<StopTaskByIDInternalServerError>(storeFailure("GetTaskByID", found.error()));
  if (!*found) return fail<StopTaskByIDNotFound>(fmt::format("The task with ID={} is not found", params.ID));
  const models::Task& task = **found;

  // This read only collects processes; nothing is stopped until the task has been updated.
  auto processes = storage::GetStartedProcessesByTaskId(*deps.store, task.ID);
  if (!processes) {
    return fail<StopTaskByIDInternalServerError>(storeFailure("GetStartedProcessesByTaskId", processes.error()));
  }
  // Read once and used for the task's change reason, the event of each process and the log line,
  // so all of them name the same client.
  const std::optional<common::Peer> peer = requestPeer(params.HTTPRequest);
  if (Status updated =
          storage::UpdateTaskStatusById(*deps.store, task.ID, models::TaskStatus::kFailure,
                                        storage::TaskChangeReason{"stopped", "stopped at a client's request", peer});
      !updated) {
    return fail<StopTaskByIDInternalServerError>(storeFailure("UpdateTaskStatusById", updated.error()));
  }
  // A launch may have marked its process started between the read above and the update; it
  // saw the task still claimed, so its process is stopped here. A launch that comes to that
  // point after the update finds the task no longer claimed and stops its unit itself.
  auto startedMeanwhile = storage::GetStartedProcessesByTaskId(*deps.store, task.ID);
  if (!startedMeanwhile) {
    return fail<StopTaskByIDInternalServerError>(storeFailure("GetStartedProcessesByTaskId", startedMeanwhile.error()));
  }
  // Adds only the processes whose ID the first read did not have. If the first read gave 7 and 8
  // and the second 8 and 9, the list becomes 7, 8, 9 and no process is stopped twice.
  for (models::Process& process : *startedMeanwhile) {
    const bool known =
        std::any_of(processes->begin(), processes->end(), [&](const models::Process& p) { return p.ID == process.ID; });
    if (!known) processes->push_back(std::move(process));
  }

  const TimePoint t1 = deps.now();
  // Runs on the merged list, so that processes found only by the second read are covered too, and
  // before the loop, which passes them on as const.
  deps.runtimeFiles->ProvideTaskFiles(*processes);
  const TimePoint t2 = deps.now();

  for (const models::Process& process : *processes) {
    // With no StopProcess set, the default outcome is "not stopped, no error", and the process is
    // completed with the text for a unit that was not found running.
    StopOutcome outcome = deps.scheduler.StopProcess ? deps.scheduler.StopProcess(process) : StopOutcome{};
    // Only an error of a unit that counts as stopped ends the request. The task is already marked
    // failed by then, and the processes handled in earlier rounds are already completed; the later
    // ones stay untouched.
    if (outcome.stopped && outcome.error) return fail<StopTaskByIDInternalServerError>(outcome.error->text());
    if (outcome.stopped) {
      logger::Info("task={} process={} trace={} API: Process of the task stopped", task.ID, process.ID,
                   models::TraceOf(task));
    }
    // Completed in the same round as its stop, so an error further on does not lose the record of
    // this one. Both outcomes get the status kStopped; only the event text tells them apart.
    if (Status completed = storage::CompleteProcess(*deps.store, process, models::ProcessStatus::kStopped,
                                                    outcome.stopped ? kStoppedByClient : kNotRunningAtTheStop, peer);
        !completed) {
      return fail<StopTaskByIDInternalServerError>(storeFailure("CompleteProcess", completed.error()));
    }
  }

  const TimePoint t3 = deps.now();
  logger::Debug(
      "task={} trace={} API: Task stopped: db queried in {}, files read in {}, stopped in {}, took in total {}",
      task.ID, models::TraceOf(task), since(t0, t1), since(t1, t2), since(t2, t3), since(t0, t3));
  logger::Info("task={} trace={} API: Task stopped", task.ID, models::TraceOf(task));
  logger::Info("task={} trace={} API: Task stop requested by {}", task.ID, models::TraceOf(task),
               common::FormatPeer(peer));
  // Reached only when each process has been completed. The error returns above leave without
  // triggering the loop.
  triggerLoop(deps);
  return std::make_unique<StopTaskByIDNoContent>();
}

// Moves a failed task to kRetriableFailure and triggers the loop; the handler launches nothing
// itself. A task stopped through StopTaskByIDHandler is left in kFailure, so it can be retried
// this way.
ResponderPtr RetryTaskByIDHandler(const Dependencies& deps, const RetryTaskByIDParams& params) {
  const TimePoint t0 = deps.now();
  auto found = storage::GetTaskById(*deps.store, params.ID);
  if (!found) return fail<RetryTaskByIDInternalServerError>(storeFailure("GetTaskByID", found.error()));
  if (!*found) return fail<RetryTaskByIDNotFound>(fmt::format("The task with ID={} is not found", params.ID));
  const models::Task& task = **found;
  // Any other status is answered as not found too, with a message that tells the cases apart. A
  // second retry sent right after the first ends here, since the task is then in
  // kRetriableFailure.
  if (models::StatusOf(task) != models::TaskStatus::kFailure) {
    return fail<RetryTaskByIDNotFound>(fmt::format("Task with ID={} doesn't have 'failure' status", params.ID));
  }
  const std::optional<common::Peer> peer = requestPeer(params.HTTPRequest);
  if (Status updated = storage::UpdateTaskStatusById(
          *deps.store, task.ID, models::TaskStatus::kRetriableFailure,
          storage::TaskChangeReason{"retry_requested", "retry requested by a client; it waits to be claimed again",
                                    peer});
      !updated) {
    return fail<RetryTaskByIDInternalServerError>(storeFailure("UpdateTaskStatusById", updated.error()));
  }
  logger::Debug("task={} trace={} API: Task retry requested: db queried and updated in {}", task.ID,
                models::TraceOf(task), since(t0, deps.now()));
  logger::Info("task={} trace={} API: Task retry requested", task.ID, models::TraceOf(task));
  logger::Info("task={} trace={} API: Task retry requested by {}", task.ID, models::TraceOf(task),
               common::FormatPeer(peer));
  triggerLoop(deps);
  return std::make_unique<RetryTaskByIDNoContent>();
}

// Written as it is read, as the task list is.
ResponderPtr GetProcessesHandler(const Dependencies& deps, const GetProcessesParams&) {
  // Shared between the page source, which is given it to add up the times, and the callback that
  // logs them. Both can outlive this function, because the rest of the list is written after it
  // returns, so a local variable would not do.
  auto times = std::make_shared<ListTimes>();
  // The total is the store's and the files' time, as when the list was read whole.
  auto body = StartList(ProcessPages(*deps.store, *deps.runtimeFiles, {}, times, deps.now),
                        {.pageRows = deps.listPageRows,
                         .operation = "GetAllProcesses",
                         .listed = [times](std::int64_t rows, std::chrono::steady_clock::duration) {
                           // The total is the sum of the two parts and not the duration passed in,
                           // which is left unnamed: 4ms in the store and 6ms in the files are
                           // logged as 10ms.
                           logger::Debug(
                               "API: Fetched all processes: db queried in {}, files read in {}, took in total {}, "
                               "list length is {}",
                               Elapsed{times->db}, Elapsed{times->files}, Elapsed{times->db + times->files}, rows);
                         }});
  if (!body) return fail<GetProcessesInternalServerError>(storeFailure("GetAllProcesses", body.error()));
  auto responder = std::make_unique<GetProcessesOK>();
  responder->WrittenPayload = std::move(body->first);
  responder->WrittenRest = std::move(body->rest);
  return responder;
}

ResponderPtr GetProcessByIDHandler(const Dependencies& deps, const GetProcessByIDParams& params) {
  const TimePoint t0 = deps.now();
  auto processes = storage::GetProcessesById(*deps.store, params.ID);
  if (!processes) return fail<GetProcessByIDInternalServerError>(storeFailure("GetProcessByID", processes.error()));
  // The query returns a list, so a missing process shows up as an empty one. Past this check,
  // front() is valid.
  if (processes->size() != 1) {
    return fail<GetProcessByIDNotFound>(fmt::format("The process with ID={} is not found", params.ID));
  }
  const TimePoint t1 = deps.now();
  deps.runtimeFiles->ProvideTaskFiles(*processes);
  const TimePoint t2 = deps.now();
  models::Process& process = processes->front();
  logger::Debug("task={} process={} API: Fetched process by ID: db queried in {}, files read in {}, took in total {}",
                process.TaskID, params.ID, since(t0, t1), since(t1, t2), since(t0, t2));
  return respond<GetProcessByIDOK>(std::move(process));
}

// The task itself is not looked up, so an ID without processes is answered with an empty list and
// not with not found.
ResponderPtr GetProcessesByTaskIDHandler(const Dependencies& deps, const GetProcessesByTaskIDParams& params) {
  const TimePoint t0 = deps.now();
  auto processes = storage::GetProcessesByTaskId(*deps.store, params.ID);
  if (!processes) {
    return fail<GetProcessesByTaskIDInternalServerError>(storeFailure("GetProcessesByTaskId", processes.error()));
  }
  const TimePoint t1 = deps.now();
  deps.runtimeFiles->ProvideTaskFiles(*processes);
  const TimePoint t2 = deps.now();
  // The size has to be read here, before the list is moved into the response.
  logger::Debug(
      "task={} API: Fetched processes by task ID: db queried in {}, files read in {}, took in total {}, list length "
      "is {}",
      params.ID, since(t0, t1), since(t1, t2), since(t0, t2), processes->size());
  return respond<GetProcessesByTaskIDOK>(std::move(*processes));
}

// Answers with the content of one stream of a process. The row is needed first, because the file
// is located by the task ID as well as the process ID and the request carries only the latter.
ResponderPtr GetStreamByProcessIDHandler(const Dependencies& deps, const GetStreamByProcessIDParams& params) {
  const TimePoint t0 = deps.now();
  auto processes = storage::GetProcessesById(*deps.store, params.ID);
  if (!processes) {
    return fail<GetStreamByProcessIDInternalServerError>(storeFailure("GetProcessByID", processes.error()));
  }
  if (processes->size() != 1) {
    return fail<GetStreamByProcessIDNotFound>(fmt::format("The process with ID={} is not found", params.ID));
  }
  const models::Process& process = processes->front();

  const TimePoint t1 = deps.now();
  files::TaskFiles files = deps.runtimeFiles->NewRuntimeFiles(process.TaskID);
  // Must come before StreamFile, so that the file chosen is the one of this process.
  files.SetProcessId(process.ID);
  const files::TaskFile* file = StreamFile(files, params.Stream);
  // When StreamFile gives no file for the name, the content is an empty string and the answer is
  // still OK. Only a file that was chosen and could not be read leads to the error below.
  Result<std::string> content = file != nullptr ? file->Read() : std::string();
  if (!content) {
    return fail<GetStreamByProcessIDNotFound>(fmt::format("Stream '{}' of the process with ID={} is not found: {}",
                                                          params.Stream, params.ID, content.error()));
  }

  const TimePoint t2 = deps.now();
  logger::Debug(
      "task={} process={} API: Fetched stream '{}' by process ID: db queried in {}, files read in {}, took in total {}",
      process.TaskID, params.ID, params.Stream, since(t0, t1), since(t1, t2), since(t0, t2));
  return respond<GetStreamByProcessIDOK>(std::move(*content));
}

// Stops one process and leaves the status of its task alone. The lookup covers started processes
// only, so the ID of a process that has already ended is answered as not found.
ResponderPtr StopProcessByIDHandler(const Dependencies& deps, const StopProcessByIDParams& params) {
  const TimePoint t0 = deps.now();
  auto processes = storage::GetStartedProcessesById(*deps.store, params.ID);
  if (!processes) {
    return fail<StopProcessByIDInternalServerError>(storeFailure("GetStartedProcessesById", processes.error()));
  }
  if (processes->size() != 1) {
    return fail<StopProcessByIDNotFound>(fmt::format("Single started process with ID={} is not found", params.ID));
  }

  const TimePoint t1 = deps.now();
  deps.runtimeFiles->ProvideTaskFiles(*processes);
  const TimePoint t2 = deps.now();
  const models::Process& process = processes->front();

  // An unset StopProcess gives the default outcome, so the request is then answered with no
  // content and the store is not changed.
  StopOutcome outcome = deps.scheduler.StopProcess ? deps.scheduler.StopProcess(process) : StopOutcome{};
  // The unit had already ended: the unit monitor records how the process ended.
  if (!outcome.stopped) return std::make_unique<StopProcessByIDNoContent>();
  // Tested after the check for stopped, so an error that comes with an outcome of "not stopped"
  // does not reach the client. On an error here the process is not completed and stays as it was
  // in the store.
  if (outcome.error) return fail<StopProcessByIDInternalServerError>(outcome.error->text());
  const std::optional<common::Peer> peer = requestPeer(params.HTTPRequest);
  if (Status completed =
          storage::CompleteProcess(*deps.store, process, models::ProcessStatus::kStopped, kStoppedByClient, peer);
      !completed) {
    return fail<StopProcessByIDInternalServerError>(storeFailure("CompleteProcess", completed.error()));
  }

  const TimePoint t3 = deps.now();
  logger::Debug(
      "task={} process={} API: Process stopped: db queried in {}, files read in {}, stopped in {}, took in total {}",
      process.TaskID, process.ID, since(t0, t1), since(t1, t2), since(t2, t3), since(t0, t3));
  logger::Info("task={} process={} API: Process stopped", process.TaskID, process.ID);
  logger::Info("task={} process={} API: Process stop requested by {}", process.TaskID, process.ID,
               common::FormatPeer(peer));
  triggerLoop(deps);
  return std::make_unique<StopProcessByIDNoContent>();
}

ResponderPtr GetSwaggerSchemaHandler(const Dependencies&, const GetSwaggerSchemaParams&) {
  // The same document that BindHandlers loads, so clients are shown the description the API was
  // built from.
  return respond<GetSwaggerSchemaOK>(SwaggerJSON);
}

// Loads the document first, so that a failure returns before anything is built or registered.
Result<std::unique_ptr<KestraneAPI>> BindHandlers(Dependencies deps) {
  auto document = LoadDocument(SwaggerJSON, FlatSwaggerJSON);
  if (!document) return Fail(std::move(document.error()));
  auto api = std::make_unique<KestraneAPI>(std::move(*document));
  // Each bound handler holds its own share of this one const copy, so it lives as long as any of
  // them. The store and runtimeFiles pointers inside it are not owned.
  auto shared = std::make_shared<const Dependencies>(std::move(deps));
  auto bind = [&shared](auto handler) {
    // The outer lambda takes shared by reference and is used only in this function; the inner one
    // copies the shared_ptr and may therefore outlive it. The parameter is generic, so one lambda
    // fits handlers with different params types.
    return [shared, handler](const auto& params) { return handler(*shared, params); };
  };
  api->CreateTaskHandler = bind(CreateTaskHandler);
  api->GetTasksHandler = bind(GetTasksHandler);
  api->GetTaskByIDHandler = bind(GetTaskByIDHandler);
  api->GetProcessesByTaskIDHandler = bind(GetProcessesByTaskIDHandler);
  api->GetProcessesHandler = bind(GetProcessesHandler);
  api->GetProcessByIDHandler = bind(GetProcessByIDHandler);
  api->GetStreamByProcessIDHandler = bind(GetStreamByProcessIDHandler);
  api->GetSwaggerSchemaHandler = bind(GetSwaggerSchemaHandler);
  api->StopProcessByIDHandler = bind(StopProcessByIDHandler);
  api->StopTaskByIDHandler = bind(StopTaskByIDHandler);
  api->RetryTaskByIDHandler = bind(RetryTaskByIDHandler);
  return api;
}

}  // namespace kestrane::handlers
