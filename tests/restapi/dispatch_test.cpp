// The request dispatch as a pure function: every answer that the operation layer gives before
// (or instead of) a handler, and the way handler answers are negotiated and written. The
// handlers here echo what they were bound with, so routing and binding show in the answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "restapi/kestrane_api.h"
#include "restapi/swagger_document.h"
#include "test_util.h"

namespace kestrane::restapi {
namespace {

// Turns an API object into a callable with Serve, passes it in-memory requests and compares
// status, headers and body, with no socket involved. Most tests start from echoAPI, which fills
// some handler fields on top of newAPI; the tests on missing handlers start from the bare newAPI.
// Handlers have to be set before the route table is built, because a later assignment does not
// reach the table. Rows of Case run through check, while answers that need looser or extra checks
// are tested by hand. ServeError is also called directly, without a route.
std::unique_ptr<KestraneAPI> newAPI() {
  auto doc = LoadDocument(SwaggerJSON, FlatSwaggerJSON);
  EXPECT_TRUE(doc.has_value());
  return std::make_unique<KestraneAPI>(std::move(*doc));
}

// R is named by the caller and P is deduced, so one helper serves a task, a list or a string. The
// payload is taken by value and moved into the responder, and the unique_ptr to R converts to
// ResponderPtr on return.
template <typename R, typename P>
ResponderPtr with(P payload) {
  auto r = std::make_unique<R>();
  r->Payload = std::move(payload);
  return r;
}

// Handlers that answer with what they were given.
std::unique_ptr<KestraneAPI> echoAPI() {
  // Init is not called here, so the fields below are still read when the test calls Serve.
  // Operations left out, such as StopTaskByID, keep the default that answers 501.
  auto api = newAPI();
  api->CreateTaskHandler = [](const CreateTaskParams& p) { return with<CreateTaskCreated>(p.Body); };
  api->GetTasksHandler = [](const GetTasksParams&) { return with<GetTasksOK>(std::vector<models::Task>{}); };
  // Only ID is set, so the answer also shows how unset fields are written: cmd, concurrencyRules,
  // description and requestorId come out as null, and the other unset fields are left out.
  api->GetTaskByIDHandler = [](const GetTaskByIDParams& p) {
    models::Task task;
    task.ID = p.ID;
    return with<GetTaskByIDOK>(task);
  };
  api->GetStreamByProcessIDHandler = [](const GetStreamByProcessIDParams& p) {
    // Id 7 selects fixed content with a byte that is not valid UTF-8 and with the characters that
    // error bodies escape, for the negotiation test. Other ids echo both parameters, so
    // /proc/1/std%6Fut gives "1 stdout". The hex escape ends at '<', which is no hex digit.
    std::string content = p.ID == 7 ? std::string("a\xff<b>&") : std::to_string(p.ID) + " " + p.Stream;
    return with<GetStreamByProcessIDOK>(content);
  };
  // A 204 responder has no payload, so it is made directly and not through with.
  api->StopProcessByIDHandler = [](const StopProcessByIDParams&) {
    return std::make_unique<StopProcessByIDNoContent>();
  };
  api->RetryTaskByIDHandler = [](const RetryTaskByIDParams&) { return std::make_unique<RetryTaskByIDNoContent>(); };
  // The payload is the document's text, yet the client must get a JSON object and not that text as
  // a quoted string; the test of GET /swagger checks this.
  api->GetSwaggerSchemaHandler = [](const GetSwaggerSchemaParams&) { return with<GetSwaggerSchemaOK>(SwaggerJSON); };
  return api;
}

// Headers and body default to empty, which stands for a request without Accept, Content-Type or
// content.
Request request(std::string method, std::string target, std::vector<Header> headers = {}, std::string body = {}) {
  return Request{std::move(method), std::move(target), std::move(headers), std::move(body)};
}

// Returns the first header with exactly this spelling, so the tests also pin the case of the names
// in answers. An absent header gives nullopt, which is different from one with an empty value.
std::optional<std::string> header(const Response& r, std::string_view name) {
  for (const Header& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

// Rows that test body validation need this header: a non-empty body without a Content-Type counts
// as application/octet-stream and is answered 415 before its content is looked at.
const Header kJSON{"Content-Type", "application/json"};

struct Case {
  const char* name;
  Request req;
  int status;
  std::optional<std::string> contentType;  // nullopt: no Content-Type header at all
  // Compared byte for byte, including the line end: JSON written for a handler's answer ends in a
  // newline, while error bodies and plain text do not.
  std::string body;
};

// The trace puts the row's name on a failure. EXPECT is used throughout, so one wrong row reports
// its status, type and body together and the rows after it still run.
void check(const HTTPHandler& serve, const Case& c) {
  SCOPED_TRACE(c.name);
  const Response r = serve(c.req);
  EXPECT_EQ(r.status, c.status);
  // Both sides are optionals, so a row with nullopt passes only when the answer has no
  // Content-Type header, as for a 204.
  EXPECT_EQ(header(r, "Content-Type"), c.contentType);
  EXPECT_EQ(r.body, c.body);
}

// The rows also pin which check wins when several could fail. A body of {} sent as text/plain
// gives 415 and not the missing cmd, so the media type is checked before the body is validated.
// For /proc/abc/stdlog the bad id is reported and the bad stream is not.
TEST(Dispatch, AnswersEveryFailureBeforeAHandlerWithItsErrorBody) {
  auto api = echoAPI();
  const HTTPHandler serve = api->Serve();
  const std::string json = "application/json";
  // Validation codes from 600 up travel in the body while the status is 422; lower codes are the
  // status itself. 9223372036854775808 is 2^63, one more than int64 can hold. In /tasks/1%2F2 the
  // escaped slash does not split the segment, so the id is read as "1/2". Empty cmd, description
  // and requestorId count as present, which lets the timeout and status rows get past the required
  // checks. An empty body needs no Content-Type: it fails as a missing body with 602, not as 415.
  const std::vector<Case> cases = {
      {"unknown path", request("GET", "/nothing"), 404, json,
       R"({"code":404,"message":"path /nothing was not found"})"},
      {"unknown path names the escaped path, query cut", request("GET", "/no%20thing?x=1"), 404, json,
       R"({"code":404,"message":"path /no%20thing was not found"})"},
      {"message escapes <, > and &", request("GET", "/<a>&b"), 404, json,
       R"({"code":404,"message":"path /\u003ca\u003e\u0026b was not found"})"},
      {"error answers are JSON whatever the Accept", request("GET", "/nothing", {{"Accept", "text/plain"}}), 404, json,
       R"({"code":404,"message":"path /nothing was not found"})"},
      {"id not an integer", request("GET", "/tasks/abc"), 422, json,
       R"({"code":601,"message":"id in path must be of type int64: \"abc\""})"},
      {"id beyond 64 bits", request("GET", "/tasks/9223372036854775808"), 422, json,
       R"({"code":601,"message":"id in path must be of type int64: \"9223372036854775808\""})"},
      {"id decoded before it is read", request("GET", "/tasks/1%2F2"), 422, json,
       R"({"code":601,"message":"id in path must be of type int64: \"1/2\""})"},
      {"GET takes stop as a stream name", request("GET", "/proc/1/stop"), 422, json,
       R"({"code":606,"message":"stream in path should be one of [stdin stdout stderr]"})"},
      {"stream names are case-sensitive", request("GET", "/proc/1/STDOUT"), 422, json,
       R"({"code":606,"message":"stream in path should be one of [stdin stdout stderr]"})"},
      {"only the first of two parameter failures", request("GET", "/proc/abc/stdlog"), 422, json,
       R"({"code":601,"message":"id in path must be of type int64: \"abc\""})"},
      {"create with Content-Length 0", request("POST", "/tasks", {{"Content-Length", "0"}}), 422, json,
       R"({"code":602,"message":"body in body is required"})"},
      {"create with blanks only", request("POST", "/tasks", {kJSON}, " \r\n\t "), 422, json,
       R"({"code":602,"message":"body in body is required"})"},
      {"create with {}: cmd first", request("POST", "/tasks", {kJSON}, "{}"), 422, json,
       R"({"code":602,"message":"cmd in body is required"})"},
      {"create with a negative timeout",
       request("POST", "/tasks", {kJSON}, R"({"cmd":[],"description":"","requestorId":"","timeout":-1})"), 422, json,
       R"({"code":609,"message":"timeout in body should be greater than or equal to 0"})"},
      {"create with a lower-case status only",
       request("POST", "/tasks", {kJSON}, R"({"cmd":[],"description":"","requestorId":"","status":"NEW"})"), 422, json,
       R"({"code":606,"message":"status in body should be one of [new claimed processing success failure retriable_failure]"})"},
      {"create as text/plain", request("POST", "/tasks", {{"Content-Type", "text/plain"}}, "{}"), 415, json,
       R"({"code":415,"message":"unsupported media type \"text/plain\", only [application/json] are allowed"})"},
      {"create without Content-Type", request("POST", "/tasks", {}, "{}"), 415, json,
       R"({"code":415,"message":"unsupported media type \"application/octet-stream\", only [application/json] are allowed"})"},
      {"invalid Content-Type", request("POST", "/tasks", {{"Content-Type", "garbage"}}, "{}"), 400, json,
       R"({"code":400,"message":"parsing Content-Type header from \"garbage\" failed, because expected slash after first token"})"},
      {"a body on a GET is still checked", request("GET", "/tasks", {{"Content-Type", "text/plain"}}, "x"), 415, json,
       R"({"code":415,"message":"unsupported media type \"text/plain\", only [application/json] are allowed"})"},
      {"Accept allows no JSON", request("GET", "/tasks", {{"Accept", "text/plain"}}), 406, json,
       R"({"code":406,"message":"unsupported media type requested, only [application/json] are available"})"},
      {"JSON refused with quality 0", request("GET", "/tasks", {{"Accept", "application/json;q=0"}}), 406, json,
       R"({"code":406,"message":"unsupported media type requested, only [application/json] are available"})"},
      {"Accept allows neither stream type", request("GET", "/proc/1/stdout", {{"Accept", "image/png"}}), 406, json,
       R"({"code":406,"message":"unsupported media type requested, only [application/json text/plain] are available"})"},
  };
  for (const Case& c : cases) check(serve, c);
}

