// Every answer of the REST API as a client sees it from the real kestrane binary over its UNIX
// socket, compared byte for byte (status, Content-Type, Allow, body with or without its
// newline): the answers the dispatch gives before any handler, the content negotiation, the
// task endpoints, and the process endpoints on processes that really ran as units of the
// stand-in systemd (unithost on a private bus).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/api_e2e_fixture.h"
#include "tools/private_bus.h"

namespace kestrane::testing {
namespace {

// Drives the running service over its socket with tables of requests and compares each answer with
// the exact status, headers and body expected. Most tests start a service of their own, send the
// rows of a table in order through one comparison routine, stop the service and often search the
// log it leaves. Rows share the service's store, so the ids and statuses that later rows expect
// come from earlier rows, and reordering them changes the answers. Bodies that hold times or
// process numbers are matched against templates instead. The process tests add a private bus and
// poll or wait until a task reaches the state that the next step needs.
constexpr const char* kSwaggerPath = KESTRANE_SWAGGER_JSON_PATH;
const std::string kJSON = "application/json";
const std::string kText = "text/plain";
// A whole header line, as the request helper takes it, while the two constants above are bare
// values to compare with an answer's Content-Type.
const std::string kJSONBody = "Content-Type: application/json";

// One request and the whole answer it must get. `allow` lists the methods of a 405 answer in
// any order; "{allow}" in `answer` stands for the Allow header as sent.
struct Row {
  // Goes only into the failure trace, together with method and target, so that a failing row can
  // be found in a long table.
  std::string what;
  std::string method, target;
  std::vector<std::string> headers;
  std::string body;
  int status;
  // An empty string differs from nullopt here: it expects the header to be present with nothing in
  // it, as the create whose Accept allows only text does.
  std::optional<std::string> contentType;  // nullopt: no Content-Type header at all
  std::string answer;
  // Left empty, it demands that the answer has no Allow header at all, so a row for a 405 answer
  // must fill it in.
  std::vector<std::string> allow = {};
};

// Cuts at each comma and trims nothing: "GET,POST" gives "GET" and "POST", but "GET, POST" would
// give " POST" with its blank. Text without a comma comes back as one element, and so does empty
// text, which gives one empty string and not an empty list.
std::vector<std::string> splitComma(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  // The search result is assigned in the condition, and the step moves past the comma just found.
  // For "GET,POST" the comma is at 3, so "GET" is taken and the next search starts at 4.
  for (std::size_t comma; (comma = text.find(',', from)) != std::string::npos; from = comma + 1) {
    out.push_back(text.substr(from, comma - from));
  }
  // The rest after the last comma is never empty-checked, so a trailing comma adds an empty
  // element and makes a comparison of methods fail.
  out.push_back(text.substr(from));
  return out;
}

// Checks one answer against its row with non-fatal expectations, so a wrong status still lets the
// headers and the body be reported, and the loop over the table goes on to the next row.
void expectAnswer(const HttpAnswer& got, const Row& row) {
  SCOPED_TRACE(row.what + ": " + row.method + " " + row.target);
  EXPECT_EQ(got.status, row.status);
  // Both sides are optional strings, so a missing header equals only nullopt and is told apart
  // from one sent empty.
  EXPECT_EQ(got.header("content-type"), row.contentType);
  std::string answer = row.answer;
  if (row.allow.empty()) {
    EXPECT_FALSE(got.header("allow").has_value());
  } else {
    // A missing header becomes empty text here, which splits into one empty name and so fails the
    // comparison below instead of reading an absent value.
    const std::string allow = got.header("allow").value_or("");
    std::vector<std::string> methods = splitComma(allow);
    std::vector<std::string> expected = row.allow;
    // Both lists are sorted because the order of the methods is not fixed. The row's list is
    // copied first, as the row itself is const.
    std::ranges::sort(methods);
    std::ranges::sort(expected);
    EXPECT_EQ(methods, expected) << "Allow: " << allow;
    // The message repeats the methods in the order in which the header gave them, so the header's
    // own text is put in. With "POST,GET" sent, "[{allow}]" becomes "[POST,GET]". The 7 is the
    // length of the placeholder, and only its first occurrence is replaced.
    if (const auto at = answer.find("{allow}"); at != std::string::npos) answer.replace(at, 7, allow);
  }
  EXPECT_EQ(got.body, answer);
}

// A whole body against a template: "<utc>" stands for an RFC 3339 time in UTC to the second
// (the store's precision), "<n>" for a decimal number, "<exitCode>" for an optional exitCode
// member; the rest is literal.
bool matchesShape(const std::string& body, const std::string& shape) {
  // Each placeholder with the regular expression it turns into. The time insists on ".000Z", so a
  // fraction other than zero or a numeric offset does not match. The exitCode entry takes in its
  // trailing comma, so that when the member is absent no stray comma is left in the template.
  static const std::vector<std::pair<std::string, std::string>> tokens = {
      {"<utc>", R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z)"},
      {"<n>", R"(\d+)"},
      {"<exitCode>", R"(("exitCode":-?\d+,)?)"},
  };
  std::string pattern;
  // The loop has no step of its own: each round moves on by a whole placeholder or by one
  // character. For example "id":<n>} becomes "id":\d+\} with the brace escaped and the placeholder
  // replaced.
  for (std::size_t i = 0; i < shape.size();) {
    // Comparing near the end of the template is fine, since compare() takes only the characters
    // that remain, and a shorter rest is simply unequal to the placeholder.
    const auto token =
        std::ranges::find_if(tokens, [&](const auto& t) { return shape.compare(i, t.first.size(), t.first) == 0; });
    if (token != tokens.end()) {
      pattern += token->second;
      i += token->first.size();
      continue;
    }
    // JSON is full of characters that mean something in a regular expression. Unescaped, the "["
    // that opens a list would start a character class and "{" a repetition count.
    if (std::string_view(R"(\^$.|?*+()[]{}/)").find(shape[i]) != std::string_view::npos) pattern += '\\';
    pattern += shape[i++];
  }
  // The whole body has to match, not a part of it, so extra members or a missing final newline are
  // found too.
  return std::regex_match(body, std::regex(pattern));
}

// Returns the bytes unchanged. A file that cannot be opened gives an empty string, the same as an
// empty file, so callers for whom the difference matters check it separately.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs SQL on the live store of a service (its own connection, beside the service's), so
// that the service's next statements fail as a broken store would make them.
void execSql(const std::string& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  // A fatal assertion in this void helper leaves only the helper. The calling test continues,
  // marked as failed.
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  // The service has the same database open and may hold a lock, so a statement waits up to 10
  // seconds for it instead of failing at once as busy.
  sqlite3_busy_timeout(handle, 10000);
  char* error = nullptr;
  const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
  // SQLite allocates the error text and leaves it to the caller to release; on success the pointer
  // is still null, which sqlite3_free accepts.
  sqlite3_free(error);
  sqlite3_close(handle);
}

// --- Answers without processes -------------------------------------------------------------------

// Every answer of the dispatch that no handler gives, through the binary.
TEST_F(ApiE2E, DispatchAnswersEveryFailureBeforeAHandler) {
  auto service = start();
  ASSERT_TRUE(service.has_value());
  // The two bytes are one character in UTF-8, so the loop builds 255 characters in 510 bytes. The
  // row that adds one "e" has 256 characters and is refused, which shows the limit being counted
  // in characters and not in bytes.
  std::string accented255;
  for (int i = 0; i < 255; ++i) accented255 += "\xc3\xa9";
  // The required members without the enclosing braces, so that a row can append one bad member and
  // close the object. What is refused is then the added member and not a missing one.
  const std::string task = R"("cmd":["/bin/true"],"description":"d","requestorId":"r")";
  // No task or process exists during these rows, so ids such as 1 in the targets show that the
  // refusal comes before any lookup, which would have answered "not found". Several rows break two
  // rules at once to pin which is reported: /proc/abc/stdlog gets the id error and not the stream
  // error. The ids around 64 bits lie just outside the range: 9223372036854775808 is one more than
  // the largest int64. In the truncated JSON the seven characters are all read, so the error is at
  // column 8.
  const std::vector<Row> rows = {
      // The router.
      {"no template matches",
       "GET",
       "/nothing",
       {},
       "",
       404,
       kJSON,
       R"({"code":404,"message":"path /nothing was not found"})"},
      {"the escaped path without the query",
       "GET",
       "/no%20thing?x=1",
       {},
       "",
       404,
       kJSON,
       R"({"code":404,"message":"path /no%20thing was not found"})"},
      {"& escaped in the message",
       "GET",
       "/a&b",
       {},
       "",
       404,
       kJSON,
       R"({"code":404,"message":"path /a\u0026b was not found"})"},
      {"the path as sent, dot segments and all",
       "GET",
       "/a/../nothing",
       {},
       "",
       404,
       kJSON,
       R"({"code":404,"message":"path /a/../nothing was not found"})"},
      {"too many segments",
       "GET",
       "/tasks/1/proc/2",
       {},
       "",
       404,
       kJSON,
       R"({"code":404,"message":"path /tasks/1/proc/2 was not found"})"},
      {"errors are JSON whatever the Accept",
       "GET",
       "/nothing",
       {"Accept: text/plain"},
       "",
       404,
       kJSON,
       R"({"code":404,"message":"path /nothing was not found"})"},
      {"DELETE on the task list",
       "DELETE",
       "/tasks",
       {},
       "",
       405,
       kJSON,
       R"({"code":405,"message":"method DELETE is not allowed, but [{allow}] are"})",
       {"GET", "POST"}},
      {"HEAD: no body", "HEAD", "/tasks", {}, "", 405, kJSON, "", {"GET", "POST"}},
      {"PUT on one task",
       "PUT",
       "/tasks/1",
       {},
       "",
       405,
       kJSON,
       R"({"code":405,"message":"method PUT is not allowed, but [{allow}] are"})",
       {"GET"}},
      {"GET on a stop route",
       "GET",
       "/tasks/1/stop",
       {},
       "",
       405,
       kJSON,
       R"({"code":405,"message":"method GET is not allowed, but [{allow}] are"})",
       {"POST"}},
      {"POST on the process list",
       "POST",
       "/proc",
       {},
       "",
       405,
       kJSON,
       R"({"code":405,"message":"method POST is not allowed, but [{allow}] are"})",
       {"GET"}},
      {"OPTIONS where GET and POST templates match",
       "OPTIONS",
       "/proc/1/stop",
       {},
       "",
       405,
       kJSON,
       R"({"code":405,"message":"method OPTIONS is not allowed, but [{allow}] are"})",
       {"GET", "POST"}},
      {"HEAD on a stream", "HEAD", "/proc/1/stdout", {}, "", 405, kJSON, "", {"GET"}},
      // The request's media type.
      {"Content-Type without a slash",
       "POST",
       "/tasks",
       {"Content-Type: a b"},
       "{}",
       400,
       kJSON,
       R"({"code":400,"message":"parsing Content-Type header from \"a b\" failed, because expected slash after first token"})"},
      {"Content-Type with a broken parameter",
       "POST",
       "/tasks",
       {"Content-Type: application/json; charset"},
       "{}",
       400,
       kJSON,
       R"({"code":400,"message":"parsing Content-Type header from \"application/json; charset\" failed, because invalid media parameter"})"},
      {"text/plain body",
       "POST",
       "/tasks",
       {"Content-Type: text/plain"},
       "{}",
       415,
       kJSON,
       R"({"code":415,"message":"unsupported media type \"text/plain\", only [application/json] are allowed"})"},
      {"no Content-Type",
       "POST",
       "/tasks",
       {},
       "{}",
       415,
       kJSON,
       R"({"code":415,"message":"unsupported media type \"application/octet-stream\", only [application/json] are allowed"})"},
      {"the media type in lower case, without parameters",
       "POST",
       "/tasks",
       {"Content-Type: Application/XML; charset=utf-8"},
       "{}",
       415,
       kJSON,
       R"({"code":415,"message":"unsupported media type \"application/xml\", only [application/json] are allowed"})"},
      {"a body on a GET is checked too",
       "GET",
       "/tasks",
       {"Content-Type: text/plain"},
       "x",
       415,
       kJSON,
       R"({"code":415,"message":"unsupported media type \"text/plain\", only [application/json] are allowed"})"},
      {"a body on a stop is checked too",
       "POST",
       "/tasks/1/stop",
       {"Content-Type: text/plain"},
       "x",
       415,
       kJSON,
       R"({"code":415,"message":"unsupported media type \"text/plain\", only [application/json] are allowed"})"},
      // The answer's media type.
      {"Accept without JSON",
       "GET",
       "/tasks",
       {"Accept: text/plain"},
       "",
       406,
       kJSON,
       R"({"code":406,"message":"unsupported media type requested, only [application/json] are available"})"},
      {"JSON refused with quality 0",
       "GET",
       "/tasks",
       {"Accept: application/json;q=0"},
       "",
       406,
       kJSON,
       R"({"code":406,"message":"unsupported media type requested, only [application/json] are available"})"},
      {"unparsable Accept",
       "GET",
       "/tasks/1",
       {"Accept: garbage"},
       "",
       406,
       kJSON,
       R"({"code":406,"message":"unsupported media type requested, only [application/json] are available"})"},
      {"unparsable quality",
       "POST",
       "/tasks/1/retry",
       {"Accept: application/json;q=high"},
       "",
       406,
       kJSON,
       R"({"code":406,"message":"unsupported media type requested, only [application/json] are available"})"},
      {"neither stream type",
       "GET",
       "/proc/1/stdout",
       {"Accept: image/png"},
       "",
       406,
       kJSON,
       R"({"code":406,"message":"unsupported media type requested, only [application/json text/plain] are available"})"},
      {"both stream types refused",
       "GET",
       "/proc/1/stdout",
       {"Accept: text/plain;q=0, application/json;q=0"},
       "",
       406,
       kJSON,
       R"({"code":406,"message":"unsupported media type requested, only [application/json text/plain] are available"})"},
      // Path parameters.
      {"id not a number",
       "GET",
       "/tasks/abc",
       {},
       "",
       422,
       kJSON,
       R"({"code":601,"message":"id in path must be of type int64: \"abc\""})"},
      {"id beyond 64 bits",
       "GET",
       "/tasks/9223372036854775808",
       {},
       "",
       422,
       kJSON,
       R"({"code":601,"message":"id in path must be of type int64: \"9223372036854775808\""})"},
      {"id below 64 bits",
       "POST",
       "/tasks/-9223372036854775809/stop",
       {},
       "",
       422,
       kJSON,
       R"({"code":601,"message":"id in path must be of type int64: \"-9223372036854775809\""})"},
      {"id with a fraction",
       "POST",
       "/tasks/1.5/retry",
       {},
       "",
       422,
       kJSON,
       R"({"code":601,"message":"id in path must be of type int64: \"1.5\""})"},
      {"id decoded before it is read",
       "GET",
       "/proc/1%2F2",
       {},
       "",
       422,
       kJSON,
       R"({"code":601,"message":"id in path must be of type int64: \"1/2\""})"},
      {"a colon is an ordinary character",
       "GET",
       "/tasks/1:2",
       {},
       "",
       422,
       kJSON,
       R"({"code":601,"message":"id in path must be of type int64: \"1:2\""})"},
      {"id of a process stop",
       "POST",
       "/proc/x/stop",
       {},
       "",
       422,
       kJSON,
       R"({"code":601,"message":"id in path must be of type int64: \"x\""})"},
      {"id of a task's processes",
       "GET",
       "/tasks/%20/proc",
       {},
       "",
       422,
       kJSON,
       R"({"code":601,"message":"id in path must be of type int64: \" \""})"},
      {"GET takes stop as a stream name",
       "GET",
       "/proc/1/stop",
       {},
       "",
       422,
       kJSON,
       R"({"code":606,"message":"stream in path should be one of [stdin stdout stderr]"})"},
      {"stream names are case-sensitive",
       "GET",
       "/proc/1/STDOUT",
       {},
       "",
       422,
       kJSON,
       R"({"code":606,"message":"stream in path should be one of [stdin stdout stderr]"})"},
      {"only the first of two parameter failures",
       "GET",
       "/proc/abc/stdlog",
       {},
       "",
       422,
       kJSON,
       R"({"code":601,"message":"id in path must be of type int64: \"abc\""})"},
      // The body of a create.
      {"Content-Length 0",
       "POST",
       "/tasks",
       {kJSONBody},
       "",
       422,
       kJSON,
       R"({"code":602,"message":"body in body is required"})"},
      {"no body and no Content-Type",
       "POST",
       "/tasks",
       {},
       "",
       422,
       kJSON,
       R"({"code":602,"message":"body in body is required"})"},
      {"no body: its Content-Type is not checked",
       "POST",
       "/tasks",
       {"Content-Type: text/plain"},
       "",
       422,
       kJSON,
       R"({"code":602,"message":"body in body is required"})"},
      {"blanks only",
       "POST",
       "/tasks",
       {kJSONBody},
       " \r\n\t ",
       422,
       kJSON,
       R"({"code":602,"message":"body in body is required"})"},
      {"truncated JSON",
       "POST",
       "/tasks",
       {kJSONBody},
       R"({"cmd":)",
       400,
       kJSON,
       R"({"code":400,"message":"parsing body body from \"\" failed, because [json.exception.parse_error.101] parse error at line 1, column 8: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"})"},
      {"cmd of the wrong type",
       "POST",
       "/tasks",
       {kJSONBody},
       R"({"cmd":"ls","description":"d","requestorId":"r"})",
       400,
       kJSON,
       R"({"code":400,"message":"parsing body body from \"\" failed, because member \"cmd\": expected an array of strings, got string"})"},
      {"stdin not base64",
       "POST",
       "/tasks",
       {kJSONBody},
       "{" + task + R"(,"stdin":"a"})",
       400,
       kJSON,
       R"({"code":400,"message":"parsing body body from \"\" failed, because member \"stdin\": illegal base64 data at input byte 1"})"},
      {"stdin without padding",
       "POST",
       "/tasks",
       {kJSONBody},
       "{" + task + R"(,"stdin":"aGk"})",
       400,
       kJSON,
       R"({"code":400,"message":"parsing body body from \"\" failed, because member \"stdin\": illegal base64 data at input byte 3"})"},
      {"created not a time",
       "POST",
       "/tasks",
       {kJSONBody},
       "{" + task + R"(,"created":"yesterday"})",
       400,
       kJSON,
       R"({"code":400,"message":"parsing body body from \"\" failed, because member \"created\": parsing time \"yesterday\": not a recognised date-time"})"},
      {"timeout with a fraction",
       "POST",
       "/tasks",
       {kJSONBody},
       "{" + task + R"(,"timeout":1.5})",
       400,
       kJSON,
       R"({"code":400,"message":"parsing body body from \"\" failed, because member \"timeout\": 1.5 is not a whole number in the signed 64-bit range"})"},
      {"{}: cmd is named first",
       "POST",
       "/tasks",
       {kJSONBody},
       "{}",
       422,
       kJSON,
       R"({"code":602,"message":"cmd in body is required"})"},
      {"a failure is JSON whatever the Accept",
       "POST",
       "/tasks",
       {kJSONBody, "Accept: text/plain"},
       "{}",
       422,
       kJSON,
       R"({"code":602,"message":"cmd in body is required"})"},
      {"cmd null",
       "POST",
       "/tasks",
       {kJSONBody},
       R"({"cmd":null,"description":"d","requestorId":"r"})",
       422,
       kJSON,
       R"({"code":602,"message":"cmd in body is required"})"},
      {"description before status and timeout",
       "POST",
       "/tasks",
       {kJSONBody},
       R"({"cmd":[],"requestorId":"r","status":"x","timeout":-1})",
       422,
       kJSON,
       R"({"code":602,"message":"description in body is required"})"},
      {"requestorId missing",
       "POST",
       "/tasks",
       {kJSONBody},
       R"({"cmd":[],"description":""})",
       422,
       kJSON,
       R"({"code":602,"message":"requestorId in body is required"})"},
      {"requestorId of 256 characters",
       "POST",
       "/tasks",
       {kJSONBody},
       R"({"cmd":[],"description":"","requestorId":")" + accented255 + R"(e"})",
       422,
       kJSON,
       R"({"code":603,"message":"requestorId in body should be at most 255 chars long"})"},
      {"status in capitals",
       "POST",
       "/tasks",
       {kJSONBody},
       "{" + task + R"(,"status":"NEW"})",
       422,
       kJSON,
       R"({"code":606,"message":"status in body should be one of [new claimed processing success failure retriable_failure]"})"},
      {"negative timeout",
       "POST",
       "/tasks",
       {kJSONBody},
       "{" + task + R"(,"timeout":-1})",
       422,
       kJSON,
       R"({"code":609,"message":"timeout in body should be greater than or equal to 0"})"},
  };
  // An answer that differs is reported and the remaining rows still run; as each request is
  // refused, no row depends on the one before it.
  for (const Row& row : rows) expectAnswer(call(row.method, row.target, row.headers, row.body), row);
  // The table holds many creates, some of them with only one bad member. An empty list at the end
  // shows that none of them was stored before it was refused.
  EXPECT_EQ(call("GET", "/tasks").body, "[]\n") << "a refused create left a task behind";
  stop(*service);
}

