/*
 * Makes one HTTP request per operation over the object's connection and turns the answer into
 * records or a Failure. Most calls go through exchange, which makes an error status a kApi
 * failure; Health and ReadStream use send instead, because for them certain error statuses are
 * ordinary answers. Bodies are parsed with exceptions switched off and checked for shape, and an
 * answer of the wrong shape becomes a kTransport failure through badAnswer. Task and process
 * answers carry their JSON text beside the values, so code that drops records must renew the text
 * too.
 */
#include "ctl/api_client.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/rfc3339.h"

namespace kestrane::ctl {

namespace {

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string escapeQueryValue(std::string_view value) {
  std::string out;
  // The byte is unsigned because std::isalnum is undefined for negative values, which bytes above
  // 0x7F would be where char is signed.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // A space becomes %20 and an ampersand %26, so a value cannot end its parameter early. The
      // leading % is literal, since fmt gives meaning only to braces.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The message of an error answer: the "message" member both error shapes of the API carry,
// else the body itself, else the status's reason phrase.
std::string errorMessage(const HttpResponse& response) {
  // With false as the third argument, a body that is not JSON yields a discarded value instead of
  // an exception. is_object() is then false, and the raw body is used below.
  nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_object() && body.contains("message") && body["message"].is_string()) {
    return body["message"].get<std::string>();
  }
  if (!response.body.empty()) return response.body;
  return response.reason;
}

// Builds the failure for an answer that arrived but could not be read. The status stays 0 because
// it has meaning only for kApi, and std::unexpected converts to whichever Call the caller returns.
std::unexpected<Failure> badAnswer(const std::string& what, const Error& error) {
  return std::unexpected(Failure{FailureKind::kTransport, 0, fmt::format("unreadable {}: {}", what, error.message)});
}

// The service ends its JSON documents with a line feed; --json output composes them.
std::string trimmed(std::string json) {
  while (!json.empty() && std::isspace(static_cast<unsigned char>(json.back()))) json.pop_back();
  return json;
}

// Reads a JSON array record by record. The reader takes text, so each element is dumped back to
// text for it. One unreadable element fails the whole list, so a caller does not mistake a partial
// list for a full one.
template <typename T, typename Reader>
Call<Fetched<std::vector<T>>> readList(std::string json, const std::string& what, Reader read) {
  nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
  // Catches both a body that is not JSON and valid JSON of another type, such as an object.
  if (!parsed.is_array()) return badAnswer(what, Error{"expected a JSON array"});
  Fetched<std::vector<T>> fetched;
  fetched.value.reserve(parsed.size());
  for (const nlohmann::json& element : parsed) {
    auto record = read(element.dump(), models::TrailingData::kReject);
    if (!record) return badAnswer(what, record.error());
    fetched.value.push_back(std::move(*record));
  }
  // Keeps the service's own text rather than a dump of the parsed value, which would lose its
  // spacing and member order.
  fetched.json = trimmed(std::move(json));
  return fetched;
}

template <typename T, typename Reader>
Call<Fetched<T>> readOne(std::string json, const std::string& what, Reader read) {
  auto record = read(json, models::TrailingData::kReject);
  if (!record) return badAnswer(what, record.error());
  return Fetched<T>{std::move(*record), trimmed(std::move(json))};
}

// "bytes 10-19/20" or "bytes */20": the size after the slash.
std::optional<std::uint64_t> rangeTotal(const std::string& contentRange) {
  const std::size_t slash = contentRange.rfind('/');
  // An absent header, passed in as an empty string, has no slash and so ends here as an unknown
  // size.
  if (slash == std::string::npos || slash + 1 == contentRange.size()) return std::nullopt;
  std::uint64_t total = 0;
  for (std::size_t i = slash + 1; i < contentRange.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(contentRange[i]))) return std::nullopt;
    // For "20" the total goes from 0 to 2, then to 2 * 10 + 0 = 20.
    total = total * 10 + static_cast<std::uint64_t>(contentRange[i] - '0');
  }
  return total;
}

}  // namespace

// The criteria combine with "and", while the listed statuses are alternatives. An empty status
// list or an unset criterion lets every task through.
bool Matches(const TaskQuery& query, const models::Task& task) {
  if (!query.statuses.empty() && std::ranges::find(query.statuses, task.Status) == query.statuses.end()) return false;
  if (query.tag) {
    const auto& tags = task.ConcurrencyRules;
    // A task without any concurrency rules cannot match a tag filter.
    if (!tags || std::ranges::find(*tags, *query.tag) == tags->end()) return false;
  }
  if (query.requestor && task.RequestorID != query.requestor) return false;
  return true;
}

