// The dispatch of the operations document: its own paths are answered (the document, the
// routes, 405 and 406 for them) and every other path is left to the task and process API.
#include "restapi/extension_api.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "restapi/extension_document.h"

namespace kestrane::restapi {
namespace {

// A document of two routes, one with a path parameter.
constexpr std::string_view kDocument = R"({
  "swagger": "2.0",
  "info": {"title": "test", "version": "1"},
  "paths": {
    "/healthz": {"get": {"operationId": "getHealth", "produces": ["application/json"],
                         "responses": {"200": {"description": "ok"}}}},
    "/tasks/{id}/events": {"get": {"operationId": "getEvents", "produces": ["application/json"],
                                   "parameters": [{"name": "id", "in": "path", "required": true, "type": "integer"}],
                                   "responses": {"200": {"description": "ok"}}}}
  }
})";

// Files one echo handler under both operation ids of the document. Its body names the matched
// template and the bound id, so a row's expected text shows both the routing and the decoding.
ExtensionAPI echoAPI() {
  auto api = ExtensionAPI::Load(kDocument);
  EXPECT_TRUE(api.has_value());
  auto echo = [](const ExtensionCall& call) {
    // /healthz has no parameter called id, and the rows expect an empty value for it: "/healthz
    // id=".
    return JSONResponse(200, std::string(call.pathTemplate) + " id=" + std::string(call.param("id")));
  };
  api->Handle("getHealth", echo);
  api->Handle("getEvents", echo);
  // *api is an lvalue, so the move is needed to take the object out of the result without copying
  // it.
  return std::move(*api);
}

// Compares names exactly and returns the first match; nullopt means that the header is absent.
std::optional<std::string> header(const Response& r, std::string_view name) {
  for (const Header& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

// Dispatch has three outcomes: a handler's answer, an error answer for a path the document owns,
// or nullopt, which tells the caller to try the other API. A wrong method or Accept on an owned
// path must not fall through as nullopt.
TEST(ExtensionAPITest, AnswersItsOwnPathsAndLeavesTheRest) {
  const ExtensionAPI api = echoAPI();
  struct Case {
    const char* name;
    Request request;
    std::optional<int> status;  // nullopt: left to the task and process API
    std::string body;
    // nullopt requires that the answer has no Allow header; only the 405 rows carry one.
    std::optional<std::string> allow;
  };
  // In /tasks/4%32/events the escape %32 is the digit 2, so the handler sees 42. /tasks/42 and
  // /tasks/1/events/2 share a beginning with the route but differ in their number of segments, so
  // they are left to the other API.
  const Case cases[] = {
      {"route", {"GET", "/healthz", {}, ""}, 200, "/healthz id=", std::nullopt},
      {"route with a parameter, decoded",
       {"GET", "/tasks/4%32/events?x=1", {}, ""},
       200,
       "/tasks/{id}/events id=42",
       std::nullopt},
      {"path cleaned first", {"GET", "//healthz/", {}, ""}, 200, "/healthz id=", std::nullopt},
      {"another method on a route",
       {"POST", "/healthz", {}, ""},
       405,
       R"({"code":405,"message":"method POST is not allowed, but [GET] are"})",
       "GET"},
      {"an answer type the route does not give",
       {"GET", "/healthz", {{"Accept", "text/html"}}, ""},
       406,
       R"({"code":406,"message":"unsupported media type requested, only [application/json] are available"})",
       std::nullopt},
      {"HEAD has no route of its own", {"HEAD", "/healthz", {}, ""}, 405, "", "GET"},
      {"the task and process API's path", {"GET", "/tasks/42", {}, ""}, std::nullopt, "", std::nullopt},
      {"a path of no document", {"GET", "/nowhere", {}, ""}, std::nullopt, "", std::nullopt},
      {"a longer path than the route", {"GET", "/tasks/1/events/2", {}, ""}, std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Response> r = api.Dispatch(c.request);
    // ASSERT stops the test on a mismatch. After it, an answer and an expected status are either
    // both there or both missing, so the dereferences below are valid.
    ASSERT_EQ(r.has_value(), c.status.has_value());
    if (!r) continue;
    EXPECT_EQ(r->status, *c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(header(*r, "Allow"), c.allow);
  }
}

// No handler is registered here, so serving the document does not depend on Handle or Validate
// having been called.
TEST(ExtensionAPITest, ServesTheDocumentAsWritten) {
  auto api = ExtensionAPI::Load(ExtensionsJSON);
  ASSERT_TRUE(api.has_value()) << api.error().text();
  const std::optional<Response> got = api->Dispatch({"GET", "/extensions.json", {}, ""});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(header(*got, "Content-Type"), "application/json");
  EXPECT_EQ(got->body, ExtensionsJSON);
  // HEAD is accepted on the document's own path with 200 and no body, whereas on a route it gives
  // 405.
  const std::optional<Response> head = api->Dispatch({"HEAD", "/extensions.json", {}, ""});
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  // Unlike /swagger.json, which answers any method, this path refuses POST.
  const std::optional<Response> post = api->Dispatch({"POST", "/extensions.json", {}, ""});
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->status, 405);
}

// Loading succeeds without handlers; it is Validate that reports the gaps, and it can be called
// again after each Handle.
TEST(ExtensionAPITest, ValidateNamesEveryOperationWithoutAHandler) {
  auto api = ExtensionAPI::Load(kDocument);
  ASSERT_TRUE(api.has_value());
  auto missing = api->Validate();
  ASSERT_FALSE(missing.has_value());
  // The names follow the order of the paths in the document, not the alphabetical order of the
  // ids.
  EXPECT_EQ(missing.error().text(), "missing handler: getHealth, getEvents");
  api->Handle("getEvents", [](const ExtensionCall&) { return JSONResponse(200, ""); });
  missing = api->Validate();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "missing handler: getHealth");
  api->Handle("getHealth", [](const ExtensionCall&) { return JSONResponse(200, ""); });
  EXPECT_TRUE(api->Validate().has_value());
}

// The first text is not complete JSON. The second parses but has no paths, so being valid JSON is
// not enough.
TEST(ExtensionAPITest, LoadRefusesATextThatIsNoDocument) {
  EXPECT_FALSE(ExtensionAPI::Load("{").has_value());
  EXPECT_FALSE(ExtensionAPI::Load(R"({"swagger": "2.0"})").has_value());
}

}  // namespace
}  // namespace kestrane::restapi
