/*
 * Checks the two embedded texts of the service's Swagger 2.0 document, SwaggerJSON and
 * FlatSwaggerJSON, against a file on disk, against each other and against tables written out here.
 * The detailed tables are checked on the written form; the comparison test then edits a parsed
 * copy of that form and requires it to equal the flattened one, which carries those findings over.
 * Tests share no state, because written() and flat() parse a new copy at each call. The last test
 * goes beyond the text: it builds records from the examples and passes them to the readers and
 * validators of the models.
 */
#include "restapi/swagger_document.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "models/process.h"
#include "models/task.h"
#include "test_util.h"

namespace kestrane::restapi {
namespace {

using nlohmann::json;

// Parses anew at each call, so a test may edit its copy, as the comparison of the two forms does,
// without touching what other tests see. Malformed text makes json::parse throw, which fails the
// calling test.
json written() { return json::parse(SwaggerJSON); }
json flat() { return json::parse(FlatSwaggerJSON); }

// The operation keys that a Swagger 2.0 path item can hold. A path item may also have members that
// are not operations, such as shared parameters, so forEachOperation looks for these names instead
// of taking each member.
const char* const kMethods[] = {"get", "put", "post", "delete", "options", "head", "patch"};

// Calls fn(path, method, operation) for every operation of the document.
template <typename Fn>
void forEachOperation(json& doc, Fn fn) {
  // The document is taken by non-const reference so that fn can edit an operation in place. On a
  // document without "paths" this access adds a null member and the loop runs zero times, which
  // shows up in the tests that count what they visited.
  for (auto& [path, item] : doc["paths"].items()) {
    for (const char* method : kMethods) {
      // The contains check must come first: operator[] on a mutable json would insert a null
      // member for a missing method, and the document under test would gain operations by being
      // read.
      if (item.contains(method)) fn(path, std::string(method), item[method]);
    }
  }
}

TEST(SwaggerDocument, WrittenFormIsTheRepositoryFileByteForByte) {
  // Binary mode keeps line endings as they are on disk; a text-mode read may translate them on
  // some platforms and spoil a byte comparison.
  std::ifstream in(KESTRANE_SWAGGER_JSON_PATH, std::ios::binary);
  ASSERT_TRUE(in) << KESTRANE_SWAGGER_JSON_PATH;
  // With parentheses instead of braces this could be read as the declaration of a function. The
  // two iterators select the range constructor, which reads up to the end of the file.
  const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(SwaggerJSON, file);
}

TEST(SwaggerDocument, BothFormsAreJSONDocumentsOfOpenAPI2) {
  for (std::string_view text : {SwaggerJSON, FlatSwaggerJSON}) {
    json doc;
    // A parse error ends the test here, so the version check below does not run on a null
    // document.
    ASSERT_NO_THROW(doc = json::parse(text));
    EXPECT_EQ(doc["swagger"], "2.0");
  }
}

// The flattened form is the written one with exactly three changes: shared error responses
// copied into the operations, "minimum": 0 on the task's timeout, JSON first on the stream
// operation. Applying those to the written form must give the flattened form, member for member.
TEST(SwaggerDocument, FlatFormDiffersFromWrittenInExactlyThreePoints) {
  // Only this copy is edited, step by step, until it should equal the flattened form; the
  // flattened form stays const as the fixed target.
  json expected = written();
  const json actual = flat();

  // The written form really has what the flattened one changes.
  int references = 0;
  // An ASSERT inside this lambda returns from the lambda alone: the rest of that operation is
  // skipped, while the other operations and the comparison at the end still run.
  forEachOperation(expected, [&](const std::string&, const std::string&, json& op) {
    for (auto& [status, response] : op["responses"].items()) {
      // Responses written out in the operation, such as the successful ones, are the same in both
      // forms and stay untouched.
      if (!response.contains("$ref")) continue;
      // Copied into a string of its own because the assignment below overwrites the object that
      // holds the reference.
      const std::string ref = response["$ref"];
      ASSERT_EQ(ref.rfind("#/responses/Error", 0), 0u) << ref;
      // Cuts the 12 characters of "#/responses/", so "#/responses/Error404" looks up "Error404" in
      // the shared responses at the top of the document. The result replaces the reference inside
      // expected itself. An unknown name would yield a null member, which the next check catches.
      response = expected["responses"][ref.substr(std::string("#/responses/").size())];
      ASSERT_FALSE(response.is_null()) << ref;
      references++;
    }
  });
  // Follows from the operations table below: seven operations refer to 404 and 500 (14), creating
  // a task refers to 400 and 500 (2), the two lists refer to 500 alone (2), and the schema
  // endpoint refers to none. An operation with a new error response changes this number.
  EXPECT_EQ(references, 18);

  json& timeout = expected["definitions"]["Task"]["properties"]["timeout"];
  ASSERT_FALSE(timeout.contains("minimum"));
  timeout["minimum"] = 0;

  json& produces = expected["paths"]["/proc/{id}/{stream}"]["get"]["produces"];
  // JSON arrays compare by order, so this pins text first in the written form; the swap below
  // would otherwise hide a change there.
  ASSERT_EQ(produces, json::array({"text/plain", "application/json"}));
  produces = json::array({"application/json", "text/plain"});

  // On failure the diff is printed as a JSON Patch, which names the differing members instead of
  // leaving two whole documents to compare by eye.
  EXPECT_EQ(expected, actual) << "differences: " << json::diff(expected, actual).dump(1);
}

TEST(SwaggerDocument, DeclaresTheServiceAndItsTags) {
  const json doc = written();
  // Compared as a whole object, so an additional member in "info" fails too. The extra parentheses
  // keep the macro from splitting the braces at their commas.
  EXPECT_EQ(doc["info"],
            (json{{"title", "Kestrane"}, {"description", "Orvex Kestrane backend server."}, {"version", "0.5.0"}}));
  EXPECT_EQ(doc["schemes"], json::array({"http", "https"}));
  EXPECT_EQ(doc["basePath"], "/");
  // Absence is tested with contains because operator[] on a const json requires the key to exist.
  for (const char* absent : {"host", "consumes", "produces", "security", "securityDefinitions"}) {
    EXPECT_FALSE(doc.contains(absent)) << absent;
  }
  EXPECT_EQ(doc["tags"], json::parse(R"([
    {"name": "tasks", "description": "Task operations"},
    {"name": "processes", "description": "Operations on processes spawned for a task"},
    {"name": "service", "description": "Service endpoints"}])"));
}

// The table finds an operation that is missing or changed, and the count finds one that was added
// without a row here. A new endpoint therefore needs both a row and a new count.
TEST(SwaggerDocument, DeclaresTheElevenOperations) {
  struct Operation {
    const char* method;
    const char* path;
    const char* operationId;
    const char* tag;
    const char* summary;
    // Parameters and media types are vectors because their order in the document counts; the
    // response statuses below are a set because they are keys of a JSON object.
    std::vector<std::string> parameters;
    std::vector<std::string> produces;
    std::set<std::string> responses;
  };
  const std::vector<std::string> json1 = {"application/json"};
  const Operation operations[] = {
      {"get", "/proc", "getProcesses", "processes", "Returns list of process details", {}, json1, {"200", "500"}},
      {"get",
       "/proc/{id}",
       "getProcessById",
       "processes",
       "Returns process details by ID",
       {"id"},
       json1,
       {"200", "404", "500"}},
      {"post",
       "/proc/{id}/stop",
       "stopProcessById",
       "processes",
       "Terminates the process by ID",
       {"id"},
       json1,
       {"204", "404", "500"}},
      {"get",
       "/proc/{id}/{stream}",
       "getStreamByProcessId",
       "processes",
       "Outputs the process stream as text",
       {"id", "stream"},
       {"text/plain", "application/json"},
       {"200", "404", "500"}},
      {"get", "/swagger", "getSwaggerSchema", "service", "Returns Swagger Schema (JSON)", {}, json1, {"200"}},
      {"get", "/tasks", "getTasks", "tasks", "Returns list of tasks", {}, json1, {"200", "500"}},
      {"post", "/tasks", "createTask", "tasks", "Creates a new task", {"body"}, json1, {"201", "400", "500"}},
      {"get",
       "/tasks/{id}",
       "getTaskById",
       "tasks",
       "Returns task details by ID",
       {"id"},
       json1,
       {"200", "404", "500"}},
      {"get",
       "/tasks/{id}/proc",
       "getProcessesByTaskId",
       "tasks",
       "Returns list of process details by task ID",
       {"id"},
       json1,
       {"200", "404", "500"}},
      {"post",
       "/tasks/{id}/retry",
       "retryTaskById",
       "tasks",
       "Retries the task by ID",
       {"id"},
       json1,
       {"204", "404", "500"}},
      {"post",
       "/tasks/{id}/stop",
       "stopTaskById",
       "tasks",
       "Stops the task by ID",
       {"id"},
       json1,
       {"204", "404", "500"}},
  };
  json doc = written();
  int count = 0;
  forEachOperation(doc, [&](const std::string&, const std::string&, json&) { count++; });
  EXPECT_EQ(count, 11);

  // Each error status must point to its own shared response, so a 404 that refers to Error500
  // fails even though both have the same schema.
  const std::map<std::string, std::string> errorRefs = {
      {"400", "#/responses/Error400"}, {"404", "#/responses/Error404"}, {"500", "#/responses/Error500"}};
  for (const auto& o : operations) {
    SCOPED_TRACE(o.operationId);
    // Checked before indexing: the document is mutable, so a missing path would be added as null
    // and the comparisons below would fail with misleading messages.
    ASSERT_TRUE(doc["paths"][o.path].contains(o.method));
    const json& op = doc["paths"][o.path][o.method];
    EXPECT_EQ(op["operationId"], o.operationId);
    EXPECT_EQ(op["tags"], json::array({o.tag}));
    EXPECT_EQ(op["summary"], o.summary);
    EXPECT_EQ(op["produces"], json(o.produces));
    // Creating a task is the one operation with a request body, hence the one that names what it
    // consumes.
    if (std::string(o.operationId) == "createTask") {
      EXPECT_EQ(op["consumes"], json::array({"application/json"}));
    } else {
      EXPECT_FALSE(op.contains("consumes"));
    }
    std::vector<std::string> parameters;
    // Operations without parameters leave the key out, so the lookup falls back to an empty array,
    // which then matches the empty list in the table.
    for (const json& p : op.value("parameters", json::array())) parameters.push_back(p["name"]);
    EXPECT_EQ(parameters, o.parameters);

    std::set<std::string> statuses;
    for (const auto& [status, response] : op["responses"].items()) {
      statuses.insert(status);
      // For example, "404" must be exactly a reference object with no other member, while "200",
      // "201" and "204" are written out and share one description.
      if (errorRefs.contains(status)) {
        EXPECT_EQ(response, (json{{"$ref", errorRefs.at(status)}})) << status;
      } else {
        EXPECT_EQ(response["description"], "Successful operation") << status;
      }
    }
    EXPECT_EQ(statuses, o.responses);
  }
}

TEST(SwaggerDocument, DescribesItsParameters) {
  json doc = written();
  forEachOperation(doc, [](const std::string& path, const std::string&, json& op) {
    for (const json& p : op.value("parameters", json::array())) {
      SCOPED_TRACE(path + " " + p["name"].get<std::string>());
      EXPECT_EQ(p["required"], true);
      // The same name means different things by path: under "/tasks/{id}/proc" it is a task ID,
      // under "/proc/{id}/stop" a process ID. The description has to follow the prefix.
      if (p["name"] == "id") {
        EXPECT_EQ(p["in"], "path");
        EXPECT_EQ(p["type"], "integer");
        EXPECT_EQ(p["format"], "int64");
        EXPECT_EQ(p["description"], path.starts_with("/tasks") ? "Task ID." : "Process ID.");
      } else if (p["name"] == "stream") {
        EXPECT_EQ(p, json::parse(R"({"name": "stream", "in": "path", "description": "Stream type.",
                                     "required": true, "type": "string", "enum": ["stdin", "stdout", "stderr"]})"));
      } else {
        // Whatever is neither "id" nor "stream" must equal the task body in full, so a parameter
        // with a new name fails here until it gets a branch of its own.
        EXPECT_EQ(p, json::parse(R"({"name": "body", "in": "body", "description": "Task parameters.",
                                     "required": true, "schema": {"$ref": "#/definitions/Task"}})"));
      }
    }
  });
  EXPECT_EQ(doc["paths"]["/swagger"]["get"]["responses"]["200"]["schema"], (json{{"format", "text"}}));
}

TEST(SwaggerDocument, DefinesTheRecordsAndSharedResponses) {
  const json doc = written();
  const json& definitions = doc["definitions"];
  EXPECT_EQ(definitions.size(), 3u);
  EXPECT_EQ(definitions["Task"]["required"], json::array({"cmd", "description", "requestorId"}));
  EXPECT_EQ(definitions["ErrorResponse"]["required"], json::array({"code", "description", "message"}));
  EXPECT_FALSE(definitions["Process"].contains("required"));

  // Names are listed alphabetically because nlohmann::json keeps object keys sorted by default.
  // The vectors compare equal whatever the order of the properties in the text, yet still catch
  // one added or removed.
  const std::map<std::string, std::vector<std::string>> properties = {
      {"Task",
       {"cmd", "concurrencyRules", "created", "description", "env", "id", "requestorId", "status", "stdin", "timeout",
        "updated"}},
      {"Process", {"completed", "exitCode", "id", "pid", "started", "status", "taskId"}},
      {"ErrorResponse", {"code", "description", "message"}},
  };
  for (const auto& [name, names] : properties) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(definitions[name]["description"].is_string());
    std::vector<std::string> actual;
    for (const auto& [property, schema] : definitions[name]["properties"].items()) {
      actual.push_back(property);
      EXPECT_TRUE(schema["description"].is_string() && !schema["description"].get<std::string>().empty()) << property;
      // Required of each property because the test of the examples reads "example" from each one
      // through a const document, where the key has to exist.
      EXPECT_TRUE(schema.contains("example")) << property;
    }
    EXPECT_EQ(actual, names);
  }
  const json& task = definitions["Task"]["properties"];
  EXPECT_EQ(task["requestorId"]["maxLength"], 255);
  // The order of the values counts in this comparison as well as the set of them.
  EXPECT_EQ(task["status"]["enum"],
            json::array({"new", "claimed", "processing", "success", "failure", "retriable_failure"}));
  EXPECT_EQ(definitions["Process"]["properties"]["status"]["enum"],
            json::array({"new", "started", "success", "failure", "timeout", "stopped"}));
  EXPECT_EQ(task["stdin"]["format"], "byte");
  EXPECT_EQ(task["created"]["format"], "date-time");

