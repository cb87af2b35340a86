// The documentation page with the viewer carried in the binary: /docs and the viewer's script are
// answered for any method, every other path is left to the rest of the dispatch, and the page
// loads nothing from another host.
#include "restapi/bundled_docs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrane::restapi {
namespace {

Request request(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

std::optional<std::string> contentType(const Response& r) {
  for (const Header& h : r.headers) {
    if (h.name == "Content-Type") return h.value;
  }
  return std::nullopt;
}

TEST(BundledDocs, ServesThePageAtTheDocsPathForAnyMethod) {
  for (const char* target : {"/docs", "/docs/", "//docs", "/docs?api=extensions", "/d%6Fcs"}) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      const std::optional<Response> page = ServeBundledDocs(request(method, target));
      ASSERT_TRUE(page.has_value());
      EXPECT_EQ(page->status, 200);
      EXPECT_EQ(contentType(*page), "text/html; charset=utf-8");
      EXPECT_EQ(page->body, BundledDocsPage());
    }
  }
}

TEST(BundledDocs, PageLoadsTheCarriedViewerAndBothDocumentsFromItsOwnHost) {
  const std::string_view page = BundledDocsPage();
  EXPECT_NE(page.find("<script src=\"/docs/redoc.standalone.js\"></script>"), std::string_view::npos);
  EXPECT_NE(page.find("\"/swagger.json\""), std::string_view::npos);
  EXPECT_NE(page.find("\"/extensions.json\""), std::string_view::npos);
  EXPECT_NE(page.find("<title>Kestrane</title>"), std::string_view::npos);
  // No absolute URL, so no request leaves the service's host.
  EXPECT_EQ(page.find("//"), std::string_view::npos) << page;
}

TEST(BundledDocs, ServesTheViewerScriptAndNoBodyForHead) {
  const std::optional<Response> script = ServeBundledDocs(request("GET", "/docs/redoc.standalone.js"));
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(contentType(*script), "text/javascript; charset=utf-8");
  EXPECT_EQ(script->body, DocsViewerJS);

  for (const char* target : {"/docs", "/docs/redoc.standalone.js"}) {
    const std::optional<Response> head = ServeBundledDocs(request("HEAD", target));
    ASSERT_TRUE(head.has_value()) << target;
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "") << target;
  }
}

TEST(BundledDocs, LeavesEveryOtherPathToTheRestOfTheDispatch) {
  for (const char* target : {"/swagger.json", "/extensions.json", "/docs/other.js", "/docsx", "/tasks", "/"}) {
    EXPECT_FALSE(ServeBundledDocs(request("GET", target)).has_value()) << target;
  }
}

}  // namespace
}  // namespace kestrane::restapi
