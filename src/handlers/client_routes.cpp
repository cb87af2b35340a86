#include "handlers/client_routes.h"

#include <charconv>
#include <functional>
#include <type_traits>

#include <fmt/format.h>

#include "files/files.h"
#include "handlers/list_filters.h"
#include "handlers/list_stream.h"
#include "handlers/stream_ranges.h"
#include "logger/logger.h"
#include "models/error_response.h"
#include "restapi/extension_api.h"
#include "restapi/media_type.h"
#include "restapi/operations.h"
#include "storage/processes.h"
#include "storage/storage.h"
#include "storage/task_lists.h"

namespace kestrane::handlers {

namespace {

// An error answer in the form of the task and process API's handlers.
restapi::Response handlerError(int status, std::string message) {
  models::ErrorResponse body;
  body.Message = std::move(message);
  return restapi::JSONResponse(status, models::WriteJSON(body) + "\n");
}

restapi::Response storeFailure(std::string_view operation, const Error& error) {
  return handlerError(500, fmt::format("{} failed: {} ({})", operation, error.message, error.typeName()));
}

// A filtered page of a list: nothing when the query names no filter of the list (or the client
// does not take JSON), so that the task and process API answers as before. Written as it is
// read, as the whole lists are (list_stream.h).
template <typename Page>
std::optional<restapi::Response> servePage(const restapi::Request& request,
                                           bool (*hasFilter)(const std::vector<QueryParam>&),
                                           Result<Page> (*readPage)(const std::vector<QueryParam>&),
                                           std::string operation, std::int64_t pageRows,
                                           const std::function<PageReader(const Page&)>& pages) {
  const std::vector<QueryParam> query = ParseQuery(request.target);
  if (!hasFilter(query) || !restapi::AcceptsType(request.header("Accept"), "application/json")) return std::nullopt;
  auto page = readPage(query);
  if (!page) return restapi::ErrorAnswer(request, 422, page.error().message);
  ListOptions options{.pageRows = pageRows, .after = page->after, .limit = page->limit, .operation = operation};
  if constexpr (std::is_same_v<Page, storage::TaskPage>) {
    // The highest ids below `before` are one page (of at most the largest limit): the cursor
    // walks upwards only.
    if (page->before && !page->after && page->limit) options.pageRows = *page->limit;
  }
  options.listed = [operation](std::int64_t rows, std::chrono::steady_clock::duration) {
    logger::Debug("API: {} listed a page of {}", operation, rows);
  };
  auto body = StartList(pages(*page), std::move(options));
  if (!body) return storeFailure(operation, body.error());
  if (!body->rest) return restapi::JSONResponse(200, std::move(body->first) + "\n");
  restapi::Response response = restapi::JSONResponse(200, {});
  restapi::ProduceInPieces(response, restapi::NewJSONProducer(), std::move(body->first), std::move(body->rest));
  return response;
}

}  // namespace

std::optional<restapi::Response> ServeTaskPage(const restapi::Request& request, storage::Storage& store,
                                               std::int64_t listPageRows) {
  return servePage<storage::TaskPage>(request, HasTaskFilter, ReadTaskPage, "ListTasks", listPageRows,
                                      [&](const storage::TaskPage& page) { return TaskPages(store, page); });
}

std::optional<restapi::Response> ServeProcessPage(const restapi::Request& request, storage::Storage& store,
                                                  const files::RuntimeFiles& runtimeFiles, std::int64_t listPageRows) {
  return servePage<storage::ProcessPage>(
      request, HasProcessFilter, ReadProcessPage, "ListProcesses", listPageRows,
      [&](const storage::ProcessPage& page) { return ProcessPages(store, runtimeFiles, page); });
}

std::optional<restapi::Response> ServeStreamRange(const restapi::Request& request, storage::Storage& store,
                                                  const files::RuntimeFiles& runtimeFiles,
                                                  const restapi::PathParam& idParam,
                                                  const restapi::PathParam& streamParam) {
  const auto rangeHeader = request.header("Range");
  if (!rangeHeader || !restapi::AcceptsType(request.header("Accept"), "text/plain")) return std::nullopt;
  const std::optional<ByteRange> range = ParseRange(*rangeHeader);
  if (!range) return std::nullopt;
  // Parameters as sent: an escaped one is left to the task and process API.
  if (idParam.escaped || streamParam.escaped) return std::nullopt;
  const std::string_view stream = streamParam.value;
  const std::string_view idText = idParam.value;
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
  if (ec != std::errc() || end != idText.data() + idText.size()) return std::nullopt;
  if (!restapi::IsStreamName(stream)) return std::nullopt;

  auto processes = storage::GetProcessesById(store, id);
  if (!processes) return storeFailure("GetProcessByID", processes.error());
  if (processes->size() != 1) return std::nullopt;  // the API's own 404
  const models::Process& process = processes->front();
  files::TaskFiles files = runtimeFiles.NewRuntimeFiles(process.TaskID);
  files.SetProcessId(process.ID);
  auto answer = ServeRange(*range, StreamFile(files, stream)->GetFilePath());  // a stream name, as checked
  if (!answer) {
    return handlerError(
        404, fmt::format("Stream '{}' of the process with ID={} is not found: {}", stream, process.ID, answer.error()));
  }
  return std::move(*answer);
}

}  // namespace kestrane::handlers
