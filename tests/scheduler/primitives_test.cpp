// Unit names, capability tests, time spans, the one-slot wake-up and the bounded queue.
#include "scheduler/primitives.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrane::scheduler {
namespace {

using namespace std::chrono_literals;

TEST(UnitName, RoundTripsAndRejectsOtherUnits) {
  EXPECT_EQ(getUnitName(40), "run-orvex-task-40.service");
  struct Case {
    std::string name;
    std::optional<std::int64_t> id;
    std::string error;
  };
  // The sign belongs to the number, hence the double dash for -3. A plus is accepted too, although
  // the name built for 5 has none. Text with no leading digits, digits followed by other text, and
  // a value beyond 64 bits each have their own message; a wrong prefix or suffix is reported as a
  // foreign unit instead.
  const Case cases[] = {
      {"run-orvex-task-17.service", 17, ""},
      {"run-orvex-task--3.service", -3, ""},
      {"run-orvex-task-+5.service", 5, ""},
      {"run-orvex-task-x.service", std::nullopt, "Cannot parse unit 'run-orvex-task-x.service': expected integer"},
      {"run-orvex-task-1x.service", std::nullopt,
       "Cannot parse unit 'run-orvex-task-1x.service': input does not match format"},
      {"run-orvex-task-99999999999999999999.service", std::nullopt,
       "Cannot parse unit 'run-orvex-task-99999999999999999999.service': value out of range"},
      {"other.service", std::nullopt, "Not a kestrane unit 'other.service'"},
      {"run-orvex-task-17.scope", std::nullopt, "Not a kestrane unit 'run-orvex-task-17.scope'"},
      {"run-orvex-task-.service", std::nullopt, "Cannot parse unit 'run-orvex-task-.service': expected integer"},
  };
  for (const Case& c : cases) {
    auto id = getProcessIdFromUnitName(c.name);
    if (c.id) {
      // The streamed error is evaluated only if the assertion fails, so it is not read while id
      // holds a value.
      ASSERT_TRUE(id.has_value()) << c.name << ": " << id.error().message;
      EXPECT_EQ(*id, *c.id) << c.name;
    } else {
      ASSERT_FALSE(id.has_value()) << c.name;
      EXPECT_EQ(id.error().message, c.error);
    }
  }
}

TEST(Capabilities, FollowTheVersionsThatAcceptEachForm) {
  struct Case {
    int version;
    bool envFile, timeouts, streams;
  };
  // Pairs of neighbouring versions pin each threshold: 227/228 for the environment file, 236/237
  // for timeouts and 239/240 for streams.
  const Case cases[] = {{0, false, false, false},  {227, false, false, false}, {228, true, false, false},
                        {235, true, false, false}, {236, true, false, false},  {237, true, true, false},
                        {239, true, true, false},  {240, true, true, true},    {252, true, true, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(systemdSupportsEnvironmentFile(c.version), c.envFile) << c.version;
    EXPECT_EQ(systemdSupportsTimeouts(c.version), c.timeouts) << c.version;
    EXPECT_EQ(systemdSupportsStreams(c.version), c.streams) << c.version;
  }
}

TEST(TimeSpan, SystemdAndLimitexecForms) {
  struct Case {
    common::Duration d;
    std::string systemd, limitexec;
  };
  // Zero means no limit, so tiny and negative spans are raised to the smallest positive one, 1ms
  // or 0.1, instead of turning into "infinity". The systemd form keeps zero units below the
  // largest, as in "1h0m1s". Limitexec gets one decimal, with exact halves going to the even
  // digit: 250ms gives 0.2 and 1250ms gives 1.2.
  const Case cases[] = {
      {0s, "infinity", ""},
      {500us, "1ms", "0.1"},
      {-5s, "1ms", "0.1"},
      {1500us, "1.5ms", "0.1"},
      {1234567ns, "1.234567ms", "0.1"},
      {250ms, "250ms", "0.2"},
      {1s, "1s", "1.0"},
      {1250ms, "1.25s", "1.2"},
      {1500ms, "1.5s", "1.5"},
      {15s, "15s", "15.0"},
      {30s, "30s", "30.0"},
      {90s, "1m30s", "90.0"},
      {20min, "20m0s", "1200.0"},
      {1h, "1h0m0s", "3600.0"},
      {1h + 1s, "1h0m1s", "3601.0"},
      {24h, "24h0m0s", "86400.0"},
      {1s + 1ns, "1.000000001s", "1.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toSystemdTimeSpan(c.d), c.systemd) << c.d.count();
    EXPECT_EQ(toLimitexecTimeSpan(c.d), c.limitexec) << c.d.count();
  }
}

// Put returns true when it fills the slot and false when a wake-up is already pending, so ten puts
// are consumed by a single Take.
TEST(WakeUp, PutsCoalesceIntoOnePendingRunAndNeverBlock) {
  WakeUp wakeUp;
  EXPECT_TRUE(wakeUp.Put());
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(wakeUp.Put());
  std::stop_source source;
  EXPECT_TRUE(wakeUp.Take(source.get_token()));
  // Nothing is pending any more: a Take now waits until stopped.
  std::jthread stopper([&] { source.request_stop(); });
  // False reports the stop, whether it was requested before or during the wait.
  EXPECT_FALSE(wakeUp.Take(source.get_token()));
  // The stopped Take left the slot empty, so this put fills it again.
  EXPECT_TRUE(wakeUp.Put());
}

// A refused push leaves the queue unchanged: 256 is turned away, popping 0 frees one place, and
// the retry lands at the end, so 1 to 256 come out in order.
TEST(BoundedQueue, RefusesPutsBeyondCapacityInOrder) {
  BoundedQueue<int> queue(256);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(queue.TryPush(i));
  EXPECT_FALSE(queue.TryPush(256));
  EXPECT_EQ(queue.TryPop(), 0);
  EXPECT_TRUE(queue.TryPush(256));
  std::stop_source source;
  // Every item is already queued, so no Pop has to wait for a producer.
  for (int i = 1; i <= 256; ++i) ASSERT_EQ(queue.Pop(source.get_token()), i);
  EXPECT_EQ(queue.TryPop(), std::nullopt);
}

// Unrelated processes can share a lock, as 5 and 133 do, being 128 apart. A negative id must also
// land in range: the plain remainder of -1 is -1 in C++, yet slot 127 is expected.
TEST(ProcessLocks, SameLockForIdsEqualModulo128) {
  ProcessLocks locks;
  EXPECT_EQ(&locks.For(5), &locks.For(133));
  EXPECT_NE(&locks.For(5), &locks.For(6));
  EXPECT_EQ(&locks.For(-1), &locks.For(127));
}

}  // namespace
}  // namespace kestrane::scheduler
