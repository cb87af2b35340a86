// The eleven operations of the API as the dispatch sees them: per operation its parameter
// record (which binds the path parameters and the body of a request), its handler type and
// its response objects (which write the handler's answer), plus the body readers and writers.
// Used by KestraneAPI, the dispatch and the handlers. Plain values, one request each; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/error_response.h"
#include "models/process.h"
#include "models/task.h"
#include "restapi/api_error.h"
#include "restapi/http_message.h"
#include "restapi/router.h"

namespace kestrane::restapi {

// A value handed to a body writer: JSON text (written compactly, <, > and & unescaped) or text.
struct Produced {
  enum class Kind { kJSON, kText };
  Kind kind = Kind::kJSON;
  std::string data;
};

// A body writer: appends one payload to the body being built.
// Takes the payload by value so that a large one moves into an empty body instead of being copied.
using Producer = std::function<void(std::string& body, Produced payload)>;
// "application/json": the JSON value followed by a newline; a text becomes one JSON string
// (invalid UTF-8 replaced by U+FFFD).
Producer NewJSONProducer();
// "text/plain": a text as its bytes; a JSON value as compact JSON with <, > and & escaped.
Producer NewTxtProducer();

// The body of a JSON text that is written in pieces, `first` now and the rest from `rest`, with
// the bytes `producer` would write for the whole text: each piece is produced on its own (the
// producers change a text character by character) without what the producer writes after any
// text (the JSON producer's newline), which ends the last piece instead.
void ProduceInPieces(Response& rw, const Producer& producer, std::string first, std::shared_ptr<BodySource> rest);

// A body reader: the first JSON value of a request body as a task, whatever follows it;
// nothing when the body holds no JSON value (empty or white space only).
using Consumer = std::function<Result<std::optional<models::Task>>(std::string_view body)>;
Consumer NewJSONConsumer();

// One route of the API document.
struct RouteInfo {
  std::string method;  // upper case
  std::string path;    // the template, e.g. "/tasks/{id}"
  std::string operationId;
  std::vector<std::string> consumes;
  std::vector<std::string> produces;
};

// What the dispatch knows about a request once it is routed and its media types are checked.
struct MatchedRoute {
  const RouteInfo* route = nullptr;
  std::vector<PathParam> params;
  bool hasBody = false;
  const Consumer* consumer = nullptr;  // the body reader for the request's media type

  // The decoded value of a path parameter; empty when there is none.
  std::string_view Param(std::string_view name) const;
};

// A handler's answer: writes status and payload with the body writer chosen for the answer.
// Written once: a payload may be moved into the response.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void WriteResponse(Response& rw, const Producer& producer) = 0;
};
using ResponderPtr = std::unique_ptr<Responder>;

// A record payload: the status, then the record when it is set (no body when it is not).
template <int Status, typename T>
class RecordResponder : public Responder {
 public:
  std::optional<T> Payload;

  void WriteResponse(Response& rw, const Producer& producer) override {
    rw.status = Status;
    if (Payload) producer(rw.body, {Produced::Kind::kJSON, models::WriteJSON(*Payload)});
  }
};

// A list payload: 200, then the list; no elements are written as [], never null.
template <typename T>
class ListResponder : public Responder {
 public:
  std::vector<T> Payload;
  // Or the list already written as a JSON array, when it is too long to hold as records.
  std::optional<std::string> WrittenPayload;
  // With WrittenPayload: the rest of the array, read and written as the body is sent.
  std::shared_ptr<BodySource> WrittenRest;

  void WriteResponse(Response& rw, const Producer& producer) override {
    rw.status = 200;
    std::string json = WrittenPayload ? std::move(*WrittenPayload) : models::WriteJSON(Payload);
    Payload = {};  // the records are no longer needed once written
    WrittenPayload.reset();
    if (WrittenRest) {
      ProduceInPieces(rw, producer, std::move(json), std::move(WrittenRest));
      return;
    }
    producer(rw.body, {Produced::Kind::kJSON, std::move(json)});
  }
};

// No payload: no Content-Type, the status, no body.
template <int Status>
class NoContentResponder : public Responder {
 public:
  void WriteResponse(Response& rw, const Producer&) override {
    DelHeader(rw, "Content-Type");
    rw.status = Status;
  }
};