// The documentation routes and GET /swagger: the document as written.
TEST_F(ApiE2E, DocumentRoutesServeTheWrittenDocument) {
  auto service = start();
  ASSERT_TRUE(service.has_value());
  const std::string written = readFile(kSwaggerPath);
  // A wrong path would read as empty text, and the parse further down would then throw, so the
  // test ends here with a plain cause.
  ASSERT_FALSE(written.empty());
  // This route answers these methods alike and ignores an Accept that has no JSON in it, in
  // contrast to the API routes, which would give 405 or 406.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    expectAnswer(call(method, "/swagger.json", {"Accept: text/html"}),
                 {"document route", method, "/swagger.json", {}, "", 200, kJSON, written});
  }
  // Here HEAD gets 200 with the type and no body, whereas on the API's own routes it is refused
  // with 405.
  expectAnswer(call("HEAD", "/swagger.json"), {"document route", "HEAD", "/swagger.json", {}, "", 200, kJSON, ""});
  // The three spellings must lead to the same page, so a trailing slash and a doubled leading
  // slash are both tolerated. Only marks of the page are looked for, not its whole text.
  for (const char* target : {"/docs", "/docs/", "//docs"}) {
    SCOPED_TRACE(target);
    const HttpAnswer page = call("GET", target);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<title>Kestrane</title>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("spec-url='/swagger.json'"), std::string::npos) << page.body;
  }
  // Compact JSON of the written form (no "minimum" on timeout, shared responses by reference).
  const std::string compact = nlohmann::ordered_json::parse(written).dump() + "\n";
  // The expected text is built by parsing the written document and dumping it again without
  // indentation. The ordered parser keeps members in the order of the file; the default one would
  // sort them by name and the bytes would differ. The newline is the one the API's JSON answers
  // end with.
  expectAnswer(call("GET", "/swagger"), {"GET /swagger", "GET", "/swagger", {}, "", 200, kJSON, compact});
  // These two look at the expected text, not at the answer, and so guard the document itself: they
  // fail if a changed document gains a minimum or has its shared responses written out in place.
  EXPECT_EQ(compact.find(R"("minimum")"), std::string::npos);
  EXPECT_NE(compact.find(R"("$ref":"#/responses/Error404")"), std::string::npos);
  stop(*service);
}

// The task endpoints' answers and messages, and the process endpoints' answers while no
// process exists.
TEST_F(ApiE2E, TaskEndpointsAnswerWithTheirRecordsAndMessages) {
  // Times read back from the store are matched with a trailing Z, and the service is started in
  // UTC for this test.
  auto service = start({"TZ=UTC"});
  ASSERT_TRUE(service.has_value());
  std::string accented255;
  for (int i = 0; i < 255; ++i) accented255 += "\xc3\xa9";
  // Kept without its newline because the rows add one; the text form of an error on the stream
  // route has none.
  const std::string notFound1 = R"({"code":null,"description":null,"message":"The task with ID=1 is not found"})";
  // The rows run as one story and must keep their order. The accepted creates get ids 1 to 4, and
  // the refused one uses up none, as the create after the table gets 5. Task 1 goes from new,
  // where a retry is refused, by a stop to failure, where a second stop is still accepted, then by
  // a retry to retriable_failure, where another retry is refused. Task 2 ends as a failure through
  // its stop. The records read below depend on these last statuses.
  const std::vector<Row> rows = {
      {"empty store", "GET", "/tasks", {}, "", 200, kJSON, "[]\n"},
      {"trailing slash", "GET", "/tasks/", {}, "", 200, kJSON, "[]\n"},
      {"a Content-Type without a body is not checked", "GET", "/tasks", {"Content-Type: a b"}, "", 200, kJSON, "[]\n"},
      {"repeated slashes and dot segments", "GET", "//proc/../tasks/.", {}, "", 200, kJSON, "[]\n"},
      {"method in lower case", "get", "/tasks", {}, "", 200, kJSON, "[]\n"},
      {"get before any task", "GET", "/tasks/1", {}, "", 404, kJSON, notFound1 + "\n"},
      {"stop of no task", "POST", "/tasks/1/stop", {}, "", 404, kJSON, notFound1 + "\n"},
      {"retry of no task", "POST", "/tasks/1/retry", {}, "", 404, kJSON, notFound1 + "\n"},
      {"id with a sign",
       "GET",
       "/tasks/-5",
       {},
       "",
       404,
       kJSON,
       R"({"code":null,"description":null,"message":"The task with ID=-5 is not found"})"
       "\n"},
      {"id with a plus sign",
       "GET",
       "/tasks/+5",
       {},
       "",
       404,
       kJSON,
       R"({"code":null,"description":null,"message":"The task with ID=5 is not found"})"
       "\n"},
      // Creates echo the task as bound, with the new id and status, without stdin.
      {"every member",
       "POST",
       "/tasks",
       {kJSONBody},
       R"({"stdin":"aGk=","cmd":["/bin/echo","a b"],"concurrencyRules":["x"],"description":"d",)"
       R"("env":{"B":"2","A":"1"},"requestorId":"r1","timeout":0,"id":77,"status":"success",)"
       R"("created":"2021-03-10T11:21:07Z","unknown":1})",
       201,
       kJSON,
       R"({"cmd":["/bin/echo","a b"],"concurrencyRules":["x"],"created":"2021-03-10T11:21:07.000Z","description":"d",)"
       R"("env":{"A":"1","B":"2"},"id":1,"requestorId":"r1","status":"new","timeout":0})"
       "\n"},
      {"least members, empty env, JSON with a charset",
       "POST",
       "/tasks",
       {"Content-Type: application/json; charset=utf-8"},
       R"({"cmd":[],"description":"","requestorId":"","env":{}})",
       201,
       kJSON,
       R"({"cmd":[],"concurrencyRules":null,"description":"","id":2,"requestorId":"","status":"new"})"
       "\n"},
      {"255 two-byte characters of requestorId",
       "POST",
       "/tasks",
       {"Content-Type: Application/JSON"},
       R"({"cmd":["x"],"description":"<&>","requestorId":")" + accented255 + R"(","timeout":5})",
       201,
       kJSON,
       R"({"cmd":["x"],"concurrencyRules":null,"description":"<&>","id":3,"requestorId":")" + accented255 +
           R"(","status":"new","timeout":5})"
           "\n"},
      {"only the first JSON value is read",
       "POST",
       "/tasks",
       {kJSONBody},
       R"({"cmd":["y"],"description":"d","requestorId":"r4"} {"trailing")",
       201,
       kJSON,
       R"({"cmd":["y"],"concurrencyRules":null,"description":"d","id":4,"requestorId":"r4","status":"new"})"
       "\n"},
      {"invalid environment variable name",
       "POST",
       "/tasks",
       {kJSONBody},
       R"({"cmd":["z"],"description":"d","requestorId":"r-bad","env":{"1X":"v"}})",
       400,
       kJSON,
       R"x({"code":null,"description":null,"message":"CreateTask failed: Invalid environment variable name: 1X (storage error)"})x"
       "\n"},
      // Stop and retry by status.
      {"retry of a new task",
       "POST",
       "/tasks/1/retry",
       {},
       "",
       404,
       kJSON,
       R"({"code":null,"description":null,"message":"Task with ID=1 doesn't have 'failure' status"})"
       "\n"},
      {"stop of a task without processes", "POST", "/tasks/1/stop", {}, "", 204, std::nullopt, ""},
      {"stop of a failed task", "POST", "/tasks/1/stop", {"Accept: */*"}, "", 204, std::nullopt, ""},
      {"retry of a failed task", "POST", "/tasks/1/retry", {}, "", 204, std::nullopt, ""},
      {"retry of a retriable failure",
       "POST",
       "/tasks/1/retry",
       {},
       "",
       404,
       kJSON,
       R"({"code":null,"description":null,"message":"Task with ID=1 doesn't have 'failure' status"})"
       "\n"},
      {"a JSON body on a stop is ignored", "POST", "/tasks/2/stop", {kJSONBody}, "{}", 204, std::nullopt, ""},
      // Processes while none exists.
      {"processes of a task", "GET", "/tasks/1/proc", {}, "", 200, kJSON, "[]\n"},
      {"processes of no task", "GET", "/tasks/99/proc", {}, "", 200, kJSON, "[]\n"},
      {"all processes", "GET", "/proc", {}, "", 200, kJSON, "[]\n"},
      {"one process",
       "GET",
       "/proc/1",
       {},
       "",
       404,
       kJSON,
       R"({"code":null,"description":null,"message":"The process with ID=1 is not found"})"
       "\n"},
      {"stop of no process",
       "POST",
       "/proc/1/stop",
       {},
       "",
       404,
       kJSON,
       R"({"code":null,"description":null,"message":"Single started process with ID=1 is not found"})"
       "\n"},
      // The stream route negotiates its error bodies as well: as text, the JSON without newline.
      {"stream of no process, as text",
       "GET",
       "/proc/1/stdout",
       {},
       "",
       404,
       kText,
       R"({"code":null,"description":null,"message":"The process with ID=1 is not found"})"},
      {"stream of no process, as JSON",
       "GET",
       "/proc/1/stdin",
       {"Accept: application/json"},
       "",
       404,
       kJSON,
       R"({"code":null,"description":null,"message":"The process with ID=1 is not found"})"
       "\n"},
  };
  // Fills the store as it goes: after this loop tasks 1 to 4 exist with the statuses that the
  // templates below expect.
  for (const Row& row : rows) expectAnswer(call(row.method, row.target, row.headers, row.body), row);

  // Read back from the store: its own times, the status changes, the list in id order.
  const std::string first =
      R"({"cmd":["/bin/echo","a b"],"concurrencyRules":["x"],"created":"<utc>","description":"d",)"
      R"("env":{"A":"1","B":"2"},"id":1,"requestorId":"r1","status":"retriable_failure","timeout":0,"updated":"<utc>"})";
  // Its create named no timeout and the echo left it out, but the stored record reads back with
  // timeout 0. The times, absent from the echo as well, are there now.
  const std::string second =
      R"({"cmd":[],"concurrencyRules":null,"created":"<utc>","description":"","id":2,"requestorId":"",)"
      R"("status":"failure","timeout":0,"updated":"<utc>"})";
  const HttpAnswer one = call("GET", "/tasks/1");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.header("content-type"), kJSON);
  EXPECT_TRUE(matchesShape(one.body, first + "\n")) << one.body;
  // The two-byte characters are in the template as plain bytes, which need no escaping, and "<&>"
  // is not one of the placeholders, so both are matched literally.
  const HttpAnswer third = call("GET", "/tasks/3");
  EXPECT_TRUE(matchesShape(third.body, R"({"cmd":["x"],"concurrencyRules":null,"created":"<utc>","description":"<&>",)"
                                       R"("id":3,"requestorId":")" +
                                           accented255 +
                                           R"(","status":"new","timeout":5,"updated":"<utc>"})"
                                           "\n"))
      << third.body;
  const HttpAnswer list = call("GET", "/tasks");
  EXPECT_EQ(list.status, 200);
  // Stands last in the list. Its create had text after the first JSON value, and nothing of that
  // text may show up here.
  const std::string fourth =
      R"({"cmd":["y"],"concurrencyRules":null,"created":"<utc>","description":"d","id":4,"requestorId":"r4",)"
      R"("status":"new","timeout":0,"updated":"<utc>"})";
  // Takes off the final newline, which belongs to the answer and not to the record, so that the
  // rest can be searched for inside the list.
  const std::string thirdInList = third.body.substr(0, third.body.size() - 1);
  // The third record must appear in the list byte for byte as it did when read alone. The text
  // before it and after it is then matched by template, which also fixes the order 1, 2, 3, 4.
  const std::size_t at = list.body.find(thirdInList);
  // Has to be fatal: the position is used to cut the list in two below, and npos would give a
  // meaningless second cut.
  ASSERT_NE(at, std::string::npos) << list.body;
  EXPECT_TRUE(matchesShape(list.body.substr(0, at), "[" + first + "," + second + ",")) << list.body;
  EXPECT_TRUE(matchesShape(list.body.substr(at + thirdInList.size()), "," + fourth + "]\n")) << list.body;

  // A JSON body makes JSON the fallback of the negotiation, so an Accept without JSON passes;
  // the answer is then written as JSON under an empty Content-Type.
  expectAnswer(
      call("POST", "/tasks", {kJSONBody, "Accept: text/plain"}, R"({"cmd":[],"description":"","requestorId":"t5"})"),
      {"create whose Accept allows only text",
       "POST",
       "/tasks",
       {},
       "",
       201,
       "",
       R"({"cmd":[],"concurrencyRules":null,"description":"","id":5,"requestorId":"t5","status":"new"})"
       "\n"});

  // Stopping returns what the service wrote to its log, so messages can be checked only after the
  // last request has been made.
  const std::string log = stop(*service);
  // A refused create has no task id to log, so the line is recognised by the requestorId from the
  // request, which stands before the message.
  EXPECT_NE(log.find(" r-bad CreateTask failed: Invalid environment variable name: 1X (storage error)\n"),
            std::string::npos)
      << log;
  // Once a task exists, its lines carry its id and its requestorId as the trace.
  EXPECT_NE(log.find(" task=1 trace=r1 API: Task stopped\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" task=1 trace=r1 API: Task retry requested\n"), std::string::npos) << log;
  // No input file for the refused task, an empty one for a task without input.
  EXPECT_EQ(readFile(dir_.str() + "/data/runtime/1/stdin.txt"), "hi");
  // Existence is asked for separately because reading a missing file also gives empty text, and
  // the next line alone could not tell the two apart.
  EXPECT_TRUE(std::filesystem::exists(dir_.str() + "/data/runtime/2/stdin.txt"));
  EXPECT_EQ(readFile(dir_.str() + "/data/runtime/2/stdin.txt"), "");
  std::vector<std::string> taskDirs;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.str() + "/data/runtime")) {
    taskDirs.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order. The names are sorted as text, which agrees with
  // the order of the ids only while they have one digit; "10" would come before "2".
  std::ranges::sort(taskDirs);
  // Five creates were accepted, four in the table and one after it, and each has a directory. The
  // refused one must not have added a sixth.
  EXPECT_EQ(taskDirs, (std::vector<std::string>{"1", "2", "3", "4", "5"})) << "a refused create left files behind";
}

