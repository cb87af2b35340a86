/*
 * Checks the process record's JSON writing, reading, validation and binary form. Unlike the error
 * body, a process leaves absent members out instead of writing null, and validation requires none
 * of them. Most expected texts come from one finished record with fixed times, so writing, reading
 * back and comparing can cover the whole value.
 */
#include "models/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "models/sample_times.h"
#include "test_util.h"

namespace kestrane::models {
namespace {

using std::chrono::milliseconds;

Process finished() {
  Process p;
  // The offset of 3600 seconds changes how the instant is shown, not the instant: 11:21:07Z plus
  // 2.512 seconds is written as 12:21:09.512+01:00.
  p.Completed = at(kSample + 2, 3600, milliseconds(512));
  p.ExitCode = -9;
  p.ID = 17;
  p.Pid = 31337;
  p.Started = at(kSample, 3600, milliseconds(204));
  p.Status = "stopped";
  p.TaskID = 42;
  return p;
}

TEST(ProcessWriteJSON, LeavesOutWhatIsAbsent) {
  struct Case {
    const char* name;
    Process process;
    std::string json;
  };
  // The following cases start as copies of this record, so they differ from it just in the fields
  // set after the copy.
  Process fresh;
  fresh.ID = 3;
  fresh.Status = "new";
  fresh.TaskID = 2;
  Process failedToStart = fresh;
  failedToStart.Status = "failure";
  failedToStart.Completed = at(kSample, 0);
  Process exitedZero = fresh;
  // Zero is a real exit code and must be written; a writer that tested for a non-zero value would
  // drop it.
  exitedZero.ExitCode = 0;
  exitedZero.Pid = 0;
  const Case cases[] = {
      {"finished", finished(),
       R"({"completed":"2021-03-10T12:21:09.512+01:00","exitCode":-9,"id":17,"pid":31337,)"
       R"("started":"2021-03-10T12:21:07.204+01:00","status":"stopped","taskId":42})"},
      {"never started", fresh, R"({"id":3,"status":"new","taskId":2})"},
      {"failed to start", failedToStart,
       R"({"completed":"2021-03-10T11:21:07.000Z","id":3,"status":"failure","taskId":2})"},
      {"zero exit code and pid are written", exitedZero, R"({"exitCode":0,"id":3,"pid":0,"status":"new","taskId":2})"},
      {"nothing set", Process{}, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJSON(c.process), c.json) << c.name;
}

TEST(ProcessWriteJSON, WritesNoProcessesAsEmptyArray) {
  EXPECT_EQ(WriteJSON(std::vector<Process>{}), "[]");
  Process one;
  one.ID = 1;
  EXPECT_EQ(WriteJSON(std::vector<Process>{one, one}), R"([{"id":1},{"id":1}])");
}

TEST(ReadProcess, ReadsBackWhatWriteJSONWritesAndRefusesWrongTypes) {
  auto read = ReadProcess(WriteJSON(finished()));
  ASSERT_OK(read);
  EXPECT_EQ(*read, finished());

  // Null reads the same as a member that is not there, so the result equals an empty record.
  auto nulls = ReadProcess(R"({"completed":null,"exitCode":null,"pid":null,"started":null,"status":null})");
  ASSERT_OK(nulls);
  EXPECT_EQ(*nulls, Process{});

  EXPECT_FALSE(ReadProcess(R"({"exitCode":"0"})").has_value());
  EXPECT_FALSE(ReadProcess(R"({"pid":1.5})").has_value());
  // This is the largest unsigned 64-bit number; it must be refused and not wrap round to -1.
  EXPECT_FALSE(ReadProcess(R"({"taskId":18446744073709551615})").has_value());
  EXPECT_FALSE(ReadProcess(R"({"started":"now"})").has_value());
}

TEST(ProcessValidate, ChecksTimesAndStatusInOrder) {
  const std::string statusList = "status in body should be one of [new started success failure timeout stopped]";
  EXPECT_FALSE(Validate(finished()).has_value());
  EXPECT_FALSE(Validate(Process{}).has_value());
  // Takes the statuses from the shared table, so one added there is covered here as well.
  for (std::string_view status : kProcessStatuses) {
    Process p;
    p.Status = std::string(status);
    EXPECT_FALSE(Validate(p).has_value()) << status;
  }

  Process bad;
  // An offset of 100 hours cannot be written as a valid zone. Adding 4 days and 4 hours to
  // 11:21:07 on March 10 gives the 15:21:07 on March 14 seen in the message; subtracting them
  // gives 07:21:07 on March 6.
  bad.Completed = at(kSample, 100 * 3600);
  bad.Started = at(kSample, -100 * 3600);
  bad.Status = "STARTED";
  auto failures = Validate(bad);
  ASSERT_TRUE(failures.has_value());
  EXPECT_EQ(failures->code, 422);
  // The failures come in the order completed, started, status, and one failure does not stop the
  // later checks.
  ASSERT_EQ(failures->errors.size(), 3u);
  EXPECT_EQ(failures->errors[0],
            (ValidationError{"completed", "body", 601,
                             R"(completed in body must be of type date-time: "2021-03-14T15:21:07.000+100:00")"}));
  EXPECT_EQ(failures->errors[1],
            (ValidationError{"started", "body", 601,
                             R"(started in body must be of type date-time: "2021-03-06T07:21:07.000-100:00")"}));
  EXPECT_EQ(failures->errors[2], (ValidationError{"status", "body", 606, statusList}));

  // This word is a valid task status, but the process list does not contain it.
  Process taskStatus;
  taskStatus.Status = "processing";
  auto notAProcessStatus = Validate(taskStatus);
  ASSERT_TRUE(notAProcessStatus.has_value());
  EXPECT_EQ(notAProcessStatus->errors.front().message, statusList);
}

TEST(ProcessBinary, MarshalsAndUnmarshalsWholeRecords) {
  // A record written in binary form reads back whole through the API's JSON reader.
  const Process p = finished();
  Process readBack;
  ASSERT_OK(UnmarshalBinary(readBack, MarshalBinary(&p)));
  EXPECT_EQ(readBack, p);
  EXPECT_EQ(MarshalBinary(static_cast<const Process*>(nullptr)), "");

  Process target = finished();
  // The body names only the id, so the other fields of the finished record must be gone
  // afterwards: reading replaces, it does not merge.
  ASSERT_OK(UnmarshalBinary(target, R"({"id":5})"));
  Process expected;
  expected.ID = 5;
  EXPECT_EQ(target, expected);

  target = finished();
  // The id in this body is readable and comes first, yet the target must not pick it up once pid
  // fails.
  EXPECT_FALSE(UnmarshalBinary(target, R"({"id":5,"pid":"x"})").has_value());
  EXPECT_EQ(target, finished());
}

}  // namespace
}  // namespace kestrane::models