// /tasks has routes for GET and POST, so other methods get 405 and not 404. HEAD is among them: it
// is not answered by the GET route.
TEST(Dispatch, MethodsWithoutARouteAreRefusedWithAllow) {
  auto api = echoAPI();
  const HTTPHandler serve = api->Serve();
  for (const char* method : {"DELETE", "PUT", "HEAD", "OPTIONS"}) {
    SCOPED_TRACE(method);
    const Response r = serve(request(method, "/tasks"));
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    const std::optional<std::string> allow = header(r, "Allow");
    // The order of the methods is not fixed, so both are accepted. ASSERT leaves the test when the
    // header is missing, which keeps the dereference of allow below valid.
    ASSERT_TRUE(allow == "GET,POST" || allow == "POST,GET") << allow.value_or("(none)");
    // Built from the Allow value just received, so the message has to list the methods in the same
    // order as the header.
    const std::string expected =
        std::string(R"({"code":405,"message":"method )") + method + " is not allowed, but [" + *allow + "] are\"}";
    // A HEAD answer keeps its status and headers but has no body. The method is wrapped in a
    // string_view because comparing two char pointers would compare addresses.
    EXPECT_EQ(r.body, std::string_view(method) == "HEAD" ? "" : expected);
  }
  // Only POST exists for this path. GET /proc/1/stop behaves differently: there the route
  // /proc/{id}/{stream} takes "stop" as a stream name and answers 422.
  const Response stop = serve(request("GET", "/tasks/1/stop"));
  EXPECT_EQ(stop.status, 405);
  EXPECT_EQ(header(stop, "Allow"), "POST");
}