// Response objects, named after their operation and outcome.
struct CreateTaskCreated final : RecordResponder<201, models::Task> {};
struct CreateTaskBadRequest final : RecordResponder<400, models::ErrorResponse> {};
struct CreateTaskInternalServerError final : RecordResponder<500, models::ErrorResponse> {};
struct GetProcessByIDOK final : RecordResponder<200, models::Process> {};
struct GetProcessByIDNotFound final : RecordResponder<404, models::ErrorResponse> {};
struct GetProcessByIDInternalServerError final : RecordResponder<500, models::ErrorResponse> {};
struct GetProcessesOK final : ListResponder<models::Process> {};
struct GetProcessesInternalServerError final : RecordResponder<500, models::ErrorResponse> {};
struct GetProcessesByTaskIDOK final : ListResponder<models::Process> {};
struct GetProcessesByTaskIDInternalServerError final : RecordResponder<500, models::ErrorResponse> {};
struct GetStreamByProcessIDNotFound final : RecordResponder<404, models::ErrorResponse> {};
struct GetStreamByProcessIDInternalServerError final : RecordResponder<500, models::ErrorResponse> {};
struct GetTaskByIDOK final : RecordResponder<200, models::Task> {};
struct GetTaskByIDNotFound final : RecordResponder<404, models::ErrorResponse> {};
struct GetTaskByIDInternalServerError final : RecordResponder<500, models::ErrorResponse> {};
struct GetTasksOK final : ListResponder<models::Task> {};
struct GetTasksInternalServerError final : RecordResponder<500, models::ErrorResponse> {};
struct RetryTaskByIDNoContent final : NoContentResponder<204> {};
struct RetryTaskByIDNotFound final : RecordResponder<404, models::ErrorResponse> {};
struct RetryTaskByIDInternalServerError final : RecordResponder<500, models::ErrorResponse> {};
struct StopProcessByIDNoContent final : NoContentResponder<204> {};
struct StopProcessByIDNotFound final : RecordResponder<404, models::ErrorResponse> {};
struct StopProcessByIDInternalServerError final : RecordResponder<500, models::ErrorResponse> {};
struct StopTaskByIDNoContent final : NoContentResponder<204> {};
struct StopTaskByIDNotFound final : RecordResponder<404, models::ErrorResponse> {};
struct StopTaskByIDInternalServerError final : RecordResponder<500, models::ErrorResponse> {};

// The stream's content: 200, then the text, also when it is empty.
class GetStreamByProcessIDOK final : public Responder {
 public:
  std::string Payload;
  void WriteResponse(Response& rw, const Producer& producer) override;
};

// A ready JSON text (the API document): 200, then the value, written compactly.
class GetSwaggerSchemaOK final : public Responder {
 public:
  std::string_view Payload;
  void WriteResponse(Response& rw, const Producer& producer) override;
};

// The answer of an operation without a handler: 501 with a JSON string naming the operation.
class NotImplemented final : public Responder {
 public:
  explicit NotImplemented(std::string message) : message_(std::move(message)) {}
  void WriteResponse(Response& rw, const Producer& producer) override;

 private:
  std::string message_;
};

// Parameter records. Each keeps its request and binds itself from it; a failure is one
// composite error (code 422) holding every failed parameter in order.
struct CreateTaskParams {
  const Request* HTTPRequest = nullptr;
  models::Task Body;  // set only when the body was read and passed validation
  [[nodiscard]] std::optional<APIError> BindRequest(const Request& request, const MatchedRoute& route);
};

// `ID` from the path as a decimal signed 64-bit integer (code 601 otherwise).
struct IDParams {
  const Request* HTTPRequest = nullptr;
  std::int64_t ID = 0;
  [[nodiscard]] std::optional<APIError> BindRequest(const Request& request, const MatchedRoute& route);
};

// Keeps the request; binds nothing.
struct NoParams {
  const Request* HTTPRequest = nullptr;
  [[nodiscard]] std::optional<APIError> BindRequest(const Request& request, const MatchedRoute& route);
};

struct GetProcessByIDParams : IDParams {};
struct GetProcessesByTaskIDParams : IDParams {};
struct GetTaskByIDParams : IDParams {};
struct RetryTaskByIDParams : IDParams {};
struct StopProcessByIDParams : IDParams {};
struct StopTaskByIDParams : IDParams {};
struct GetProcessesParams : NoParams {};
struct GetSwaggerSchemaParams : NoParams {};
struct GetTasksParams : NoParams {};

// The streams of a process, as the path names them.
inline constexpr std::string_view kStreamNames[] = {"stdin", "stdout", "stderr"};
[[nodiscard]] bool IsStreamName(std::string_view name);

// `ID` as above and `Stream`, one of kStreamNames (code 606 otherwise); both are bound even when
// the first fails.
struct GetStreamByProcessIDParams {
  const Request* HTTPRequest = nullptr;
  std::int64_t ID = 0;
  std::string Stream;
  [[nodiscard]] std::optional<APIError> BindRequest(const Request& request, const MatchedRoute& route);
};

// Handler types: a plain function from the parameter record to a response object.
template <typename Params>
using HandlerFunc = std::function<ResponderPtr(const Params&)>;
using CreateTaskHandlerFunc = HandlerFunc<CreateTaskParams>;
using GetProcessByIDHandlerFunc = HandlerFunc<GetProcessByIDParams>;
using GetProcessesHandlerFunc = HandlerFunc<GetProcessesParams>;
using GetProcessesByTaskIDHandlerFunc = HandlerFunc<GetProcessesByTaskIDParams>;
using GetStreamByProcessIDHandlerFunc = HandlerFunc<GetStreamByProcessIDParams>;
using GetSwaggerSchemaHandlerFunc = HandlerFunc<GetSwaggerSchemaParams>;
using GetTaskByIDHandlerFunc = HandlerFunc<GetTaskByIDParams>;
using GetTasksHandlerFunc = HandlerFunc<GetTasksParams>;
using RetryTaskByIDHandlerFunc = HandlerFunc<RetryTaskByIDParams>;
using StopProcessByIDHandlerFunc = HandlerFunc<StopProcessByIDParams>;
using StopTaskByIDHandlerFunc = HandlerFunc<StopTaskByIDParams>;

// The JSON text with white space between tokens removed; strings are kept as they are.
std::string CompactJSON(std::string_view json);

}  // namespace kestrane::restapi