ApiClient::ApiClient(std::string socketPath) : connection_(std::move(socketPath)) {}

Call<HttpResponse> ApiClient::send(const HttpRequest& request, std::chrono::milliseconds timeout) {
  auto response = connection_.Send(request, timeout);
  if (response) return std::move(*response);
  const Error& error = response.error();
  // These errors mean that nothing could be reached at the socket path: it is missing, refuses, is
  // no socket, is not permitted or leads through a non-directory. Other errors, time-outs among
  // them, count as kTransport.
  const bool unreachable = error.errnum == ENOENT || error.errnum == ECONNREFUSED || error.errnum == ENOTSOCK ||
                           error.errnum == EACCES || error.errnum == ENOTDIR;
  return std::unexpected(Failure{unreachable ? FailureKind::kUnreachable : FailureKind::kTransport, 0, error.message});
}

Call<HttpResponse> ApiClient::exchange(const HttpRequest& request, std::chrono::milliseconds timeout) {
  auto response = send(request, timeout);
  if (!response) return response;
  // Statuses below 400 pass as success without a closer look, so callers that need a body must
  // check its shape themselves.
  if (response->status >= 400) {
    return std::unexpected(Failure{FailureKind::kApi, response->status, errorMessage(*response)});
  }
  return std::move(*response);
}

Call<Fetched<std::vector<models::Task>>> ApiClient::ListTasks(const TaskQuery& query) {
  std::vector<std::string> params;
  for (const std::string& status : query.statuses) params.push_back("status=" + escapeQueryValue(status));
  if (query.tag) params.push_back("tag=" + escapeQueryValue(*query.tag));
  if (query.requestor) params.push_back("requestorId=" + escapeQueryValue(*query.requestor));
  if (query.newest) {
    // The page closest to the end of the id range.
    params.push_back(fmt::format("before={}", std::numeric_limits<std::int64_t>::max()));
    params.push_back(fmt::format("limit={}", *query.newest));
  }
  std::string target = "/tasks";
  // Statuses a and b with tag x give "/tasks?status=a&status=b&tag=x"; with no parameters the
  // target stays "/tasks".
  for (std::size_t i = 0; i < params.size(); ++i) target += (i == 0 ? "?" : "&") + params[i];
  auto response = exchange({.target = target});
  if (!response) return std::unexpected(response.error());
  auto tasks = readList<models::Task>(std::move(response->body), "task list", models::ReadTask);
  if (!tasks) return tasks;
  const std::size_t listed = tasks->value.size();
  // Filtering must come before the cut below. The other way round, tasks that do not match would
  // use up places among the newest and matching ones would be lost.
  std::erase_if(tasks->value, [&](const models::Task& task) { return !Matches(query, task); });
  if (query.newest && static_cast<std::int64_t>(tasks->value.size()) > *query.newest) {
    // Drops from the front, which relies on the list running from oldest to newest. With 5 tasks
    // and newest 3, the first 2 go.
    tasks->value.erase(tasks->value.begin(), tasks->value.end() - *query.newest);
  }
  // Tasks are only ever removed above, so an equal count means an unchanged list, and the
  // service's text still fits it. Otherwise the text is written anew from what is left.
  if (tasks->value.size() != listed) tasks->json = models::WriteJSON(tasks->value);
  return tasks;
}

Call<Fetched<models::Task>> ApiClient::GetTask(std::int64_t id, std::optional<std::chrono::seconds> wait) {
  std::string target = fmt::format("/tasks/{}", id);
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  if (wait) {
    target += fmt::format("?wait={}s", wait->count());
    // The service may hold the answer for the whole wait, so the wait is added to the usual 30
    // seconds: a wait of 60 gives a time-out of 90 seconds.
    timeout += *wait;
  }
  auto response = exchange({.target = target}, timeout);
  if (!response) return std::unexpected(response.error());
  return readOne<models::Task>(std::move(response->body), "task", models::ReadTask);
}