// Each row reaches a handler, and the echoed answer shows which one and with what values. The
// first rows spell /tasks in different ways and must all give the same empty list.
TEST(Dispatch, RoutesCleanedPathsAndDecodedParameters) {
  auto api = echoAPI();
  const HTTPHandler serve = api->Serve();
  const std::string json = "application/json";
  const std::string text = "text/plain";
  // /proc/../tasks/./ loses "proc" to the dot-dot, then the single dot and the end slash, which
  // leaves /tasks. In the create rows an id that was sent comes back and one that was not is left
  // out, and an empty cmd stays [] where an unset one is null. Two Accept lines count as one list,
  // whatever the case of the header name.
  const std::vector<Case> cases = {
      {"trailing slash", request("GET", "/tasks/"), 200, json, "[]\n"},
      {"repeated slashes", request("GET", "//tasks"), 200, json, "[]\n"},
      {"dot segments", request("GET", "/proc/../tasks/./"), 200, json, "[]\n"},
      {"method in lower case", request("get", "/tasks"), 200, json, "[]\n"},
      {"query ignored", request("GET", "/tasks?limit=1"), 200, json, "[]\n"},
      {"negative id", request("GET", "/tasks/-5"), 200, json,
       R"({"cmd":null,"concurrencyRules":null,"description":null,"id":-5,"requestorId":null})"
       "\n"},
      {"id with plus sign", request("GET", "/tasks/+5"), 200, json,
       R"({"cmd":null,"concurrencyRules":null,"description":null,"id":5,"requestorId":null})"
       "\n"},
      {"percent-encoded stream name", request("GET", "/proc/1/std%6Fut"), 200, text, "1 stdout"},
      {"POST /proc/{id}/stop stops", request("POST", "/proc/1/stop"), 204, std::nullopt, ""},
      {"retry answers 204 without Content-Type", request("POST", "/tasks/3/retry"), 204, std::nullopt, ""},
      {"JSON with a charset is accepted",
       request("POST", "/tasks", {{"Content-Type", "application/json; charset=utf-8"}},
               R"({"cmd":["ls"],"description":"d","requestorId":"r","id":9})"),
       201, json,
       R"({"cmd":["ls"],"concurrencyRules":null,"description":"d","id":9,"requestorId":"r"})"
       "\n"},
      {"only the first JSON value of a body is read",
       request("POST", "/tasks", {kJSON}, R"({"cmd":[],"description":"","requestorId":""} trailing)"), 201, json,
       R"({"cmd":[],"concurrencyRules":null,"description":"","requestorId":""})"
       "\n"},
      {"Accept */* gets JSON", request("GET", "/tasks", {{"Accept", "*/*"}}), 200, json, "[]\n"},
      {"Accept over two header lines",
       request("GET", "/tasks", {{"Accept", "text/plain"}, {"accept", "application/json"}}), 200, json, "[]\n"},
      {"weighted Accept", request("GET", "/tasks", {{"Accept", "text/plain, application/json;q=0.5"}}), 200, json,
       "[]\n"},
  };
  for (const Case& c : cases) check(serve, c);

  // A JSON value cut short is a 400 for parsing, whereas a complete value followed by other text
  // is accepted above. Only the start of the message is compared, because the reason after
  // "because" is left open here.
  const Response truncated = serve(request("POST", "/tasks", {kJSON}, R"({"cmd":)"));
  EXPECT_EQ(truncated.status, 400);
  EXPECT_TRUE(truncated.body.starts_with(R"({"code":400,"message":"parsing body body from \"\" failed, because )"))
      << truncated.body;
}