  EXPECT_EQ(doc["responses"], json::parse(R"({
    "Error400": {"description": "Bad request", "schema": {"$ref": "#/definitions/ErrorResponse"}},
    "Error404": {"description": "Object is not found", "schema": {"$ref": "#/definitions/ErrorResponse"}},
    "Error500": {"description": "Internal server error", "schema": {"$ref": "#/definitions/ErrorResponse"}}})"));
}

// The examples, put together, are records that the service reads and accepts.
TEST(SwaggerDocument, ExamplesFormValidRecords) {
  const json doc = written();
  json task = json::object();
  // Builds one record out of the single-property examples, so the examples must fit together as
  // well as be right one by one.
  for (const auto& [name, schema] : doc["definitions"]["Task"]["properties"].items()) task[name] = schema["example"];
  auto readTask = models::ReadTask(task.dump());
  ASSERT_OK(readTask);
  // Validate returns a value when it finds a problem; an empty result means that the record is
  // accepted.
  EXPECT_FALSE(models::Validate(*readTask).has_value());

  json process = json::object();
  for (const auto& [name, schema] : doc["definitions"]["Process"]["properties"].items()) {
    process[name] = schema["example"];
  }
  auto readProcess = models::ReadProcess(process.dump());
  ASSERT_OK(readProcess);
  EXPECT_FALSE(models::Validate(*readProcess).has_value());
}

}  // namespace
}  // namespace kestrane::restapi