Call<Fetched<std::vector<models::Process>>> ApiClient::ListTaskProcesses(std::int64_t taskId) {
  auto response = exchange({.target = fmt::format("/tasks/{}/proc", taskId)});
  if (!response) return std::unexpected(response.error());
  return readList<models::Process>(std::move(response->body), "process list", models::ReadProcess);
}

Call<Fetched<models::Process>> ApiClient::GetProcess(std::int64_t id) {
  auto response = exchange({.target = fmt::format("/proc/{}", id)});
  if (!response) return std::unexpected(response.error());
  return readOne<models::Process>(std::move(response->body), "process", models::ReadProcess);
}

// The record returned is read from the service's answer, not copied from the argument.
Call<Fetched<models::Task>> ApiClient::CreateTask(const models::Task& task) {
  auto response = exchange({.method = "POST", .target = "/tasks", .body = models::WriteJSON(task)});
  if (!response) return std::unexpected(response.error());
  return readOne<models::Task>(std::move(response->body), "task", models::ReadTask);
}

// For operations where only success or failure matters; the body of a success answer is dropped.
Call<void> ApiClient::post(const std::string& target) {
  auto response = exchange({.method = "POST", .target = target, .body = std::string()});
  if (!response) return std::unexpected(response.error());
  return {};
}

Call<void> ApiClient::StopTask(std::int64_t id) { return post(fmt::format("/tasks/{}/stop", id)); }
Call<void> ApiClient::RetryTask(std::int64_t id) { return post(fmt::format("/tasks/{}/retry", id)); }
Call<void> ApiClient::StopProcess(std::int64_t id) { return post(fmt::format("/proc/{}/stop", id)); }

Call<Fetched<TaskEvents>> ApiClient::GetTaskEvents(std::int64_t taskId) {
  auto response = exchange({.target = fmt::format("/tasks/{}/events", taskId)});
  if (!response) return std::unexpected(response.error());
  const nlohmann::json parsed = nlohmann::json::parse(response->body, nullptr, false);
  // An absent member and one that is not a string, null included, both give no value.
  const auto text = [](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
  };
  // The order matters: parsed is const, and operator[] on a const object requires the key to
  // exist, so contains() has to come first.
  if (!parsed.is_object() || !parsed.contains("events") || !parsed["events"].is_array()) {
    return badAnswer("event timeline", Error{"expected an object with an events array"});
  }
  Fetched<TaskEvents> fetched;
  fetched.value.waiting = text(parsed, "waiting").value_or("");
  // The member may be absent, but once present it must be well formed; even a null fails the whole
  // answer.
  if (const auto applied = parsed.find("appliedTimeout"); applied != parsed.end()) {
    if (!applied->is_object() || !applied->contains("seconds") || !(*applied)["seconds"].is_number()) {
      return badAnswer("event timeline", Error{"expected an object with seconds for appliedTimeout"});
    }
    // Seconds may be fractional: 1.5 becomes 1,500,000,000 ns. A missing source leaves isDefault
    // false.
    const std::chrono::duration<double> seconds((*applied)["seconds"].get<double>());
    fetched.value.timeout = AppliedTimeout{.span = std::chrono::duration_cast<std::chrono::nanoseconds>(seconds),
                                           .isDefault = text(*applied, "source") == "default"};
  }
  for (const nlohmann::json& element : parsed["events"]) {
    if (!element.is_object()) return badAnswer("event timeline", Error{"expected an object for each event"});
    TaskEvent event{.time = std::nullopt, .message = text(element, "message").value_or("")};
    if (auto time = text(element, "time")) {
      auto instant = common::ParseDateTime(*time);
      // An event may lack a time, but a time text that does not parse fails the whole timeline.
      if (!instant) return badAnswer("event timeline", instant.error());
      event.time = *instant;
    }
    fetched.value.events.push_back(std::move(event));
  }
  fetched.json = trimmed(std::move(response->body));
  return fetched;
}

