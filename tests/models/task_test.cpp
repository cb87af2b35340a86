/*
 * Checks the task record along the path an API body takes: JSON is read into a task, the task is
 * validated, and it is written back as JSON or in binary form. Reading and validating are separate
 * steps: the reader refuses wrong types and unreadable values, while missing members, bad statuses
 * and negative timeouts pass it and are reported by validation. Two helper tasks feed the tables,
 * one with its members filled in and one that holds just what validation requires. Many cases turn
 * on the difference between an absent and an empty value.
 */
#include "models/task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "models/sample_times.h"
#include "test_util.h"

namespace kestrane::models {
namespace {

using std::chrono::milliseconds;

// Sets the members to values that are hard to carry: quotes inside a command, unsorted env names,
// binary stdin, and two times with different offsets. The round-trip tests compare against a fresh
// call of this function.
Task fullTask() {
  Task t;
  t.Cmd = std::vector<std::string>{"/bin/sh", "-c", "echo \"hi\""};
  t.ConcurrencyRules = std::vector<std::string>{"mail", "domain:example.com"};
  t.Created = at(kSample, 3600);
  t.Description = "Say hi";
  // Names sort by byte value, so B (0x42) comes before _ (0x5f), a (0x61) and b.
  t.Env = std::map<std::string, std::string>{{"b", "2"}, {"B", "1"}, {"_", "3"}, {"a", "4"}};
  t.ID = 42;
  t.RequestorID = "trace-1";
  t.Status = "new";
  // The length is given because the bytes include a NUL, which would otherwise cut the text to
  // three bytes. As base64 the five bytes are aGkKAP8=.
  t.Stdin = std::string("hi\n\0\xff", 5);
  t.Timeout = 600;
  t.Updated = at(kSample + 2, 0, milliseconds(512));
  return t;
}

// The least that validation accepts: description and requestorId must be present but may be empty.
// The command is not empty here, though an empty list would pass too.
Task validTask() {
  Task t;
  t.Cmd = std::vector<std::string>{"true"};
  t.Description = "";
  t.RequestorID = "";
  return t;
}

// ---- Writing ----

TEST(TaskWriteJSON, FollowsTheMemberRules) {
  struct Case {
    const char* name;
    Task task;
    std::string json;
  };
  // Changes a fresh valid task for one case, so cases cannot affect each other.
  auto with = [](auto change) {
    Task t = validTask();
    change(t);
    return t;
  };
  // Absence is shown in two ways. The members cmd, concurrencyRules, description and requestorId
  // are written as null, and the others are left out. An empty env is left out as well, while an
  // empty stdin and a timeout of 0 are values and are written.
  const Case cases[] = {
      {"every member, alphabetical, env in byte order", fullTask(),
       R"({"cmd":["/bin/sh","-c","echo \"hi\""],"concurrencyRules":["mail","domain:example.com"],)"
       R"("created":"2021-03-10T12:21:07.000+01:00","description":"Say hi","env":{"B":"1","_":"3","a":"4","b":"2"},)"
       R"("id":42,"requestorId":"trace-1","status":"new","stdin":"aGkKAP8=","timeout":600,)"
       R"("updated":"2021-03-10T11:21:09.512Z"})"},
      {"absent members: null or left out", Task{},
       R"({"cmd":null,"concurrencyRules":null,"description":null,"requestorId":null})"},
      {"empty lists are written as []",
       with([](Task& t) { t.Cmd = std::vector<std::string>{}, t.ConcurrencyRules = std::vector<std::string>{}; }),
       R"({"cmd":[],"concurrencyRules":[],"description":"","requestorId":""})"},
      {"an empty env is left out", with([](Task& t) { t.Env = std::map<std::string, std::string>{}; }),
       R"({"cmd":["true"],"concurrencyRules":null,"description":"","requestorId":""})"},
      {"timeout 0 is written", with([](Task& t) { t.Timeout = 0; }),
       R"({"cmd":["true"],"concurrencyRules":null,"description":"","requestorId":"","timeout":0})"},
      {"negative id and timeout", with([](Task& t) { t.ID = -7, t.Timeout = -1; }),
       R"({"cmd":["true"],"concurrencyRules":null,"description":"","id":-7,"requestorId":"","timeout":-1})"},
      {"empty stdin is present", with([](Task& t) { t.Stdin = ""; }),
       R"({"cmd":["true"],"concurrencyRules":null,"description":"","requestorId":"","stdin":""})"},
      {"UTC instants end in Z", with([](Task& t) { t.Created = at(kSample, 0); }),
       R"({"cmd":["true"],"concurrencyRules":null,"created":"2021-03-10T11:21:07.000Z","description":"",)"
       R"("requestorId":""})"},
      {"texts are escaped", with([](Task& t) {
         t.Description = "a\"b\\c\nd\te\x01</x>&\xe2\x80\xa8\xff";
         t.Env = std::map<std::string, std::string>{{"K\"", "v\n"}};
       }),
       R"({"cmd":["true"],"concurrencyRules":null,"description":"a\"b\\c\nd\te\u0001</x>&\u2028)"
       "\xef\xbf\xbd"
       R"(","env":{"K\"":"v\n"},"requestorId":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJSON(c.task), c.json) << c.name;
}

TEST(TaskWriteJSON, WritesListsAsArraysAndNoTasksAsEmptyArray) {
  // No tasks must give an empty array and not null, so a client can loop over the answer either
  // way.
  EXPECT_EQ(WriteJSON(std::vector<Task>{}), "[]");
  Task first = validTask();
  first.ID = 1;
  Task second = validTask();
  second.ID = 2;
  EXPECT_EQ(WriteJSON(std::vector<Task>{first, second}),
            R"([{"cmd":["true"],"concurrencyRules":null,"description":"","id":1,"requestorId":""},)"
            R"({"cmd":["true"],"concurrencyRules":null,"description":"","id":2,"requestorId":""}])");
}

// ---- Reading ----

TEST(ReadTask, ReadsMembersAndKeepsAbsentApartFromEmpty) {
  struct Case {
    const char* name;
    const char* json;
    Task expected;
  };
  // Starts from an empty task, not from the valid one, so the expected value holds nothing but
  // what the body supplied.
  auto task = [](auto change) {
    Task t;
    change(t);
    return t;
  };
  // A body of null counts as an empty object. Member names are case-sensitive: "Cmd" with a number
  // is an unknown member and does not clash with "cmd".
  const Case cases[] = {
      {"empty object", "{}", Task{}},
      {"null body", "null", Task{}},
      {"null members stay absent",
       R"({"cmd":null,"concurrencyRules":null,"created":null,"description":null,"env":null,"id":null,)"
       R"("requestorId":null,"status":null,"stdin":null,"timeout":null,"updated":null})",
       Task{}},
      {"empty values are present",
       R"({"cmd":[],"concurrencyRules":[],"description":"","env":{},"requestorId":"","status":"","stdin":"",)"
       R"("timeout":0})",
       task([](Task& t) {
         t.Cmd = std::vector<std::string>{}, t.ConcurrencyRules = std::vector<std::string>{};
         t.Description = "", t.Env = std::map<std::string, std::string>{}, t.RequestorID = "";
         // The body also has an empty status, yet nothing is set for it here: an empty status and
         // an absent one are the same value.
         t.Stdin = "", t.Timeout = 0;
       })},
      {"unknown members are ignored", R"({"cmd":["ls"],"Cmd":5,"extra":{"deep":[1,2]},"timeout":-1})",
       task([](Task& t) { t.Cmd = std::vector<std::string>{"ls"}, t.Timeout = -1; })},
      {"64-bit bounds", R"({"id":-9223372036854775808,"timeout":9223372036854775807})",
       task([](Task& t) { t.ID = INT64_MIN, t.Timeout = INT64_MAX; })},
      {"stdin is decoded", R"({"stdin":"aGkKAP8="})", task([](Task& t) { t.Stdin = std::string("hi\n\0\xff", 5); })},
      {"zone-less date-time is UTC, empty is the epoch", R"({"created":"2021-03-10 11:21:07","updated":""})",
       task([](Task& t) { t.Created = at(kSample, 0), t.Updated = at(0, 0); })},
      {"the offset is kept", R"({"created":"2021-03-10T12:21:07.000+01:00"})",
       task([](Task& t) { t.Created = at(kSample, 3600); })},
      {"escapes and non-ASCII", R"({"description":"\u00e9t\u00e9 \"q\" \ud83d\ude00","env":{"A":"x\ny"}})",
       task([](Task& t) {
         t.Description = "\xc3\xa9t\xc3\xa9 \"q\" \xf0\x9f\x98\x80";
         t.Env = std::map<std::string, std::string>{{"A", "x\ny"}};
       })},
  };
  for (const auto& c : cases) {
    auto read = ReadTask(c.json);
    // Leaves the test on a failed read, since there would be no task to compare below.
    ASSERT_OK(read);
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

TEST(ReadTask, RefusesUnreadableBodiesWithTheReason) {
  struct Case {
    const char* json;
    const char* reason;  // a part of the error text
  };
  // Integers are judged by how they are written: 10.0 and 1e3 are whole in value and still
  // refused. The id cases lie one step outside the signed 64-bit range; the negative one appears
  // in exponent form because the parser has already turned it into a floating-point number. Base64
  // errors give the byte offset: "aGk" ends at 3 without its padding, and the space in "aG k=" is
  // at 2. The error for a wrong element or env value names the place inside the member.
  const Case cases[] = {
      {R"({"cmd":"ls -l"})", R"(member "cmd": expected an array of strings, got string)"},
      {R"({"cmd":["ls",1]})", R"(member "cmd": element 1: expected a string, got number)"},
      {R"({"cmd":["ls",null]})", R"(member "cmd": element 1: expected a string, got null)"},
      {R"({"concurrencyRules":{}})", R"(member "concurrencyRules": expected an array of strings, got object)"},
      {R"({"description":5})", R"(member "description": expected a string, got number)"},
      {R"({"requestorId":["a"]})", R"(member "requestorId": expected a string, got array)"},
      {R"({"status":true})", R"(member "status": expected a string, got boolean)"},
      {R"({"env":[]})", R"(member "env": expected an object of strings, got array)"},
      {R"({"env":{"A":1}})", R"(member "env": member "A": expected a string, got number)"},
      {R"({"timeout":"10"})", R"(member "timeout": expected an integer, got string)"},
      {R"({"timeout":1.5})", R"(member "timeout": 1.5 is not a whole number in the signed 64-bit range)"},
      {R"({"timeout":10.0})", R"(member "timeout": 10.0 is not a whole number)"},
      {R"({"timeout":1e3})", R"(member "timeout": 1000.0 is not a whole number)"},
      {R"({"id":9223372036854775808})", R"(member "id": 9223372036854775808 is not a whole number)"},
      {R"({"id":-9223372036854775809})", R"(member "id": -9.223372036854776e+18 is not a whole number)"},
      {R"({"stdin":"aGk"})", R"(member "stdin": illegal base64 data at input byte 3)"},
      {R"({"stdin":"aG k="})", R"(member "stdin": illegal base64 data at input byte 2)"},
      {R"({"stdin":7})", R"(member "stdin": expected a base64 string, got number)"},
      {R"({"created":"10/03/2021"})", R"(member "created": parsing time "10/03/2021")"},
      {R"({"updated":"2021-02-30"})", R"(member "updated": parsing time "2021-02-30")"},
      {R"({"created":1615375267})", R"(member "created": expected a date-time string, got number)"},
      {R"([{"cmd":["ls"]}])", "expected a JSON object, got array"},
      {R"("task")", "expected a JSON object, got string"},
      {R"({"cmd":["ls"])", "parse error"},
      {"", "parse error"},
      {R"({"cmd":["ls"]} {})", "parse error"},
      {"{\"description\":\"\xff\"}", "parse error"},
  };
  for (const auto& c : cases) {
    auto read = ReadTask(c.json);
    ASSERT_FALSE(read.has_value()) << c.json;
    // Looks for a part of the message, so wording around the reason may change without breaking
    // the table.
    EXPECT_NE(read.error().message.find(c.reason), std::string::npos) << c.json << " gave: " << read.error().message;
  }
}

TEST(ReadTask, CanReadTheFirstValueOfABody) {
  // With kIgnore the reader stops after the first complete value. By default anything but white
  // space after it is an error, as the next two checks show.
  auto first = ReadTask(R"({"cmd":["ls"]} trailing text)", TrailingData::kIgnore);
  ASSERT_OK(first);
  EXPECT_EQ(first->Cmd, std::vector<std::string>{"ls"});
  EXPECT_FALSE(ReadTask(R"({"cmd":["ls"]} trailing text)").has_value());
  EXPECT_OK(ReadTask(" {\"cmd\":[\"ls\"]}\n\t "));
}

TEST(ReadTask, SurvivesDeeplyNestedBodies) {
  // A reader that called itself once per bracket could run out of stack at a depth of 100000.
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  auto ignored = ReadTask(R"({"extra":)" + nested + R"(,"cmd":["ls"]})");
  ASSERT_OK(ignored);
  EXPECT_EQ(ignored->Cmd, std::vector<std::string>{"ls"});
  // Here the nesting sits in a known member. The outermost bracket is a valid list, so the
  // complaint is about its element 0, which is an array and not a string.
  auto wrongType = ReadTask(R"({"cmd":)" + nested + "}");
  ASSERT_FALSE(wrongType.has_value());
  EXPECT_NE(wrongType.error().message.find(R"(member "cmd": element 0: expected a string, got array)"),
            std::string::npos);
  // The brackets are never closed, so this must end in an ordinary error, even at full depth.
  EXPECT_FALSE(ReadTask(R"({"extra":)" + std::string(100000, '[')).has_value());
}

TEST(ReadTask, ReadsBackWhatWriteJSONWrites) {
  const Task original = fullTask();
  auto read = ReadTask(WriteJSON(original));
  ASSERT_OK(read);
  // Equality covers the zone offsets and the NUL and ff bytes of stdin, so nothing may be lost on
  // the way through JSON.
  EXPECT_EQ(*read, original);
}

TEST(ReadTask, EchoesAUtcCreatedTimeWithMilliseconds) {
  // The input has no fraction of a second. The output adds .000 and keeps Z, so a client gets the
  // same instant back but not the same text.
  auto read = ReadTask(R"({"cmd":[],"created":"2021-03-10T11:21:07Z","description":"","requestorId":""})");
  ASSERT_OK(read);
  EXPECT_EQ(WriteJSON(*read),
            R"({"cmd":[],"concurrencyRules":null,"created":"2021-03-10T11:21:07.000Z","description":"",)"
            R"("requestorId":""})");
}

// ---- Validation ----

struct Expected {
  // The member's name as it appears in JSON, not the name of the C++ field.
  const char* name;
  // The code of the single failure, such as 602 for a missing member; the 422 checked in the
  // helper belongs to the list as a whole.
  int code;
  std::string message;
};

// Compares a validation result with the failures a case expects, in order. An empty list means the
// task must pass. The context ends up in the messages, because the helper is shared and a line
// number alone would not tell which case failed.
void expectFailures(const std::optional<CompositeError>& result, const std::vector<Expected>& expected,
                    const std::string& context) {
  if (expected.empty()) {
    // The text after the check is built only when it fails, which is when result holds a value, so
    // reading its first error is valid there.
    EXPECT_FALSE(result.has_value()) << context << ": " << result->errors.front().message;
    return;
  }
  ASSERT_TRUE(result.has_value()) << context;
  EXPECT_EQ(result->code, 422) << context;
  EXPECT_EQ(result->message, "validation failure list") << context;
  // The sizes must match before the loop indexes both lists with the same counter. ASSERT leaves
  // just this helper; the calling test goes on with its next case.
  ASSERT_EQ(result->errors.size(), expected.size()) << context;
  for (std::size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(result->errors[i], (ValidationError{expected[i].name, "body", expected[i].code, expected[i].message}))
        << context << " #" << i;
  }
}

TEST(TaskValidate, AppliesEachCheckWithItsCodeAndMessage) {
  const std::string requiredCmd = "cmd in body is required";
  const std::string statusList =
      "status in body should be one of [new claimed processing success failure retriable_failure]";
  struct Case {
    const char* name;
    Task task;
    std::vector<Expected> failures;
  };
  // Each case changes one thing in a task that passes, so the failure it expects can come from
  // that change alone.
  auto with = [](auto change) {
    Task t = validTask();
    change(t);
    return t;
  };
  // 255 characters of two bytes each make 510 bytes. They must pass, which shows that the length
  // limit counts characters, not bytes; one character more fails.
  const std::string twoByte255 = [] {
    std::string s;
    for (int i = 0; i < 255; i++) s += "\xc3\xa9";
    return s;
  }();
  // The codes tell the kinds of fault apart: 601 for a bad format, 602 for a missing member, 603
  // for too long, 606 for a value outside the list and 609 for below the minimum. Times are
  // checked in the form they would be written in, which is why an offset of 100 hours, fine as a
  // number, fails as a date-time. An empty status passes, though it is not in the list.
  const Case cases[] = {
      {"a complete task passes", fullTask(), {}},
      {"empty cmd, description and requestorId pass", validTask(), {}},
      {"absent cmd", with([](Task& t) { t.Cmd.reset(); }), {{"cmd", 602, requiredCmd}}},
      {"absent description",
       with([](Task& t) { t.Description.reset(); }),
       {{"description", 602, "description in body is required"}}},
      {"absent requestorId",
       with([](Task& t) { t.RequestorID.reset(); }),
       {{"requestorId", 602, "requestorId in body is required"}}},
      {"requestorId of 255 characters", with([](Task& t) { t.RequestorID = std::string(255, 'x'); }), {}},
      {"requestorId of 256 characters",
       with([](Task& t) { t.RequestorID = std::string(256, 'x'); }),
       {{"requestorId", 603, "requestorId in body should be at most 255 chars long"}}},
      {"255 two-byte characters (510 bytes)", with([&](Task& t) { t.RequestorID = twoByte255; }), {}},
      {"256 two-byte characters",
       with([&](Task& t) { t.RequestorID = twoByte255 + "\xc3\xa9"; }),
       {{"requestorId", 603, "requestorId in body should be at most 255 chars long"}}},
      {"every task status passes", with([](Task& t) { t.Status = "retriable_failure"; }), {}},
      {"empty status passes", with([](Task& t) { t.Status = ""; }), {}},
      {"status in capitals", with([](Task& t) { t.Status = "NEW"; }), {{"status", 606, statusList}}},
      {"a process status is no task status",
       with([](Task& t) { t.Status = "started"; }),
       {{"status", 606, statusList}}},
      {"timeout 0 passes", with([](Task& t) { t.Timeout = 0; }), {}},
      {"negative timeout",
       with([](Task& t) { t.Timeout = -1; }),
       {{"timeout", 609, "timeout in body should be greater than or equal to 0"}}},
      {"created whose written form is no date-time",
       with([](Task& t) { t.Created = at(kSample, 100 * 3600); }),
       {{"created", 601, R"(created in body must be of type date-time: "2021-03-14T15:21:07.000+100:00")"}}},
      {"updated whose written form is no date-time",
       with([](Task& t) { t.Updated = at(kSample, -100 * 3600); }),
       {{"updated", 601, R"(updated in body must be of type date-time: "2021-03-06T07:21:07.000-100:00")"}}},
      {"every fault, in check order",
       [] {
         // Starting from an empty task leaves cmd, description and requestorId missing; the four
         // lines below add one fault each. That makes seven failures, reported in alphabetical
         // order of the members.
         Task t;
         t.Created = at(kSample, 100 * 3600);
         t.Status = "done";
         t.Timeout = -5;
         t.Updated = at(kSample, 100 * 3600);
         return t;
       }(),
       {{"cmd", 602, requiredCmd},
        {"created", 601, R"(created in body must be of type date-time: "2021-03-14T15:21:07.000+100:00")"},
        {"description", 602, "description in body is required"},
        {"requestorId", 602, "requestorId in body is required"},
        {"status", 606, statusList},
        {"timeout", 609, "timeout in body should be greater than or equal to 0"},
        {"updated", 601, R"(updated in body must be of type date-time: "2021-03-14T15:21:07.000+100:00")"}}},
  };
  for (const auto& c : cases) expectFailures(Validate(c.task), c.failures, c.name);
}

TEST(TaskValidate, AnEmptyBodyFailsOnCmdFirst) {
  auto task = ReadTask("{}");
  ASSERT_OK(task);
  auto failures = Validate(*task);
  ASSERT_TRUE(failures.has_value());
  EXPECT_EQ(failures->errors.front().code, 602);
  EXPECT_EQ(failures->errors.front().message, "cmd in body is required");
  // The three are cmd, description and requestorId; absent times, status and timeout are not
  // faults.
  EXPECT_EQ(failures->errors.size(), 3u);
}

TEST(TaskValidate, AcceptsEveryDateTimeTheReaderAccepts) {
  // The samples cover a zone without a colon, a date alone, the empty text that reads as the
  // epoch, and two dates close to the ends of what a signed 64-bit count of nanoseconds around
  // 1970 can hold. Each is read, and its written form must then satisfy the validator.
  for (const char* text : {"2021-03-10T11:21:07.123456-0230", "2021-03-10", "", "1678-01-01", "2262-04-11"}) {
    auto task = ReadTask(std::string(R"({"cmd":[],"description":"","requestorId":"","created":")") + text + "\"}");
    ASSERT_OK(task);
    EXPECT_FALSE(Validate(*task).has_value()) << text;
  }
}

TEST(TaskValidate, ConsultsTheFormatRegistry) {
  Task task = validTask();
  task.Created = at(kSample, 0);
  // Held by value, so the refusing check added next stays in this test's own registry.
  FormatRegistry strict = DefaultFormats();
  // The new check takes the place of the default one under the same name and refuses any text, so
  // a time that is otherwise valid must fail.
  strict.Add("date-time", [](std::string_view) { return false; });
  expectFailures(Validate(task, strict),
                 {{"created", 601, R"(created in body must be of type date-time: "2021-03-10T11:21:07.000Z")"}},
                 "date-time refused by the registry");
  // A format the registry does not know counts as failed, not as skipped, so an empty registry
  // refuses any time that is set.
  expectFailures(Validate(task, FormatRegistry{}),
                 {{"created", 601, R"(created in body must be of type date-time: "2021-03-10T11:21:07.000Z")"}},
                 "date-time unknown to the registry");
}

// ---- Binary form ----

TEST(TaskBinary, RoundTripsThroughTheJSONReaderAndNoTaskIsNothing) {
  const Task task = fullTask();
  Task readBack;
  ASSERT_OK(UnmarshalBinary(readBack, MarshalBinary(&task)));
  EXPECT_EQ(readBack, task);
  // No task gives empty text. That is not the same as an empty task, which is still written as an
  // object.
  EXPECT_EQ(MarshalBinary(static_cast<const Task*>(nullptr)), "");
}

TEST(TaskBinary, UnmarshalReplacesTheWholeTaskOnlyOnSuccess) {
  Task task = fullTask();
  // The body has neither description nor requestorId, yet this succeeds: unmarshalling reads
  // without validating.
  ASSERT_OK(UnmarshalBinary(task, R"({"cmd":["ls"]})"));
  Task expected;
  expected.Cmd = std::vector<std::string>{"ls"};
  EXPECT_EQ(task, expected);  // every other field was reset, not merged

  task = fullTask();
  // The cmd in this body is readable and comes before the bad timeout, so a reader that filled the
  // task as it went would already have replaced the command.
  auto failed = UnmarshalBinary(task, R"({"cmd":["ls"],"timeout":"soon"})");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("timeout"), std::string::npos);
  EXPECT_EQ(task, fullTask());
}

}  // namespace
}  // namespace kestrane::models