// Every form of date-time a create may carry, echoed in the one written form.
TEST_F(ApiE2E, CreateEchoesEveryReadableTimeInItsWrittenForm) {
  auto service = start();
  ASSERT_TRUE(service.has_value());
  // Each pair is the text sent and the text echoed. An offset is kept and not converted to UTC:
  // 11:21:07 at +0200 comes back as 11:21:07 at +02:00. Without an offset the time is written with
  // Z, missing seconds or a missing time of day become zero, the fraction always has three digits,
  // and empty text gives the start of 1970.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"2021-03-10T11:21:07.123456+02:00", "2021-03-10T11:21:07.123+02:00"},
      {"2021-03-10T11:21:07.123456-0130", "2021-03-10T11:21:07.123-01:30"},
      {"2021-03-10T11:21:07.123+02:00", "2021-03-10T11:21:07.123+02:00"},
      {"2021-03-10T11:21:07.123+0200", "2021-03-10T11:21:07.123+02:00"},
      {"2021-03-10T11:21:07Z", "2021-03-10T11:21:07.000Z"},
      {"2021-03-10T11:21:07.123456789Z", "2021-03-10T11:21:07.123Z"},
      {"2021-03-10T11:21:07", "2021-03-10T11:21:07.000Z"},
      {"2021-03-10T11:21Z", "2021-03-10T11:21:00.000Z"},
      {"2021-03-10T11:21", "2021-03-10T11:21:00.000Z"},
      {"2021-03-10 11:21:07", "2021-03-10T11:21:07.000Z"},
      {"2021-03-10", "2021-03-10T00:00:00.000Z"},
      {"", "1970-01-01T00:00:00.000Z"},
  };
  // Counts along with the ids the fresh store gives out. If one create is refused, later rows
  // expect an id that is too high and fail as well, so the first failure is the one to look at.
  int id = 0;
  for (const auto& [sent, written] : forms) {
    const std::string n = std::to_string(++id);
    // The time goes in as "updated", which a create echoes like any other member it has read.
    const std::string body = R"({"cmd":[],"description":"","requestorId":"","updated":")" + sent + "\"}";
    expectAnswer(call("POST", "/tasks", {kJSONBody}, body),
                 {"updated " + sent,
                  "POST",
                  "/tasks",
                  {},
                  "",
                  201,
                  kJSON,
                  R"({"cmd":[],"concurrencyRules":null,"description":"","id":)" + n +
                      R"(,"requestorId":"","status":"new","updated":")" + written + "\"}\n"});
  }
  stop(*service);
}