Call<Changes> ApiClient::ReadChanges(const ChangeQuery& query) {
  std::vector<std::string> params;
  if (query.after) params.push_back(fmt::format("after={}", *query.after));
  for (const std::string& status : query.statuses) params.push_back("status=" + escapeQueryValue(status));
  if (query.tag) params.push_back("tag=" + escapeQueryValue(*query.tag));
  if (query.wait.count() > 0) params.push_back(fmt::format("wait={}s", query.wait.count()));
  std::string target = "/changes";
  for (std::size_t i = 0; i < params.size(); ++i) target += (i == 0 ? "?" : "&") + params[i];
  auto response = exchange({.target = target}, std::chrono::seconds(30) + query.wait);
  if (!response) return std::unexpected(response.error());
  const nlohmann::json parsed = nlohmann::json::parse(response->body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("changes") || !parsed["changes"].is_array() ||
      !parsed.contains("cursor") || !parsed["cursor"].is_number_integer()) {
    return badAnswer("changes", Error{"expected an object with a changes array and a cursor"});
  }
  // The cursor comes from the answer itself, not from its last change, so it is set even when the
  // array is empty.
  Changes read{.changes = {}, .cursor = parsed["cursor"].get<std::int64_t>()};
  for (const nlohmann::json& element : parsed["changes"]) {
    if (!element.is_object() || !element.contains("cursor") || !element["cursor"].is_number_integer()) {
      return badAnswer("changes", Error{"expected an object with a cursor for each change"});
    }
    Change change{.cursor = element["cursor"].get<std::int64_t>(),
                  .taskId = element.value("taskId", std::int64_t{0}),
                  .kind = element.value("kind", ""),
                  .status = element.value("status", ""),
                  .processId = std::nullopt,
                  .processStatus = element.value("processStatus", ""),
                  .time = std::nullopt,
                  .json = element.dump()};
    // A missing or null processId stays unset, which keeps it distinct from an id of 0.
    if (element.contains("processId") && element["processId"].is_number_integer()) {
      change.processId = element["processId"].get<std::int64_t>();
    }
    // Unlike in GetTaskEvents, a time that does not parse only leaves the field unset.
    if (auto instant = common::ParseDateTime(element.value("time", "")); instant) change.time = *instant;
    read.changes.push_back(std::move(change));
  }
  return read;
}

Call<ServiceState> ApiClient::PauseQueue() {
  auto response = exchange({.method = "POST", .target = "/queue/pause", .body = std::string()});
  if (!response) return std::unexpected(response.error());
  // The flag is fixed to true, as an error status has already returned above.
  return ServiceState{true, trimmed(std::move(response->body))};
}

Call<ServiceState> ApiClient::ResumeQueue() {
  auto response = exchange({.method = "POST", .target = "/queue/resume", .body = std::string()});
  if (!response) return std::unexpected(response.error());
  return ServiceState{true, trimmed(std::move(response->body))};
}

Call<ServiceState> ApiClient::Health() {
  // Uses send because exchange would turn a 503 into a failure and lose the report in its body.
  auto response = send({.target = "/healthz"}, std::chrono::seconds(30));
  if (!response) return std::unexpected(response.error());
  if (response->status != 200 && response->status != 503) {
    return std::unexpected(Failure{FailureKind::kApi, response->status, errorMessage(*response)});
  }
  return ServiceState{response->status == 200, trimmed(std::move(response->body))};
}

Call<StreamChunk> ApiClient::ReadStream(std::int64_t processId, const std::string& stream, std::uint64_t offset,
                                        std::uint64_t maxBytes) {
  // Both ends of a byte range are inclusive, hence the - 1: offset 10 with maxBytes 10 asks for
  // "bytes=10-19".
  HttpRequest request{.target = fmt::format("/proc/{}/{}", processId, escapeQueryValue(stream)),
                      .headers = {{"Range", fmt::format("bytes={}-{}", offset, offset + maxBytes - 1)}}};
  auto response = send(request, std::chrono::seconds(30));
  if (!response) return std::unexpected(response.error());
  StreamChunk chunk;
  switch (response->status) {
    case 206:
      chunk.bytes = std::move(response->body);
      chunk.size = rangeTotal(response->header("content-range").value_or(""));
      return chunk;
    case 416:  // nothing past the offset yet
      chunk.size = rangeTotal(response->header("content-range").value_or(""));
      return chunk;
    case 200:  // a service that sends the whole stream
      chunk.size = response->body.size();
      // With offset 10 and a body of 15 bytes, the last 5 are kept. The check is needed because
      // substr throws when the offset lies beyond the end.
      if (offset < response->body.size()) chunk.bytes = response->body.substr(offset);
      return chunk;
    default:
      return std::unexpected(Failure{FailureKind::kApi, response->status, errorMessage(*response)});
  }
}

}  // namespace kestrane::ctl
