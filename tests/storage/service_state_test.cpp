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
  // A task that cannot be read fails the test and gives an empty status, so the caller's
  // comparison fails too instead of the test crashing.
  std::string statusOf(std::int64_t id) {
    auto task = GetTaskById(store(), id);
    EXPECT_TRUE(task && *task);
    return task && *task ? (*task)->Status : "";
  }
};

TEST_F(ServiceState, PausedClaimingClaimsNothingUntilResumed) {
  const std::int64_t waiting = StoreTask(store());
  EXPECT_EQ(ClaimingPaused(store()), Result<bool>(false));
  EXPECT_EQ(SetClaimingPaused(store(), true), Result<bool>(true));
  // The returned value tells whether the switch moved, not where it stands; ClaimingPaused answers
  // that.
  EXPECT_EQ(SetClaimingPaused(store(), true), Result<bool>(false)) << "a second pause changes nothing";
  EXPECT_EQ(ClaimingPaused(store()), Result<bool>(true));

  auto claimed = ClaimTasks(store(), config::Defaults().Concurrency);
  ASSERT_OK(claimed);
  // A paused pass succeeds with an empty list rather than an error, and the task stays "new" for
  // the pass after the resume.
  EXPECT_TRUE(claimed->empty());
  EXPECT_EQ(statusOf(waiting), "new");

  EXPECT_EQ(SetClaimingPaused(store(), false), Result<bool>(true));
  EXPECT_EQ(SetClaimingPaused(store(), false), Result<bool>(false));
  claimed = ClaimTasks(store(), config::Defaults().Concurrency);
  ASSERT_OK(claimed);
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ(statusOf(waiting), "claimed");
}

TEST_F(ServiceState, PauseSurvivesAReopenOfTheStore) {
  ASSERT_OK(SetClaimingPaused(store(), true));
  ASSERT_OK(store().Close());
  auto reopened = storage::Init(dataDir_.str());
  ASSERT_TRUE(reopened);
  // From here on store() and the fixture's teardown work on the reopened store.
  store_ = std::move(*reopened);
  EXPECT_EQ(ClaimingPaused(store()), Result<bool>(true));
  EXPECT_EQ(QueryInt("SELECT count(*) FROM service_state WHERE name = 'claiming'"), 1);
}

TEST_F(ServiceState, ProbeWritesItsRowAndReadsThePauseSwitch) {
  // The value is the state of the pause switch, so false means a working store that is not paused.
  EXPECT_EQ(ProbeStore(store()), Result<bool>(false));
  EXPECT_EQ(QueryInt("SELECT count(*) FROM service_state WHERE name = 'health_probe'"), 1);
  ASSERT_OK(SetClaimingPaused(store(), true));
  EXPECT_EQ(ProbeStore(store()), Result<bool>(true));
  // The second probe wrote to the same row instead of adding one.
  EXPECT_EQ(QueryInt("SELECT count(*) FROM service_state WHERE name = 'health_probe'"), 1);
  ASSERT_OK(store().Close());
  // has_value tells a failure from a plain false: on a closed store both calls return an error.
  EXPECT_FALSE(ProbeStore(store()).has_value());
  EXPECT_FALSE(SetClaimingPaused(store(), false).has_value());
}

}  // namespace
}  // namespace kestrane::storage