// Store failures name the failed call, the store's error and its type; a failed create is 400.
TEST_F(ApiE2E, StoreFailuresAreAnsweredWithTheFailedCall) {
  auto service = start();
  ASSERT_TRUE(service.has_value());
  const std::string db = dir_.str() + "/data/db/db.sqlite3";
  const std::string task = R"({"cmd":[],"description":"d","requestorId":"r"})";
  // Prepares a task that has already failed. A retry of a task in another status is answered with
  // 404 before anything is written, so it would never reach the failing update below.
  ASSERT_EQ(call("POST", "/tasks", {kJSONBody}, task).status, 201);
  ASSERT_EQ(call("POST", "/tasks/1/stop").status, 204);
  // Wraps a message in the error body the handlers send, newline included. The message is put in
  // as it is, so it must not hold characters that JSON needs escaped.
  const auto failed = [](const std::string& message) {
    return R"({"code":null,"description":null,"message":")" + message + "\"}\n";
  };

  // The triggers abort each insert and update on the tasks table with a text of their own, which
  // must come back in the answer. Reads go on working, so a stop or a retry still finds its task
  // and fails only at the write.
  execSql(db,
          "CREATE TRIGGER no_insert BEFORE INSERT ON tasks BEGIN SELECT RAISE(ABORT, 'no task insert'); END;"
          "CREATE TRIGGER no_update BEFORE UPDATE ON tasks BEGIN SELECT RAISE(ABORT, 'no task update'); END");
  // Stop and retry fail in the same store call and so give the same message. The create is
  // answered with 400 and not 500, although the cause is the store there too.
  const std::vector<Row> writes = {
      {"insert",
       "POST",
       "/tasks",
       {kJSONBody},
       task,
       400,
       kJSON,
       failed("CreateTask failed: no task insert (storage error)")},
      {"stop",
       "POST",
       "/tasks/1/stop",
       {},
       "",
       500,
       kJSON,
       failed("UpdateTaskStatusById failed: no task update (storage error)")},
      {"retry",
       "POST",
       "/tasks/1/retry",
       {},
       "",
       500,
       kJSON,
       failed("UpdateTaskStatusById failed: no task update (storage error)")},
  };
  for (const Row& row : writes) expectAnswer(call(row.method, row.target, row.headers, row.body), row);
  // The triggers must be gone before the next step, whose create has to get past the insert to
  // reach the writing of its input file.
  execSql(db, "DROP TRIGGER no_insert; DROP TRIGGER no_update");

  // The input file cannot be written where a plain file holds the task's directory name.
  std::ofstream(dir_.str() + "/data/runtime/2") << "in the way";
  // The next task will get id 2, since the aborted insert left no row behind, and so this is the
  // path its directory would need.
  const std::string runtime2 = dir_.str() + "/data/runtime/2";
  // With a plain file in that place the open fails as "not a directory". This failure comes from
  // the file system and is answered with 500, while a failed insert gave 400.
  expectAnswer(call("POST", "/tasks", {kJSONBody}, task),
               {"input file",
                "POST",
                "/tasks",
                {},
                "",
                500,
                kJSON,
                failed("Stdin.Write failed: open " + runtime2 + "/stdin.txt: not a directory (file error)")});
  // The input is made durable before the row commits, so no task is left without it.
  EXPECT_EQ(call("GET", "/tasks/2").status, 404);
  // Clears the way again, so that nothing but the store is broken in the steps that follow.
  std::filesystem::remove(runtime2);

  // Hiding the table under another name makes each read of it fail without losing its rows, and it
  // can be undone. The tasks table stays in place, so the stop of task 1 gets as far as looking
  // for its started processes.
  execSql(db, "ALTER TABLE processes RENAME TO processes_gone");
  const std::string noProcesses = "no such table: processes (storage error)";
  // Each route names its own store call in front of the same cause, so the message tells which
  // query failed. The stream route negotiates this error too: as text it is the same JSON without
  // the final newline, which is why that row does not use the helper.
  const std::vector<Row> processReads = {
      {"task stop",
       "POST",
       "/tasks/1/stop",
       {},
       "",
       500,
       kJSON,
       failed("GetStartedProcessesByTaskId failed: " + noProcesses)},
      {"list by task",
       "GET",
       "/tasks/1/proc",
       {},
       "",
       500,
       kJSON,
       failed("GetProcessesByTaskId failed: " + noProcesses)},
      {"list", "GET", "/proc", {}, "", 500, kJSON, failed("GetAllProcesses failed: " + noProcesses)},
      {"one", "GET", "/proc/1", {}, "", 500, kJSON, failed("GetProcessByID failed: " + noProcesses)},
      {"stream as text",
       "GET",
       "/proc/1/stdout",
       {},
       "",
       500,
       kText,
       R"({"code":null,"description":null,"message":"GetProcessByID failed: )" + noProcesses + "\"}"},
      {"stream as JSON",
       "GET",
       "/proc/1/stderr",
       {"Accept: application/json"},
       "",
       500,
       kJSON,
       failed("GetProcessByID failed: " + noProcesses)},
      {"process stop",
       "POST",
       "/proc/1/stop",
       {},
       "",
       500,
       kJSON,
       failed("GetStartedProcessesById failed: " + noProcesses)},
  };
  for (const Row& row : processReads) expectAnswer(call(row.method, row.target, row.headers, row.body), row);
  // The processes table comes back in the same step that hides the tasks, so the failures below
  // can only name the tasks table.
  execSql(db, "ALTER TABLE processes_gone RENAME TO processes; ALTER TABLE tasks RENAME TO tasks_gone");
  const std::string noTasks = "no such table: tasks (storage error)";
  // For stop and retry the failing call is now the first read of the task and not the update seen
  // earlier.
  const std::vector<Row> taskReads = {
      {"list", "GET", "/tasks", {}, "", 500, kJSON, failed("GetAllTasks failed: " + noTasks)},
      {"one", "GET", "/tasks/1", {}, "", 500, kJSON, failed("GetTaskByID failed: " + noTasks)},
      {"stop", "POST", "/tasks/1/stop", {}, "", 500, kJSON, failed("GetTaskByID failed: " + noTasks)},
      {"retry", "POST", "/tasks/1/retry", {}, "", 500, kJSON, failed("GetTaskByID failed: " + noTasks)},
  };
  for (const Row& row : taskReads) expectAnswer(call(row.method, row.target, row.headers, row.body), row);
  execSql(db, "ALTER TABLE tasks_gone RENAME TO tasks");
  EXPECT_EQ(call("GET", "/tasks/1/proc").body, "[]\n") << "the store works again";

  const std::string log = stop(*service);
  // The requestorId "r" stands in front of the message, although neither create left a task.
  EXPECT_NE(log.find(" r CreateTask failed: no task insert (storage error)\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" r Stdin.Write failed: "), std::string::npos) << log;
}

// --- Process endpoints on processes that ran ------------------------------------------------------

// The service runs its tasks as units of unithost on a private bus; processes are read, their
// streams negotiated, and stopped one by one or with their task.
class ProcessAnswersE2E : public ApiE2E {
 protected:
  void SetUp() override {
    ApiE2E::SetUp();
    writeConfig("tools: {dir: " + StandInToolsDir() + "}\ntimeouts: {process: {stop: 1s, probePeriod: 1s}}\n");
  }

  // Creates a task; returns its id.
  std::int64_t create(const std::string& body) {
    const HttpAnswer created = call("POST", "/tasks", {kJSONBody}, body);
    // A refusal is recorded but does not end the test. The 0 returned in that case, without
    // parsing the body, is no id that a task gets, so callers should look for failures before they
    // go on.
    EXPECT_EQ(created.status, 201) << created.body;
    return created.status == 201 ? nlohmann::json::parse(created.body).at("id").get<std::int64_t>() : 0;
  }

  // The task's processes once `done` holds for them (30 s at most); polled, as nothing signals
  // a try's start (a task's end is waited for instead: processesOfEnded).
  nlohmann::json processesWhen(std::int64_t task, const std::function<bool(const nlohmann::json&)>& done) {
    nlohmann::json processes;
    for (const auto until = std::chrono::steady_clock::now() + kDeadline; std::chrono::steady_clock::now() < until;) {
      const HttpAnswer answer = call("GET", "/tasks/" + std::to_string(task) + "/proc");
      // Parsing without exceptions turns a broken body into a value that is not an array, so a bad
      // answer only costs one more round.
      processes = nlohmann::json::parse(answer.body, nullptr, false);
      // The caller's condition is asked only about a proper list, so it may use size and index
      // without checking the type.
      if (answer.status == 200 && processes.is_array() && done(processes)) return processes;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // After the time limit the last list seen is both reported and returned, so a caller still
    // gets a value to work with, possibly one that does not meet its condition.
    ADD_FAILURE() << "task " << task << " did not get there: " << processes.dump();
    return processes;
  }

  // The id of the task's only process once it has `status`.
  std::int64_t onlyProcessWith(std::int64_t task, const std::string& status) {
    // The size is tested before the first element is read, as a task just created may have no
    // process yet. For "started" the pid is awaited too, because the record is checked later with
    // a pid in it.
    const nlohmann::json processes = processesWhen(task, [&](const nlohmann::json& list) {
      return list.size() == 1 && list[0].value("status", "") == status &&
             (status != "started" || list[0].contains("pid"));
    });
    // If time ran out while the one process had another status, its id is still returned. The
    // failure is already recorded by then, so the caller has to check for failures and not for 0.
    return processes.size() == 1 ? processes[0].at("id").get<std::int64_t>() : 0;
  }

  // The task's status once it has ended ("success" or "failure"), waited for by the task's own
  // route (30 s at most, in waits shorter than a read's time-out).
  std::string endedTaskStatus(std::int64_t task) {
    std::string status;
    for (const auto until = std::chrono::steady_clock::now() + kDeadline; std::chrono::steady_clock::now() < until;) {
      // Asks the service to hold the answer for up to five seconds, so the loop needs no sleep of
      // its own. A request begun just before the limit may end a little after it.
      const HttpAnswer answer = call("GET", "/tasks/" + std::to_string(task) + "?wait=5s");
      const nlohmann::json read = nlohmann::json::parse(answer.body, nullptr, false);
      // Reading a member with a default works only on an object and throws on other values, so
      // anything else counts as no status yet.
      status = read.is_object() ? read.value("status", "") : "";
      if (status == "success" || status == "failure") break;
    }
    // When time runs out this is the last status seen, not an error; the caller decides whether it
    // is one of the two ends.
    return status;
  }

  // The task's processes once the task has ended: a try's end is recorded on its process
  // before its task.
  nlohmann::json processesOfEnded(std::int64_t task) {
    // Waiting for the task is enough to read the processes only once, since a process has its end
    // recorded before its task does. Reading them first could show a process that is still
    // started.
    const std::string ended = endedTaskStatus(task);
    EXPECT_TRUE(ended == "success" || ended == "failure") << "task " << task << " is " << ended;
    return nlohmann::json::parse(call("GET", "/tasks/" + std::to_string(task) + "/proc").body, nullptr, false);
  }

  // The id of the only process of the ended task, which has `status`.
  std::int64_t onlyProcessOfEnded(std::int64_t task, const std::string& status) {
    const nlohmann::json processes = processesOfEnded(task);
    // The checks are made in this order so that the first element is read only from a list known
    // to have exactly one.
    if (!processes.is_array() || processes.size() != 1 || processes[0].value("status", "") != status) {
      ADD_FAILURE() << "task " << task << " did not end with one '" << status << "' process: " << processes.dump();
      return 0;
    }
    return processes[0].at("id").get<std::int64_t>();
  }

  // Reads once and does not wait, so it suits only a status that must already stand when it is
  // called.
  std::string taskStatus(std::int64_t task) {
    return nlohmann::json::parse(call("GET", "/tasks/" + std::to_string(task)).body).value("status", "");
  }
};

TEST_F(ProcessAnswersE2E, ProcessEndpointsAnswerWithTheirRecordsStreamsAndMessages) {
  ASSERT_EQ(::chmod(dir_.str().c_str(), 0755), 0);
  auto bus = PrivateBus::Start("252");
  ASSERT_OK(bus);
  // The bus object is declared before the service, so it is destroyed after it, and the service
  // does not lose its bus while it still runs.
  auto service = start({"DBUS_SYSTEM_BUS_ADDRESS=" + (*bus)->address(), "TZ=UTC"});
  ASSERT_TRUE(service.has_value());

  // "in\n" as input; output with a byte that is not UTF-8 and characters JSON writers like to escape.
  const std::int64_t output =
      create(R"({"cmd":["/bin/sh","-c","cat; printf 'out\\377<&>\\n'; echo err >&2"],"description":"output",)"
             R"("requestorId":"p-out","stdin":"aW4K"})");
  // The exit code 3 is looked for twice below: in the process record, and in the record of the
  // second try after the retry.
  const std::int64_t failing =
      create(R"({"cmd":["/bin/sh","-c","exit 3"],"description":"failing","requestorId":"p-fail"})");
  // The two sleepers give a running process for each way of stopping: this one is stopped through
  // its own route, the next through its task. Their 30 seconds must outlast the reads in between.
  const std::int64_t stoppedAlone =
      create(R"({"cmd":["/bin/sleep","30"],"description":"stopped alone","requestorId":"p-alone"})");
  const std::int64_t stoppedWithTask =
      create(R"({"cmd":["/bin/sleep","30"],"description":"stopped with its task","requestorId":"p-task"})");

  const std::int64_t out = onlyProcessOfEnded(output, "success");
  const std::int64_t fail = onlyProcessOfEnded(failing, "failure");
  const std::int64_t alone = onlyProcessWith(stoppedAlone, "started");
  const std::int64_t withTask = onlyProcessWith(stoppedWithTask, "started");
  // The helpers report trouble without ending the test and may return 0. Going on would fill the
  // tables below with targets such as /proc/0 and bury the first cause under many others.
  ASSERT_FALSE(HasFailure());
  const auto id = [](std::int64_t n) { return std::to_string(n); };

  // Records: an ended process has exitCode and pid, a running one pid only.
  const std::string ended = R"({"completed":"<utc>","exitCode":0,"id":)" + id(out) +
                            R"(,"pid":<n>,"started":"<utc>","status":"success","taskId":)" + id(output) + "}";
  // The members completed and exitCode are absent here, not null, as long as the process runs.
  const std::string running =
      R"({"id":)" + id(alone) + R"(,"pid":<n>,"started":"<utc>","status":"started","taskId":)" + id(stoppedAlone) + "}";
  struct Shape {
    std::string target, shape;
  };
  // The list of a task and the single record must show the same process in the same form, once
  // inside brackets and once alone.
  const std::vector<Shape> records = {
      {"/proc/" + id(out), ended + "\n"},
      {"/tasks/" + id(output) + "/proc", "[" + ended + "]\n"},
      {"/proc/" + id(fail), R"({"completed":"<utc>","exitCode":3,"id":)" + id(fail) +
                                R"(,"pid":<n>,"started":"<utc>","status":"failure","taskId":)" + id(failing) + "}\n"},
      {"/proc/" + id(alone), running + "\n"},
  };
  for (const Shape& record : records) {
    SCOPED_TRACE(record.target);
    const HttpAnswer answer = call("GET", record.target);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), kJSON);
    EXPECT_TRUE(matchesShape(answer.body, record.shape)) << answer.body;
  }
  const nlohmann::json all = nlohmann::json::parse(call("GET", "/proc").body);
  // Four tasks were created and each has had one try so far; the retry that adds a fifth process
  // comes later in this test.
  ASSERT_EQ(all.size(), 4u);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].at("id"), all[i].at("id"));

  // Streams, and how their answers are negotiated.
  const std::string stdout_ = "/proc/" + id(out) + "/stdout";
  // The command copies its input first, so "in" comes before "out". The octal 377 in the command
  // and the hexadecimal ff here are the same byte, one that never occurs in valid UTF-8.
  const std::string raw = "in\nout\xff<&>\n";
  // The same output as one JSON string: newlines are written as escapes, the invalid byte has
  // become the three bytes of U+FFFD, and the newline after the closing quote belongs to the
  // answer.
  const std::string asJSON = "\"in\\nout\xef\xbf\xbd<&>\\n\"\n";
  const std::vector<Row> streams = {
      {"no Accept: raw text", "GET", stdout_, {}, "", 200, kText, raw},
      {"*/*: raw text", "GET", stdout_, {"Accept: */*"}, "", 200, kText, raw},
      {"*: raw text", "GET", stdout_, {"Accept: *"}, "", 200, kText, raw},
      {"an empty Accept asks for nothing in particular: raw text", "GET", stdout_, {"Accept: "}, "", 200, kText, raw},
      {"text with a charset: text/plain alone",
       "GET",
       stdout_,
       {"Accept: text/plain; charset=utf-8"},
       "",
       200,
       kText,
       raw},
      {"JSON: one string, invalid UTF-8 replaced, <&> kept",
       "GET",
       stdout_,
       {"Accept: application/json"},
       "",
       200,
       kJSON,
       asJSON},
      {"JSON in capitals", "GET", stdout_, {"Accept: APPLICATION/JSON"}, "", 200, kJSON, asJSON},
      {"the higher quality wins",
       "GET",
       stdout_,
       {"Accept: text/plain;q=0.5, application/json"},
       "",
       200,
       kJSON,
       asJSON},
      {"quality beats order", "GET", stdout_, {"Accept: application/json;q=0.2, text/*;q=0.3"}, "", 200, kText, raw},
      {"equal qualities: the plain type over type/*",
       "GET",
       stdout_,
       {"Accept: text/*;q=0.5, application/json;q=0.5"},
       "",
       200,
       kJSON,
       asJSON},
      {"equal qualities: a type with parameters over a plain one",
       "GET",
       stdout_,
       {"Accept: application/json, text/plain;format=flowed"},
       "",
       200,
       kText,
       raw},
      {"equal qualities and entries: the earlier offer",
       "GET",
       stdout_,
       {"Accept: application/*, text/*"},
       "",
       200,
       kText,
       raw},
      {"q=0 never matches, */* still does", "GET", stdout_, {"Accept: text/plain;q=0, */*;q=0.1"}, "", 200, kText, raw},
      {"q=0 for text leaves JSON",
       "GET",
       stdout_,
       {"Accept: text/plain;q=0, application/json;q=0.1"},
       "",
       200,
       kJSON,
       asJSON},
      {"an unparsable entry is skipped", "GET", stdout_, {"Accept: garbage, application/json"}, "", 200, kJSON, asJSON},
      {"Accept over two header lines",
       "GET",
       stdout_,
       {"Accept: image/png", "Accept: application/json"},
       "",
       200,
       kJSON,
       asJSON},
      {"percent-encoded stream name", "GET", "/proc/" + id(out) + "/std%6Fut", {}, "", 200, kText, raw},
      {"stderr", "GET", "/proc/" + id(out) + "/stderr", {}, "", 200, kText, "err\n"},
      {"stdin", "GET", "/proc/" + id(out) + "/stdin", {}, "", 200, kText, "in\n"},
      {"empty stdin as text", "GET", "/proc/" + id(alone) + "/stdin", {}, "", 200, kText, ""},
      {"empty stdin as JSON",
       "GET",
       "/proc/" + id(alone) + "/stdin",
       {"Accept: application/json"},
       "",
       200,
       kJSON,
       "\"\"\n"},
      {"empty stdout of a running process", "GET", "/proc/" + id(alone) + "/stdout", {}, "", 200, kText, ""},
      {"stdout of no process",
       "GET",
       "/proc/999/stdout",
       {},
       "",
       404,
       kText,
       R"({"code":null,"description":null,"message":"The process with ID=999 is not found"})"},
      {"HEAD of a stream", "HEAD", stdout_, {}, "", 405, kJSON, "", {"GET"}},
      {"stdlog",
       "GET",
       "/proc/" + id(out) + "/stdlog",
       {"Accept: text/plain"},
       "",
       422,
       kJSON,
       R"({"code":606,"message":"stream in path should be one of [stdin stdout stderr]"})"},
  };
  for (const Row& row : streams) expectAnswer(call(row.method, row.target, row.headers, row.body), row);

  // A stream whose file is gone.
  const std::string failedStdout = dir_.str() + "/data/runtime/" + id(failing) + "/" + id(fail) + "/stdout.txt";
  // Removing returns false when there was nothing to remove, so this also shows that the path is
  // the one where the service had put the file.
  ASSERT_TRUE(std::filesystem::remove(failedStdout));
  // The expected message carries the same path, so it must be built from the same string as the
  // removal above.
  const std::string gone = "Stream 'stdout' of the process with ID=" + id(fail) + " is not found: open " +
                           failedStdout + ": no such file or directory";
  const std::vector<Row> missing = {
      {"missing stream as text",
       "GET",
       "/proc/" + id(fail) + "/stdout",
       {},
       "",
       404,
       kText,
       R"({"code":null,"description":null,"message":")" + gone + R"("})"},
      {"missing stream as JSON",
       "GET",
       "/proc/" + id(fail) + "/stdout",
       {"Accept: application/json"},
       "",
       404,
       kJSON,
       R"({"code":null,"description":null,"message":")" + gone + "\"}\n"},
  };
  for (const Row& row : missing) expectAnswer(call(row.method, row.target, row.headers, row.body), row);

  // Stops and retries by status.
  const auto notStarted = [&](std::int64_t process) {
    return R"({"code":null,"description":null,"message":"Single started process with ID=)" + id(process) +
           " is not found\"}\n";
  };
  // The order matters. Each running process is stopped once with success and is then no longer
  // "started", so the second request gets 404. For the second sleeper the first stop goes through
  // its task and the second straight to the process. The retry comes last because it sets the
  // failed task running again, and the checks after the loop wait for that new try.
  const std::vector<Row> stops = {
      {"stop of a succeeded process", "POST", "/proc/" + id(out) + "/stop", {}, "", 404, kJSON, notStarted(out)},
      {"stop of a failed process", "POST", "/proc/" + id(fail) + "/stop", {}, "", 404, kJSON, notStarted(fail)},
      {"retry of a succeeded task",
       "POST",
       "/tasks/" + id(output) + "/retry",
       {},
       "",
       404,
       kJSON,
       R"({"code":null,"description":null,"message":"Task with ID=)" + id(output) +
           " doesn't have 'failure' status\"}\n"},
      {"stop of a running process", "POST", "/proc/" + id(alone) + "/stop", {}, "", 204, std::nullopt, ""},
      {"stop of the same process again", "POST", "/proc/" + id(alone) + "/stop", {}, "", 404, kJSON, notStarted(alone)},
      {"stop of a task with a running process",
       "POST",
       "/tasks/" + id(stoppedWithTask) + "/stop",
       {},
       "",
       204,
       std::nullopt,
       ""},
      {"stop of its process afterwards",
       "POST",
       "/proc/" + id(withTask) + "/stop",
       {},
       "",
       404,
       kJSON,
       notStarted(withTask)},
      {"retry of a failed task", "POST", "/tasks/" + id(failing) + "/retry", {}, "", 204, std::nullopt, ""},
  };
  for (const Row& row : stops) expectAnswer(call(row.method, row.target, row.headers, row.body), row);

  // A stopped process keeps "stopped" whichever of the handler and the unit monitor records it
  // first; the exit code is there only when the monitor saw the unit end.
  for (const auto& [task, process] : {std::pair{stoppedAlone, alone}, std::pair{stoppedWithTask, withTask}}) {
    SCOPED_TRACE(task);
    // Holds for both ways: stopping the only process through its own route leaves its task failed,
    // just as stopping the task does.
    EXPECT_EQ(taskStatus(task), "failure");
    const HttpAnswer record = call("GET", "/proc/" + id(process));
    EXPECT_TRUE(matchesShape(record.body, R"({"completed":"<utc>",<exitCode>"id":)" + id(process) +
                                              R"(,"pid":<n>,"started":"<utc>","status":"stopped","taskId":)" +
                                              id(task) + "}\n"))
        << record.body;
  }
  // The retried task runs again: two failed processes in id order.
  const nlohmann::json tries = processesOfEnded(failing);
  // Fatal, because the lines below read two elements by index.
  ASSERT_EQ(tries.size(), 2u);
  // The first try keeps its record and its id; the retry adds a process and does not reuse the old
  // one.
  EXPECT_EQ(tries[0].at("id"), fail);
  EXPECT_GT(tries[1].at("id"), fail);
  EXPECT_EQ(tries[1].at("status"), "failure");
  EXPECT_EQ(tries[1].at("exitCode"), 3);
  EXPECT_EQ(taskStatus(failing), "failure");
  // Every process of the task reads the task's one input.
  EXPECT_EQ(call("GET", "/proc/" + tries[1].at("id").dump() + "/stdin").body, "");

  const std::string log = stop(*service);
  // A process stopped by its own route is logged with the ids of task and process but, in the text
  // looked for here, directly followed by the message, without the trace that the lines of a task
  // stop carry.
  EXPECT_NE(log.find(" task=" + id(stoppedAlone) + " process=" + id(alone) + " API: Process stopped\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" task=" + id(stoppedWithTask) + " process=" + id(withTask) +
                     " trace=p-task API: Process of the task stopped\n"),
            std::string::npos)
      << log;
  // A task stop leaves two lines, one for the process it ended and this one for the task itself.
  EXPECT_NE(log.find(" task=" + id(stoppedWithTask) + " trace=p-task API: Task stopped\n"), std::string::npos) << log;
}

