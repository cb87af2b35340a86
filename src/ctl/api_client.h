// ApiClient: the service's public REST API as kestranectl calls it: one method per operation,
// answers read into the records of src/models, failures as values that tell an unreachable
// service apart from the API's own error answers. Used by the subcommands; one thread per object.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"
#include "ctl/http_connection.h"
#include "models/process.h"
#include "models/task.h"

namespace kestrane::ctl {

enum class FailureKind {
  kUnreachable,  // the socket does not exist or refuses: the service is not running there
  kApi,          // the service answered with an error status
  kTransport,    // the exchange broke off or timed out, or the answer is not what the API sends
};

struct Failure {
  FailureKind kind = FailureKind::kTransport;
  int status = 0;       // the HTTP status, for kApi
  std::string message;  // for kApi the API's own message, otherwise what went wrong
};

template <typename T>
using Call = std::expected<T, Failure>;

// A record and the JSON text it was read from, without trailing white space (printed as is by
// --json).
template <typename T>
struct Fetched {
  T value;
  std::string json;
};

// Query of GET /tasks. The answer is filtered again here (see Matches) and cut to the newest
// `newest`, so it is right against a service without list filters too.
struct TaskQuery {
  std::vector<std::string> statuses;  // any of them
  std::optional<std::string> tag;
  std::optional<std::string> requestor;
  std::optional<std::int64_t> newest;  // only the newest N
};

bool Matches(const TaskQuery& query, const models::Task& task);

// A slice of a process's stream: the bytes from the offset asked for, and the stream's whole
// size when the service told it.
struct StreamChunk {
  std::string bytes;
  std::optional<std::uint64_t> size;
};

// The event timeline of a task (GET /tasks/{id}/events).
struct TaskEvent {
  std::optional<common::Instant> time;
  std::string message;
};
// The execution time-out a task's tries run with, as the service applies it.
struct AppliedTimeout {
  std::chrono::nanoseconds span{};
  bool isDefault = false;  // the service's configured default, not the task's own
};
struct TaskEvents {
  std::vector<TaskEvent> events;          // oldest first
  std::string waiting;                    // why a waiting task is not running now; empty otherwise
  std::optional<AppliedTimeout> timeout;  // absent from a service that does not say it
};

// Query of GET /changes, the feed of changes.
struct ChangeQuery {
  std::optional<std::int64_t> after;  // nothing: from the newest change
  std::vector<std::string> statuses;
  std::optional<std::string> tag;
  std::chrono::seconds wait{0};  // how long the service may hold an answer with no change
};
struct Change {
  std::int64_t cursor = 0;
  std::int64_t taskId = 0;
  std::string kind;  // "created", "status", "retry_requested", "try", "removed"
  std::string status;
  std::optional<std::int64_t> processId;
  std::string processStatus;
  std::optional<common::Instant> time;
  std::string json;  // the change as the service wrote it
};
struct Changes {
  std::vector<Change> changes;
  std::int64_t cursor = 0;  // to read after next
};

// An answer read as it is, for the operations routes whose JSON is printed rather than used.
struct ServiceState {
  bool healthy = true;  // false for GET /healthz's 503
  std::string json;
};

class ApiClient {
 public:
  explicit ApiClient(std::string socketPath);

  const std::string& socketPath() const { return connection_.socketPath(); }

  [[nodiscard]] Call<Fetched<std::vector<models::Task>>> ListTasks(const TaskQuery& query);
  // With `wait`, the service holds the answer until the task is final or the wait passed.
  [[nodiscard]] Call<Fetched<models::Task>> GetTask(std::int64_t id,
                                                    std::optional<std::chrono::seconds> wait = std::nullopt);
  [[nodiscard]] Call<Fetched<std::vector<models::Process>>> ListTaskProcesses(std::int64_t taskId);
  [[nodiscard]] Call<Fetched<models::Process>> GetProcess(std::int64_t id);
  [[nodiscard]] Call<Fetched<models::Task>> CreateTask(const models::Task& task);
  [[nodiscard]] Call<void> StopTask(std::int64_t id);
  [[nodiscard]] Call<void> RetryTask(std::int64_t id);
  [[nodiscard]] Call<void> StopProcess(std::int64_t id);
  [[nodiscard]] Call<Fetched<TaskEvents>> GetTaskEvents(std::int64_t taskId);
  // GET /changes; a cursor older than the changes kept is a kApi failure with status 410.
  [[nodiscard]] Call<Changes> ReadChanges(const ChangeQuery& query);
  // POST /queue/pause, POST /queue/resume: the queue's state afterwards.
  [[nodiscard]] Call<ServiceState> PauseQueue();
  [[nodiscard]] Call<ServiceState> ResumeQueue();
  // GET /healthz, healthy or not.
  [[nodiscard]] Call<ServiceState> Health();
  // At most `maxBytes` bytes of `stream` ("stdout", "stderr", "stdin") from `offset` on (more
  // from a service that does not serve ranges); empty when there is nothing past it yet.
  [[nodiscard]] Call<StreamChunk> ReadStream(std::int64_t processId, const std::string& stream, std::uint64_t offset,
                                             std::uint64_t maxBytes);

 private:
  // Any answer of the service, whatever its status.
  [[nodiscard]] Call<HttpResponse> send(const HttpRequest& request, std::chrono::milliseconds timeout);
  // A success answer; an error status becomes a kApi failure.
  [[nodiscard]] Call<HttpResponse> exchange(const HttpRequest& request,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(30));
  [[nodiscard]] Call<void> post(const std::string& target);

  HttpConnection connection_;
};

}  // namespace kestrane::ctl
