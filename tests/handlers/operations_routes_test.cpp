// The operations handlers behind their dispatch, against a fresh task store.
#include "handlers/operations_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/service_state.h"
#include "storage/store_fixture.h"

namespace kestrane::handlers {
namespace {

using restapi::Request;
using restapi::Response;

class OperationsRoutesTest : public testing::StoreFixture {
 protected:
  // The answer to `method target` from the operations dispatch with `deps`.
  Response serve(const std::string& method, const std::string& target, OperationsDependencies deps = {}) {
    auto api = BindOperations(std::move(deps));
    EXPECT_TRUE(api.has_value()) << api.error().text();
    auto answer = api->Dispatch(Request{method, target, {}, ""});
    EXPECT_TRUE(answer.has_value()) << method << " " << target << " was not routed";
    return answer.value_or(Response{});
  }
};

TEST_F(OperationsRoutesTest, HealthNamesEachPartAndWhetherClaimingIsPaused) {
  const Error busGone{"dbus: connection closed by user", ErrorKind::kBus};
  struct Case {
    const char* name;
    bool paused;
    std::function<Status()> bus;
    int status;
    nlohmann::json body;
  };
  const Case cases[] = {
      {"store only", false, nullptr, 200,
       {{"status", "ok"}, {"claiming", "running"}, {"checks", {{"store", "ok"}}}}},
      {"paused, bus up", true, [] { return Status{}; }, 200,
       {{"status", "ok"}, {"claiming", "paused"}, {"checks", {{"store", "ok"}, {"bus", "ok"}}}}},
      {"bus gone", false, [&] { return Status(std::unexpected(busGone)); }, 503,
       {{"status", "failing"},
        {"claiming", "running"},
        {"checks", {{"store", "ok"}, {"bus", "dbus: connection closed by user"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(storage::SetClaimingPaused(c.paused));
    const Response r = serve("GET", "/healthz", {c.bus});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(nlohmann::json::parse(r.body), c.body);
  }
}

TEST_F(OperationsRoutesTest, HealthFailsWhenTheStoreCannotWrite) {
  // A read-only store still answers reads: the health check must notice the failed write.
  Exec("CREATE TRIGGER refuse_probe BEFORE UPDATE ON service_state BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  Exec("INSERT INTO service_state (name, value) VALUES ('health_probe', 'ok')");
  Response r = serve("GET", "/healthz");
  EXPECT_EQ(r.status, 503);
  auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["status"], "failing");
  EXPECT_EQ(body["claiming"], "unknown");
  EXPECT_NE(body["checks"]["store"].get<std::string>().find("disk says no"), std::string::npos) << r.body;

  ASSERT_OK(storage::Close());
  r = serve("GET", "/healthz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(nlohmann::json::parse(r.body)["checks"]["store"], "the store is not open");
}

}  // namespace
}  // namespace kestrane::handlers