// A unit that will not stop, a store that will not record the stop, and a unit that ended
// while the store could not record it.
TEST_F(ProcessAnswersE2E, FailedStopsAreAnsweredWithTheirCause) {
  ASSERT_EQ(::chmod(dir_.str().c_str(), 0755), 0);
  // unitspawn refuses "stop" while the flag file exists.
  const std::string tools = dir_.str() + "/tools";
  // Only the existence of this file counts, not its content. The test can thus switch the refusal
  // on and off while the service runs, without a restart.
  const std::string flag = dir_.str() + "/refuse-stop";
  std::filesystem::create_directories(tools);
  // The stream is a temporary and is closed at the end of the statement, so the script is complete
  // before it is made executable and run. Calls other than a refused stop are handed on by exec
  // with their arguments unchanged, so units start as usual.
  std::ofstream(tools + "/unitspawn") << "#!/bin/sh\nif [ \"$1\" = stop ] && [ -e " << flag
                                      << " ]; then echo 'unit refuses to stop' >&2; exit 1; fi\nexec "
                                      << UnitspawnPath() << " \"$@\"\n";
  // A file made by a stream has no execute permission, and without it the service could not run
  // the wrapper.
  ASSERT_EQ(::chmod((tools + "/unitspawn").c_str(), 0755), 0);
  // The configuration names one directory for the tools, so the unchanged one has to be found
  // there beside the wrapper.
  std::filesystem::create_symlink(LimitexecPath(), tools + "/limitexec");
  writeConfig("tools: {dir: " + tools + "}\ntimeouts: {process: {stop: 1s, probePeriod: 1s}}\n");
  auto bus = PrivateBus::Start("252");
  ASSERT_OK(bus);
  auto service = start({"DBUS_SYSTEM_BUS_ADDRESS=" + (*bus)->address(), "TZ=UTC"});
  ASSERT_TRUE(service.has_value());
  const std::string db = dir_.str() + "/data/db/db.sqlite3";

  const std::string sleeper = R"({"cmd":["/bin/sleep","30"],"description":"sleeper","requestorId":"s"})";
  // Four equal sleepers, one for each case, so that a half-done stop in one case cannot touch
  // another: two whose unit refuses to stop, two whose stop cannot be recorded, and in each pair
  // one is stopped as a process and one by its task.
  const std::int64_t refusing = create(sleeper);
  const std::int64_t refusingTask = create(sleeper);
  const std::int64_t unrecorded = create(sleeper);
  const std::int64_t unrecordedTask = create(sleeper);
  // Maps each task to its only process. The expected messages and targets are built from it later,
  // and the lambda below reads it at the time of the call, so entries added afterwards count too.
  std::map<std::int64_t, std::int64_t> process;
  for (std::int64_t task : {refusing, refusingTask, unrecorded, unrecordedTask}) {
    process[task] = onlyProcessWith(task, "started");
  }
  ASSERT_FALSE(HasFailure());
  const auto id = [](std::int64_t n) { return std::to_string(n); };
  const auto failed = [](const std::string& message) {
    return R"({"code":null,"description":null,"message":")" + message + "\"}\n";
  };
  const auto refused = [&](std::int64_t task) {
    // The unit's name carries the id of the process, not of the task. The wrapper's exit status
    // and its line on standard error both become part of the answer.
    return failed("Failed to stop the process unit 'run-orvex-task-" + id(process[task]) +
                  ".service': exit status 1 (unit refuses to stop)");
  };

  // Creates the flag and closes it at once; from here on the wrapper refuses to stop units.
  std::ofstream(flag) << "";
  const std::vector<Row> refusals = {
      {"process stop", "POST", "/proc/" + id(process[refusing]) + "/stop", {}, "", 500, kJSON, refused(refusing)},
      {"task stop", "POST", "/tasks/" + id(refusingTask) + "/stop", {}, "", 500, kJSON, refused(refusingTask)},
  };
  for (const Row& row : refusals) expectAnswer(call(row.method, row.target, row.headers, row.body), row);
  // The flag goes before the next cases, which need units that do stop, so that their failure can
  // come only from the store.
  std::filesystem::remove(flag);
  // The task was failed before its processes were touched; the processes still run.
  EXPECT_EQ(taskStatus(refusingTask), "failure");
  // A failed stop of a single process leaves its task as it was, unlike the task stop above, which
  // has already marked its task as failed.
  EXPECT_EQ(taskStatus(refusing), "processing");

  // Processes cannot leave "started" in the store; a short task ends meanwhile.
  execSql(db,
          "CREATE TRIGGER no_end BEFORE UPDATE ON processes WHEN NEW.status <> 'started' "
          "BEGIN SELECT RAISE(ABORT, 'no process update'); END");
  // Created with the trigger in place. The trigger lets updates through that keep "started", so
  // the try begins normally and only its end cannot be stored.
  const std::int64_t ended = create(R"({"cmd":["/bin/true"],"description":"short","requestorId":"e"})");
  // There is no race with the quick end of the command, because the record cannot leave "started"
  // while the trigger exists.
  process[ended] = onlyProcessWith(ended, "started");
  const std::string endLine =
      " process=" + id(process[ended]) + " Failed to update process status to 'success': no process update";
  // Waits until the log shows that the end of the unit was noticed and could not be stored. Only
  // then does the last row below meet a unit that has ended and not one still running.
  ASSERT_TRUE(service->WaitForError(endLine, kDeadline)) << service->errText();
  // In the first two rows the unit can be stopped but recording the stop fails, which gives 500.
  // In the third the unit has already ended, and the stop is answered with 204 although nothing
  // was stored.
  const std::vector<Row> unrecordedStops = {
      {"process stop",
       "POST",
       "/proc/" + id(process[unrecorded]) + "/stop",
       {},
       "",
       500,
       kJSON,
       failed("CompleteProcess failed: no process update (storage error)")},
      {"task stop",
       "POST",
       "/tasks/" + id(unrecordedTask) + "/stop",
       {},
       "",
       500,
       kJSON,
       failed("CompleteProcess failed: no process update (storage error)")},
      {"stop of a process whose unit has ended: left to the monitor",
       "POST",
       "/proc/" + id(process[ended]) + "/stop",
       {},
       "",
       204,
       std::nullopt,
       ""},
  };
  for (const Row& row : unrecordedStops) expectAnswer(call(row.method, row.target, row.headers, row.body), row);
  // Shows that the 204 above left the record alone: it still says "started" and was not marked as
  // stopped.
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/proc/" + id(process[ended])).body).value("status", ""), "started");
  execSql(db, "DROP TRIGGER no_end");

  // The refused ones stop once the unit lets them.
  const std::vector<Row> retries = {
      {"process stop again", "POST", "/proc/" + id(process[refusing]) + "/stop", {}, "", 204, std::nullopt, ""},
      {"task stop again", "POST", "/tasks/" + id(refusingTask) + "/stop", {}, "", 204, std::nullopt, ""},
  };
  for (const Row& row : retries) expectAnswer(call(row.method, row.target, row.headers, row.body), row);
  // Comparing with the ids noted at the start also shows that each task still has its one process:
  // no further try was begun in between.
  for (std::int64_t task : {refusing, refusingTask}) EXPECT_EQ(onlyProcessWith(task, "stopped"), process[task]);
  stop(*service);
}

