// The queue's pause switch in the store: claiming passes claim nothing while it is on, it
// survives a restart of the store, and the health probe writes and reads.
#include "storage/service_state.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "storage/claiming.h"
#include "storage/store_fixture.h"
#include "storage/task_factory.h"
#include "storage/tasks.h"
#include "test_util.h"

namespace kestrane::storage {
namespace {

using kestrane::testing::StoreFixture;
using kestrane::testing::StoreTask;

class ServiceState : public StoreFixture {
 protected:
  std::string statusOf(std::int64_t id) {
    auto task = GetTaskById(id);
    EXPECT_TRUE(task && *task);
    return task && *task ? (*task)->Status : "";
  }
};

TEST_F(ServiceState, PausedClaimingClaimsNothingUntilResumed) {
  const std::int64_t waiting = StoreTask();
  EXPECT_EQ(ClaimingPaused(), Result<bool>(false));
  EXPECT_EQ(SetClaimingPaused(true), Result<bool>(true));
  EXPECT_EQ(SetClaimingPaused(true), Result<bool>(false)) << "a second pause changes nothing";
  EXPECT_EQ(ClaimingPaused(), Result<bool>(true));

  auto claimed = ClaimTasks(config::Defaults().Concurrency);
  ASSERT_OK(claimed);
  EXPECT_TRUE(claimed->empty());
  EXPECT_EQ(statusOf(waiting), "new");

  EXPECT_EQ(SetClaimingPaused(false), Result<bool>(true));
  EXPECT_EQ(SetClaimingPaused(false), Result<bool>(false));
  claimed = ClaimTasks(config::Defaults().Concurrency);
  ASSERT_OK(claimed);
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ(statusOf(waiting), "claimed");
}

TEST_F(ServiceState, PauseSurvivesAReopenOfTheStore) {
  ASSERT_OK(SetClaimingPaused(true));
  ASSERT_OK(storage::Close());
  s.reset();
  ASSERT_TRUE(storage::Init(dataDir_.str()));
  EXPECT_EQ(ClaimingPaused(), Result<bool>(true));
  EXPECT_EQ(QueryInt("SELECT count(*) FROM service_state WHERE name = 'claiming'"), 1);
}

TEST_F(ServiceState, ProbeWritesItsRowAndReadsThePauseSwitch) {
  EXPECT_EQ(ProbeStore(), Result<bool>(false));
  EXPECT_EQ(QueryInt("SELECT count(*) FROM service_state WHERE name = 'health_probe'"), 1);
  ASSERT_OK(SetClaimingPaused(true));
  EXPECT_EQ(ProbeStore(), Result<bool>(true));
  EXPECT_EQ(QueryInt("SELECT count(*) FROM service_state WHERE name = 'health_probe'"), 1);
  ASSERT_OK(storage::Close());
  EXPECT_FALSE(ProbeStore().has_value());
  EXPECT_FALSE(SetClaimingPaused(false).has_value());
}

}  // namespace
}  // namespace kestrane::storage
