// The pure parts of the client's routes: the Range header and where a range falls, ranged
// reads of a real file, and the list filters' query parameters with their 422 messages.
#include <gtest/gtest.h>

#include <fstream>

#include "handlers/list_filters.h"
#include "handlers/stream_ranges.h"
#include "test_util.h"

namespace kestrane::handlers {
namespace {

// Checks, without a server, how a Range header is parsed, placed in a stream and answered from a
// real file, and how a query string becomes list filters or an error message. ParseRange feeds
// Resolve in the table test and ServeRange in the file test; ParseQuery feeds the filter
// predicates and the two page readers. Tables pair an input with its outcome, and the tests share
// no state. The helper gives the first header whose name matches exactly, or nothing, so an absent
// header shows as a failed comparison.
std::optional<std::string> headerOf(const restapi::Response& response, std::string_view name) {
  for (const restapi::Header& h : response.headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

// Two stages can each come back empty, with different meanings: ParseRange when the header is to
// be ignored, Resolve when a usable range selects no byte of the stream. For "bytes=2-400" and
// size 10 the end is cut to the last byte, 9, so the length is 9 - 2 + 1 = 8.
TEST(StreamRanges, ReadsTheRangeHeaderAndPlacesItInTheStream) {
  struct Case {
    std::string header;
    std::uint64_t size;
    // Empty both for unsatisfiable ranges and for ignored headers; the flag below tells the two
    // apart.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> satisfied;  // offset, length
    bool ignored = false;                                              // not a usable header
  };
  // The two 20-digit rows sit on either side of the 64-bit limit: 18446744073709551615 still fits
  // and is just far past the end, while one more overflows and makes the header unusable. A suffix
  // of 30 on 10 bytes gives the whole stream; a suffix of 0 is well formed but selects nothing.
  const std::vector<Case> cases = {
      {"bytes=0-", 10, std::pair{0, 10}},
      {"bytes=4-", 10, std::pair{4, 6}},
      {"bytes=9-", 10, std::pair{9, 1}},
      {"bytes=10-", 10, std::nullopt},  // at the end: unsatisfiable
      {"bytes=0-", 0, std::nullopt},    // an empty stream has no byte 0
      {"bytes=2-4", 10, std::pair{2, 3}},
      {"bytes=2-400", 10, std::pair{2, 8}},
      {"bytes=-3", 10, std::pair{7, 3}},
      {"bytes=-30", 10, std::pair{0, 10}},
      {"bytes=-0", 10, std::nullopt},
      {" Bytes = 1-1 ", 10, std::pair{1, 1}},
      {"bytes=18446744073709551615-", 10, std::nullopt},
      {"bytes=4-2", 10, std::nullopt, true},
      {"bytes=0-1,4-5", 10, std::nullopt, true},
      {"items=0-1", 10, std::nullopt, true},
      {"bytes=a-", 10, std::nullopt, true},
      {"bytes=-", 10, std::nullopt, true},
      {"bytes=+1-", 10, std::nullopt, true},
      {"bytes 0-1", 10, std::nullopt, true},
      {"bytes=18446744073709551616-", 10, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const std::optional<ByteRange> range = ParseRange(c.header);
    // Must be an ASSERT: the range is dereferenced below, which is undefined when it is empty.
    ASSERT_EQ(range.has_value(), !c.ignored);
    if (c.ignored) continue;
    const std::optional<SatisfiedRange> placed = Resolve(*range, c.size);
    // Also guards the reads through c.satisfied below, which happen whenever a placement came
    // back.
    ASSERT_EQ(placed.has_value(), c.satisfied.has_value());
    if (placed) {
      EXPECT_EQ(placed->offset, c.satisfied->first);
      EXPECT_EQ(placed->length, c.satisfied->second);
    }
  }
}

TEST(StreamRanges, AnswersPartialContentOrUnsatisfiable) {
  testing::TempDir dir;
  const std::string path = dir.str() + "/stdout.txt";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes it, so
  // all ten bytes are in the file before it is read.
  std::ofstream(path) << "0123456789";

  // Both bounds are inclusive: 3-5 is three bytes, and the number after the slash is the size of
  // the whole file.
  restapi::Response middle = ServeRange(*ParseRange("bytes=3-5"), path).value();
  EXPECT_EQ(middle.status, 206);
  EXPECT_EQ(middle.body, "345");
  EXPECT_EQ(headerOf(middle, "Content-Range"), "bytes 3-5/10");
  EXPECT_EQ(headerOf(middle, "Accept-Ranges"), "bytes");
  EXPECT_EQ(headerOf(middle, "Content-Type"), "text/plain");

  // A suffix range counts from the end: the last 2 of 10 bytes start at offset 8.
  restapi::Response tail = ServeRange(*ParseRange("bytes=-2"), path).value();
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "89");
  EXPECT_EQ(headerOf(tail, "Content-Range"), "bytes 8-9/10");

  // Byte 10 is one past the last, 9. This is still a response, not an error, and its Content-Range
  // carries the size alone.
  restapi::Response past = ServeRange(*ParseRange("bytes=10-"), path).value();
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.body, "");
  EXPECT_EQ(headerOf(past, "Content-Range"), "bytes */10");
  EXPECT_EQ(headerOf(past, "Accept-Ranges"), "bytes");

  // Kept as a result rather than unwrapped, because a file that can't be opened comes back as an
  // error instead of a response.
  auto missing = ServeRange(*ParseRange("bytes=0-"), dir.str() + "/none.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + dir.str() + "/none.txt: no such file or directory");
}

TEST(ListFilters, ParsesTheQuery) {
  const std::vector<QueryParam> query = ParseQuery("/tasks?status=new&tag=a%2Cb+c&&empty=&flag&bad=%zz#frag");
  // The empty piece between the two ampersands yields no parameter, which leaves five. An ASSERT,
  // since the indexes below run up to 4.
  ASSERT_EQ(query.size(), 5u);
  EXPECT_EQ(query[0].name, "status");
  EXPECT_EQ(query[0].value, "new");
  // "a%2Cb+c" decodes to "a,b c": the escape becomes a comma and the plus a space.
  EXPECT_EQ(query[1].value, "a,b c");
  EXPECT_EQ(query[2].name, "empty");
  EXPECT_EQ(query[2].value, "");
  EXPECT_EQ(query[3].name, "flag");
  // An escape without hex digits stays as written, and the fragment after # is not part of the
  // value.
  EXPECT_EQ(query[4].value, "%zz");
  EXPECT_TRUE(ParseQuery("/tasks").empty());
  EXPECT_FALSE(HasTaskFilter(ParseQuery("/tasks?unknown=1")));
  EXPECT_TRUE(HasTaskFilter(ParseQuery("/tasks?unknown=1&limit=5")));
  // The predicates know different names: tag is read for task pages but does not count as a
  // process filter.
  EXPECT_FALSE(HasProcessFilter(ParseQuery("/proc?tag=a")));
  EXPECT_TRUE(HasProcessFilter(ParseQuery("/proc?taskId=3")));
}

TEST(ListFilters, RefusesValuesWithAMessageNamingTheParameter) {
  struct Case {
    std::string target;
    std::string error;  // empty: accepted
  };
  // The first row must stay an accepted one, as its parsed page is examined after the loop. Limits
  // 0 and 10001 lie just outside the range, and a number too large for 64 bits gets the same
  // message as one that isn't a number. Only status is shown repeated and accepted.
  const std::vector<Case> tasks = {
      {"/tasks?status=new&status=retriable_failure&tag=a&requestorId=r&limit=10000&after=0&before=9", ""},
      {"/tasks?status=done",
       "status in query should be one of [new claimed processing success failure retriable_failure], not \"done\""},
      {"/tasks?status=started",
       "status in query should be one of [new claimed processing success failure "
       "retriable_failure], not \"started\""},
      {"/tasks?limit=-1", "limit in query must be a whole number from 1 to 10000, not \"-1\""},
      {"/tasks?limit=0", "limit in query must be a whole number from 1 to 10000, not \"0\""},
      {"/tasks?limit=10001", "limit in query must be a whole number from 1 to 10000, not \"10001\""},
      {"/tasks?limit=", "limit in query must be a whole number from 1 to 10000, not \"\""},
      {"/tasks?after=x", "after in query must be a whole number of at least 0, not \"x\""},
      {"/tasks?before=1.5", "before in query must be a whole number of at least 0, not \"1.5\""},
      {"/tasks?after=99999999999999999999",
       "after in query must be a whole number of at least 0, not "
       "\"99999999999999999999\""},
      {"/tasks?limit=1&limit=2", "limit in query may be given once, not 2 times"},
      {"/tasks?tag=a&tag=b", "tag in query may be given once, not 2 times"},
  };
  for (const Case& c : tasks) {
    auto page = ReadTaskPage(ParseQuery(c.target));
    // An EXPECT lets the remaining rows run after a mismatch; the check below keeps error() from
    // being read on an accepted page.
    EXPECT_EQ(page.has_value(), c.error.empty()) << c.target;
    if (!page) {
      EXPECT_EQ(page.error().message, c.error);
    }
  }
  auto accepted = ReadTaskPage(ParseQuery(tasks[0].target));
  ASSERT_OK(accepted);
  EXPECT_EQ(accepted->statuses, (std::vector<std::string>{"new", "retriable_failure"}));
  EXPECT_EQ(accepted->tag, "a");
  EXPECT_EQ(accepted->limit, 10000);
  EXPECT_EQ(accepted->before, 9);

  // Processes have their own status list: "timeout" is accepted here, while "claimed", a task
  // status, is refused.
  const std::vector<Case> processes = {
      {"/proc?status=timeout&taskId=3&limit=1&after=2", ""},
      {"/proc?status=claimed",
       "status in query should be one of [new started success failure timeout stopped], not \"claimed\""},
      {"/proc?taskId=-3", "taskId in query must be a whole number of at least 0, not \"-3\""},
  };
  for (const Case& c : processes) {
    auto page = ReadProcessPage(ParseQuery(c.target));
    EXPECT_EQ(page.has_value(), c.error.empty()) << c.target;
    if (!page) {
      EXPECT_EQ(page.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace kestrane::handlers