// A command word with a NUL byte would run cut short at it: the try fails without running.
TEST_F(ProcessAnswersE2E, CommandWithANulByteFailsWithoutRunning) {
  ASSERT_EQ(::chmod(dir_.str().c_str(), 0755), 0);
  auto bus = PrivateBus::Start("252");
  ASSERT_OK(bus);
  auto service = start({"DBUS_SYSTEM_BUS_ADDRESS=" + (*bus)->address(), "TZ=UTC"});
  ASSERT_TRUE(service.has_value());
  // The file the command would create. Its absence at the end is the proof that no part of the
  // command ran.
  const std::string marker = dir_.str() + "/ran";
  // The JSON escape becomes a NUL byte inside the third word. Cut at that byte, the shell would
  // get only the touch, create the file and end with 0, a success. A failed process alone would
  // not be enough, as the whole text ends with exit 7, so the file is checked as well.
  const std::int64_t task = create(R"({"cmd":["/bin/sh","-c","touch )" + marker +
                                   R"(\u0000; exit 7"],"description":"nul","requestorId":"n"})");
  // The helper has already reported a task without exactly one failed process; this line makes its
  // returned id count too.
  EXPECT_NE(onlyProcessOfEnded(task, "failure"), 0);
  EXPECT_EQ(taskStatus(task), "failure");
  EXPECT_FALSE(std::filesystem::exists(marker));
  stop(*service);
}

}  // namespace
}  // namespace kestrane::testing