TEST(Dispatch, StreamIsRawTextOrOneJSONStringByNegotiation) {
  auto api = echoAPI();
  const HTTPHandler serve = api->Serve();
  const std::vector<Case> cases = {
      {"no Accept: text", request("GET", "/proc/7/stdout"), 200, "text/plain", "a\xff<b>&"},
      {"*/*: text", request("GET", "/proc/7/stdout", {{"Accept", "*/*"}}), 200, "text/plain", "a\xff<b>&"},
      {"JSON asked: one string, invalid UTF-8 replaced, <>& kept",
       request("GET", "/proc/7/stdout", {{"Accept", "application/json"}}), 200, "application/json",
       "\"a\xEF\xBF\xBD<b>&\"\n"},
      {"JSON preferred by quality", request("GET", "/proc/7/stdout", {{"Accept", "text/plain;q=0.1, application/*"}}),
       200, "application/json", "\"a\xEF\xBF\xBD<b>&\"\n"},
  };
  for (const Case& c : cases) check(serve, c);
}

// These two paths sit outside the operation routes: they answer whatever the method and do no
// Accept negotiation, so asking for text/html still gives the JSON document with 200.
TEST(Dispatch, ServesTheDocumentAndTheDocumentationPageForAnyMethod) {
  auto api = echoAPI();
  const HTTPHandler serve = api->Serve();
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    const Response doc = serve(request(method, "/swagger.json", {{"Accept", "text/html"}}));
    EXPECT_EQ(doc.status, 200);
    EXPECT_EQ(header(doc, "Content-Type"), "application/json");
    // The document is sent byte for byte as embedded, unlike GET /swagger below, which writes it
    // again in compact form.
    EXPECT_EQ(doc.body, SwaggerJSON);
  }
  // Paths are cleaned before they are compared, so a doubled or trailing slash still finds the
  // page.
  for (const char* target : {"/docs", "/docs/", "//docs"}) {
    SCOPED_TRACE(target);
    const Response page = serve(request("PUT", target));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<title>Kestrane</title>"), std::string::npos);
    // The page loads the document from this path, so the two must change together.
    EXPECT_NE(page.body.find("spec-url='/swagger.json'"), std::string::npos);
  }
  // HEAD drops the body here too, although the path takes any method.
  EXPECT_EQ(serve(request("HEAD", "/swagger.json")).body, "");

  // GET /swagger: the written document as compact JSON, not as a quoted string.
  const Response swagger = serve(request("GET", "/swagger"));
  EXPECT_EQ(swagger.status, 200);
  EXPECT_EQ(header(swagger, "Content-Type"), "application/json");
  // Also ensures that the body is not empty, so size() - 1 below is the index of the last byte.
  ASSERT_TRUE(swagger.body.ends_with("}\n"));
  // The first newline has to be the last byte, which rules out line breaks inside the document.
  EXPECT_EQ(swagger.body.find("\n"), swagger.body.size() - 1);
  // A quote, a colon and a space together would mean that keys are written with padding.
  EXPECT_EQ(swagger.body.find("\": "), std::string::npos);
  // ordered_json keeps keys in the order they were read, so the comparison covers the order of the
  // keys as well as the values.
  EXPECT_EQ(nlohmann::ordered_json::parse(swagger.body), nlohmann::ordered_json::parse(SwaggerJSON));
}

