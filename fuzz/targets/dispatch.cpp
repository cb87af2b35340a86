// Fuzz target: the request dispatch, from raw HTTP request bytes to a response. The bytes are
// cut into a request by a small reader (request line, header lines up to the first empty line,
// the rest as the body) and served by the API with handlers that answer with what they were
// bound with, so that routing, media types, binding and validation of every operation run.
// The dispatch must not throw, must answer the same request the same way twice, its status
// must be a valid HTTP code, a JSON answer must be a JSON text, and a created task must be one
// that reads back and passes validation.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "models/process.h"
#include "models/task.h"
#include "restapi/kestrane_api.h"
#include "restapi/swagger_document.h"

namespace {

using namespace kestrane::restapi;
using kestrane::models::Process;
using kestrane::models::Task;

// One line ending in LF (a CR before it is dropped), or the rest of the input.
std::string_view takeLine(std::string_view& in) {
  const std::size_t end = in.find('\n');
  std::string_view line = in.substr(0, end);
  in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

Request readRequest(std::string_view in) {
  Request request;
  std::string_view line = takeLine(in);
  const std::size_t methodEnd = line.find(' ');
  request.method = std::string(line.substr(0, methodEnd));
  if (methodEnd != std::string_view::npos) {
    line.remove_prefix(methodEnd + 1);
    request.target = std::string(line.substr(0, line.rfind(' ')));
  }
  while (!in.empty()) {
    line = takeLine(in);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    request.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  }
  request.body = std::string(in);
  return request;
}

template <typename R, typename P>
ResponderPtr with(P payload) {
  auto r = std::make_unique<R>();
  r->Payload = std::move(payload);
  return r;
}

HTTPHandler& dispatch() {
  static KestraneAPI* api = [] {
    auto document = LoadDocument(SwaggerJSON, FlatSwaggerJSON);
    KESTRANE_FUZZ_CHECK(document.has_value());
    auto* a = new KestraneAPI(std::move(*document));
    a->CreateTaskHandler = [](const CreateTaskParams& p) { return with<CreateTaskCreated>(p.Body); };
    a->GetTasksHandler = [](const GetTasksParams&) { return with<GetTasksOK>(std::vector<Task>(1)); };
    a->GetTaskByIDHandler = [](const GetTaskByIDParams& p) {
      Task task;
      task.ID = p.ID;
      return with<GetTaskByIDOK>(task);
    };
    a->GetProcessesHandler = [](const GetProcessesParams&) { return with<GetProcessesOK>(std::vector<Process>(1)); };
    a->GetProcessesByTaskIDHandler = [](const GetProcessesByTaskIDParams& p) {
      Process process;
      process.TaskID = p.ID;
      return with<GetProcessesByTaskIDOK>(std::vector<Process>{process});
    };
    a->GetProcessByIDHandler = [](const GetProcessByIDParams& p) {
      Process process;
      process.ID = p.ID;
      return with<GetProcessByIDOK>(process);
    };
    a->GetStreamByProcessIDHandler = [](const GetStreamByProcessIDParams& p) {
      return with<GetStreamByProcessIDOK>(std::to_string(p.ID) + " " + p.Stream + " \xff<&>");
    };
    a->StopProcessByIDHandler = [](const StopProcessByIDParams&) {
      return std::make_unique<StopProcessByIDNoContent>();
    };
    a->StopTaskByIDHandler = [](const StopTaskByIDParams&) { return std::make_unique<StopTaskByIDNoContent>(); };
    a->RetryTaskByIDHandler = [](const RetryTaskByIDParams&) { return std::make_unique<RetryTaskByIDNoContent>(); };
    a->GetSwaggerSchemaHandler = [](const GetSwaggerSchemaParams&) { return with<GetSwaggerSchemaOK>(SwaggerJSON); };
    KESTRANE_FUZZ_CHECK(a->Validate().has_value());
    return a;
  }();
  static HTTPHandler serve = api->Serve();
  return serve;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Request request = readRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  const Response response = dispatch()(request);
  KESTRANE_FUZZ_CHECK(response.status >= 100 && response.status <= 599);
  const Response again = dispatch()(request);
  KESTRANE_FUZZ_CHECK(again.status == response.status && again.body == response.body);
  KESTRANE_FUZZ_CHECK(again.headers.size() == response.headers.size());
  for (std::size_t i = 0; i < again.headers.size(); ++i) {
    KESTRANE_FUZZ_CHECK(again.headers[i].name == response.headers[i].name);
    KESTRANE_FUZZ_CHECK(again.headers[i].value == response.headers[i].value);
  }
  const auto contentType = [&]() -> std::string_view {
    for (const Header& h : response.headers) {
      if (h.name == "Content-Type") return h.value;
    }
    return {};
  }();
  if (contentType.starts_with("application/json") && !response.body.empty()) {
    KESTRANE_FUZZ_CHECK(nlohmann::json::accept(response.body));
  }
  if (response.status == 201) {
    const auto created = kestrane::models::ReadTask(response.body);
    KESTRANE_FUZZ_CHECK(created.has_value());
    KESTRANE_FUZZ_CHECK(!kestrane::models::Validate(*created).has_value());
  }
  return 0;
}
