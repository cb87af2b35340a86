// The route table against the API document it files operations for, and the routes requests
// take through it.
#include "restapi/route_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "restapi/kestrane_api.h"
#include "restapi/swagger_document.h"

namespace kestrane::restapi {
namespace {

// Compares the fixed route table with the API document in both directions, then follows single
// requests through it. MatchRoute maps a request to a table row or to null, and AnsweredAtOnce
// gives a yes or no for the request, with no for one that has no row. These lookups use only the
// method and target, so the requests here have no headers or body.
Request request(std::string method, std::string target) {
  return Request{std::move(method), std::move(target), {}, {}};
}

TEST(RouteTable, AgreesWithTheAPIDocumentAndFilesEveryOperation) {
  auto doc = LoadDocument(SwaggerJSON, FlatSwaggerJSON);
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  // Copied first, because the next line moves the document into the API.
  const std::vector<RouteInfo> documented = doc->routes;
  KestraneAPI api(std::move(*doc));
  // Builds the table that HandlerFor reads. No handler is set, so the check below shows that each
  // documented operation is filed even with its default.
  api.Init();
  for (const RouteInfo& info : documented) {
    const bool tabled = std::ranges::any_of(RouteTable(), [&](const TableRoute& route) {
      return route.method == info.method && route.pathTemplate == info.path && route.operationId == info.operationId;
    });
    EXPECT_TRUE(tabled) << info.method << " " << info.path << " " << info.operationId;
    EXPECT_TRUE(api.HandlerFor(info.method, info.path).has_value()) << info.method << " " << info.path;
  }
  for (const TableRoute& route : RouteTable()) {
    // Rows without an operation id name no operation of the document, so they have nothing to be
    // compared with.
    if (route.operationId.empty()) continue;
    const bool documentedToo = std::ranges::any_of(documented, [&](const RouteInfo& info) {
      return route.method == info.method && route.pathTemplate == info.path && route.operationId == info.operationId;
    });
    EXPECT_TRUE(documentedToo) << route.method << " " << route.pathTemplate;
  }
}

TEST(MatchRoute, GivesTheTemplateOfTheCleanedPathWithoutItsQuery) {
  struct Case {
    const char* method;
    const char* target;
    const char* pathTemplate;  // nullptr: no route of the table
  };
  // //tasks/./1/?wait=5 loses its query, then cleans to /tasks/1 and so gives /tasks/{id}.
  // /proc/7/stop depends on the method: POST has the literal route, while GET falls to {stream}.
  const Case cases[] = {
      {"GET", "/tasks/1", "/tasks/{id}"},
      {"GET", "//tasks/./1/?wait=5", "/tasks/{id}"},
      {"get", "/tasks/1", "/tasks/{id}"},  // methods are routed in upper case, as the dispatch does
      {"GET", "/tasks/1/proc", "/tasks/{id}/proc"},
      {"GET", "/proc/7/stop", "/proc/{id}/{stream}"},
      {"POST", "/proc/7/stop", "/proc/{id}/stop"},
      {"GET", "/tasks?status=failed", "/tasks"},
      {"GET", "/docs?x=1", "/docs"},
      {"GET", "/swagger.json", "/swagger.json"},
      {"GET", "/tasks/1/events", nullptr},  // the operations document's route
      {"HEAD", "/tasks/1", nullptr},
      {"DELETE", "/tasks", nullptr},
      {"GET", "/tasks/1/proc/2", nullptr},
  };
  for (const Case& c : cases) {
    const TableRoute* route = MatchRoute(request(c.method, c.target));
    if (c.pathTemplate == nullptr) {
      // The message is evaluated only when the check fails, and then route is not null, so reading
      // its template there is valid.
      EXPECT_EQ(route, nullptr) << c.method << " " << c.target << " took " << route->pathTemplate;
    } else {
      // ASSERT leaves the test on null, before the next line reads through the pointer.
      ASSERT_NE(route, nullptr) << c.method << " " << c.target;
      EXPECT_EQ(route->pathTemplate, c.pathTemplate) << c.method << " " << c.target;
    }
  }
}

// The loop checks the rule on the table itself, so a new row with a method other than GET that is
// marked as answered at once fails here without a case of its own.
TEST(AnsweredAtOnce, OnlyBoundedReadsNeverAWriteAListOrAStream) {
  for (const TableRoute& route : RouteTable()) {
    if (route.method != "GET") {
      EXPECT_FALSE(route.answeredAtOnce) << route.method << " " << route.pathTemplate;
    }
  }
  EXPECT_TRUE(AnsweredAtOnce(request("GET", "/tasks/1")));
  EXPECT_TRUE(AnsweredAtOnce(request("GET", "/proc/7")));
  EXPECT_TRUE(AnsweredAtOnce(request("GET", "/docs")));
  EXPECT_FALSE(AnsweredAtOnce(request("GET", "/tasks")));
  EXPECT_FALSE(AnsweredAtOnce(request("GET", "/proc/7/stdout")));
  EXPECT_FALSE(AnsweredAtOnce(request("POST", "/tasks/1/stop")));
  // No row of this table matches here or on the next line, and no match has to count as not
  // answered at once.
  EXPECT_FALSE(AnsweredAtOnce(request("GET", "/tasks/1/events")));
  EXPECT_FALSE(AnsweredAtOnce(request("GET", "/no/such/route")));
}

}  // namespace
}  // namespace kestrane::restapi