// The default answer goes through the same negotiation as a handler's. For JSON it is a quoted
// string with a newline; for the stream, which prefers text when no Accept is sent, it is the bare
// sentence.
TEST(Dispatch, UnregisteredOperationsAnswer501NamingTheOperation) {
  auto api = newAPI();
  const HTTPHandler serve = api->Serve();
  const std::vector<Case> cases = {
      {"list", request("GET", "/tasks"), 501, "application/json",
       "\"operation GetTasks has not yet been implemented\"\n"},
      {"stop", request("POST", "/tasks/1/stop"), 501, "application/json",
       "\"operation StopTaskByID has not yet been implemented\"\n"},
      {"stream as text", request("GET", "/proc/1/stdin"), 501, "text/plain",
       "operation GetStreamByProcessID has not yet been implemented"},
  };
  for (const Case& c : cases) check(serve, c);
}

// Init copies the handlers into the table and Serve does not build it again, so the assignment in
// between has no effect and the default still answers 501.
TEST(Dispatch, HandlersAreTakenWhenTheTableIsBuilt) {
  auto api = newAPI();
  api->Init();
  api->GetTasksHandler = [](const GetTasksParams&) { return with<GetTasksOK>(std::vector<models::Task>{}); };
  EXPECT_EQ(api->Serve()(request("GET", "/tasks")).status, 501);
}

// A fresh API passes because its defaults count as registrations; only a field set to null is
// missing. The fields are cleared here in the opposite order to the one expected in the message,
// which shows that the order of clearing does not matter.
TEST(KestraneAPI, ValidateNamesEveryMissingRegistrationInRecordOrder) {
  auto api = newAPI();
  EXPECT_OK(api->Validate());
  api->GetTasksHandler = nullptr;
  api->TxtProducer = nullptr;
  const Status missing = api->Validate();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "missing registration: TxtProducer, GetTasksHandler");
}

// The lookup takes the path template and not a concrete path. No handler was set, so the value
// found for POST is the default one.
TEST(KestraneAPI, HandlerForLooksUpMethodInAnyCaseAndRootAsEmpty) {
  auto api = newAPI();
  api->Init();
  EXPECT_TRUE(api->HandlerFor("post", "/tasks/{id}/stop").has_value());
  EXPECT_FALSE(api->HandlerFor("GET", "/tasks/{id}/stop").has_value());
  EXPECT_FALSE(api->HandlerFor("GET", "/").has_value());
}

TEST(ServeError, AnswersByTheKindOfError) {
  struct ErrorCase {
    const char* name;
    // nullopt stands for a call with a null error pointer, which must still give a complete 500
    // answer.
    std::optional<APIError> error;
    int status;
    std::string body;
  };
  // The search goes down into the first entry before it looks at the next one, so 603 "a" is
  // chosen ahead of 602 and 400. As 603 is not below 600, the status is 422 and the code stays in
  // the body.
  const APIError nested = APIError::Composite(
      {APIError::Composite({APIError::Coded(603, "a"), APIError::Coded(602, "b")}), APIError::Coded(400, "c")});
  const std::vector<ErrorCase> cases = {
      {"no error", std::nullopt, 500, R"({"code":500,"message":"Unknown error"})"},
      {"empty composite", APIError::Composite({}), 500, R"({"code":500,"message":"Unknown error"})"},
      {"nested composite: first leaf", nested, 422, R"({"code":603,"message":"a"})"},
      {"code below 600 is the status", APIError::Coded(409, "x"), 409, R"({"code":409,"message":"x"})"},
      {"error without code", APIError::Plain("boom"), 500, R"({"code":500,"message":"boom"})"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    // The pointer refers to the error inside the row, which outlives the call.
    ServeError(request("GET", "/"), c.error ? &*c.error : nullptr, r);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
  }
}

}  // namespace
}  // namespace kestrane::restapi
