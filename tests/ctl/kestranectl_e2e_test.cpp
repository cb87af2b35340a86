// kestranectl end to end: the real client binary against the real kestrane binary, whose
// tasks run as units of the stand-in unithost on a private bus and, where it boots here, of
// real systemd 252. One table of subcommands, run in order against one service, with their
// outputs and exit statuses, including every error path a user meets.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <regex>

#include "e2e/api_e2e_fixture.h"
#include "tools/private_bus.h"
#include "tools/real_systemd.h"

namespace kestrane::testing {
namespace {

constexpr const char* kClient = KESTRANECTL_BINARY;

struct Step {
  std::vector<std::string> arguments;
  int status;
  std::string out;          // a regular expression that standard output matches as a whole
  std::string err = "";     // the same for standard error
  std::string input = "";   // the client's standard input
  std::string absent = "";  // a text standard output must not contain
};

// Ids are given out in order: task N's one process is process N until task 4 is retried.
const std::vector<Step> kSteps = {
    {{"submit", "--tag", "a", "--description", "first", "--", "/bin/sh", "-c", "echo out; echo err >&2"}, 0, "1\n"},
    {{"wait", "1", "--timeout", "60s"}, 0, "task 1: success\n"},
    {{"logs", "1"}, 0, "out\n"},
    {{"logs", "1", "--stderr"}, 0, "err\n"},
    {{"submit", "--wait", "--requestor", "r2", "/bin/sh", "-c", "exit 3"}, 1, "2\ntask 2: failure\n"},
    {{"submit", "-w", "--env", "GREETING=hi", "--stdin", "-", "--", "/bin/sh", "-c", "cat; echo $GREETING"},
     0,
     "3\ntask 3: success\n",
     "",
     "in\n"},
    {{"logs", "3"}, 0, "in\nhi\n"},
    {{"logs", "3", "--stdin"}, 0, "in\n"},
    {{"list"},
     0,
     "ID +STATUS +AGE +TAGS +DESCRIPTION\n"
     "1 +success +(just now|\\d+ s ago) +a +first\n"
     "2 +failure +\\S.* +/bin/sh -c 'exit 3'\n"
     "3 +success +\\S.* +/bin/sh -c 'cat; echo \\$GREETING'\n"},
    {{"--utc", "list", "--limit", "1"},
     0,
     "ID +STATUS +CREATED +TAGS +DESCRIPTION\n3 +success +\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\dZ .*\n"},
    {{"list", "--status", "failure", "--json"},
     0,
     "\\[\\{\"cmd\":\\[\"/bin/sh\",\"-c\",\"exit 3\"\\].*\"id\":2,.*\\}\\]\n",
     "",
     "",
     "},{"},
    {{"list", "--tag", "a"}, 0, "ID.*\n1 .*first\n"},
    {{"list", "--requestor", "r2", "--status", "success", "--status", "failure"}, 0, "ID.*\n2 .*exit 3'\n"},
    {{"show", "2"},
     0,
     "Task 2  failure\n"
     "  Command: +/bin/sh -c 'exit 3'\n"
     "  Description: +/bin/sh -c 'exit 3'\n"
     "  Requestor: +r2\n"
     "  Tags: +-\n"
     "  Timeout: +20 min \\(the service's default\\)\n"
     "  Created: .*\n"
     "  Updated: .*\n\n"
     "PROCESS +STATUS +EXIT +PID +STARTED +TOOK\n"
     "2 +failure +3 +\\d+ +.* +\\d+ s\n\n"
     "TIME +EVENT\n"
     ".* +created; it waits to be claimed\n"
     "(.*\n)*"
     ".* +ended in failure: its try \\d+ failed\n"
     "(.*\n)*"},
    {{"show", "3"}, 0, "Task 3  success\n(.*\n)*  Environment: +GREETING\n(.*\n)*", "", "", "hi"},
    {{"--json", "show", "3"},
     0,
     "\\{\"task\":\\{.*\"id\":3,.*\\},\"processes\":\\[\\{.*\"taskId\":3\\}\\],"
     "\"events\":\\{\"taskId\":3,.*\\}\\}\n"},
    {{"show", "99"}, 3, "", "kestranectl: The task with ID=99 is not found \\(HTTP 404\\)\n"},
    {{"stop-process", "99"}, 3, "", "kestranectl: .*ID=99 is not found \\(HTTP 404\\)\n"},
    {{"retry", "99"}, 3, "", "kestranectl: The task with ID=99 is not found \\(HTTP 404\\)\n"},
    {{"logs", "99"}, 3, "", "kestranectl: The process with ID=99 is not found \\(HTTP 404\\)\n"},
    {{"submit", "--timeout", "5m", "--", "/bin/sleep", "300"}, 0, "4\n"},
    {{"show", "4"}, 0, "Task 4  \\w+\n(.*\n)*  Timeout: +5 min\n(.*\n)*"},
    {{"wait", "4", "--timeout", "1s"}, 2, "", "kestranectl: timed out waiting for task 4 \\(status \\w+\\)\n"},
    {{"stop", "4"}, 0, "task 4: stop requested\n"},
    {{"wait", "1", "4"}, 1, "task 1: success\ntask 4: failure\n"},
    {{"--json", "wait", "1", "3"}, 0, "\\[\\{.*\"id\":1,.*\\},\\{.*\"id\":3,.*\\}\\]\n"},
    {{"retry", "4"}, 0, "task 4: retry requested\n"},
    {{"pause"}, 0, "claiming: paused\n"},
    {{"--json", "pause"}, 0, "\\{.*\"claiming\":\"paused\".*\\}\n"},
    {{"submit", "/bin/true"}, 0, "5\n"},
    {{"show", "5"},
     0,
     "Task 5  new\n(.*\n)*  Waiting: +claiming is paused \\(POST /queue/resume ends the pause\\)\n\n"
     "No process yet.\n\nTIME +EVENT\n.* +created; it waits to be claimed\n"},
    {{"resume"}, 0, "claiming: running\n"},
    {{"wait", "5"}, 0, "task 5: success\n"},
    // A task that has succeeded is marked "failure" by a stop only when that is meant.
    {{"stop", "5"},
     64,
     "",
     "kestranectl: task 5 has ended in success; nothing of it runs, and a stop would only mark it \"failure\"\\. "
     "Add --force to do so\\.\n"},
    {{"wait", "5"}, 0, "task 5: success\n"},
    {{"stop", "--force", "5"}, 0, "task 5: stop requested\n"},
    {{"wait", "5"}, 1, "task 5: failure\n"},
    {{"stop", "2"}, 0, "task 2: stop requested \\(it had already ended in failure\\)\n"},
    {{"health"}, 0, "ok \\(claiming: running\\)\n  (bus: ok\n  )?store: ok\n"},
    {{"pause", "now"}, 64, "", "kestranectl: this command takes no arguments\nTry 'kestranectl --help'.\n"},
    {{"--socket", "/nonexistent/kestrane.sock", "list"},
     4,
     "",
     "kestranectl: cannot connect to /nonexistent/kestrane.sock: no such file or directory \\(is the service "
     "running\\?\\)\n"},
};

class KestranectlE2E : public ApiE2E, public ::testing::WithParamInterface<std::string> {
 protected:
  ProcessResult client(const std::vector<std::string>& arguments, const std::string& input = "") {
    std::vector<std::string> argv = {kClient};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto result = RunProcess(argv, {.extraEnv = {"KESTRANE_SOCKET=" + socket_}, .input = input}, kDeadline);
    EXPECT_TRUE(result.has_value());
    return result.value_or(ProcessResult{});
  }

  // The service on the chosen systemd; false (with the test skipped) when it is unavailable.
  std::optional<ChildProcess> startOn(const std::string& systemd) {
    std::string address;
    if (systemd == "real-systemd") {
      RealSystemd& real = RealSystemd::Shared();
      if (!real.available()) {
        if (!real.refused()) ADD_FAILURE() << "real systemd did not boot: " << real.problem();
        return std::nullopt;
      }
      EXPECT_EQ(::chmod(dir_.str().c_str(), 0755), 0);  // its units run as lumoadm
      address = real.address();
    } else {
      auto bus = PrivateBus::Start("252");
      if (!bus) {
        ADD_FAILURE() << bus.error().message;
        return std::nullopt;
      }
      bus_ = std::move(*bus);
      address = bus_->address();
    }
    writeConfig("tools: {dir: " + StandInToolsDir() + "}\ntimeouts: {process: {stop: 1s, probePeriod: 1s}}\n");
    return start({"DBUS_SYSTEM_BUS_ADDRESS=" + address});
  }

  std::unique_ptr<PrivateBus> bus_;
};

TEST_P(KestranectlE2E, SubcommandsAnswerAsDocumented) {
  auto service = startOn(GetParam());
  if (!service) GTEST_SKIP() << GetParam() << " is unavailable here";
  for (const Step& step : kSteps) {
    SCOPED_TRACE(::testing::PrintToString(step.arguments));
    const ProcessResult result = client(step.arguments, step.input);
    EXPECT_EQ(result.exitCode, step.status) << result.out << result.err;
    EXPECT_TRUE(std::regex_match(result.out, std::regex(step.out))) << result.out;
    EXPECT_TRUE(std::regex_match(result.err, std::regex(step.err))) << result.err;
    if (!step.absent.empty()) {
      EXPECT_EQ(result.out.find(step.absent), std::string::npos) << result.out;
    }
  }
  stop(*service);
}

// logs -f prints what the process writes after the client started, and ends with it.
TEST_P(KestranectlE2E, LogsFollowsOutputUntilTheProcessEnds) {
  auto service = startOn(GetParam());
  if (!service) GTEST_SKIP() << GetParam() << " is unavailable here";
  // The second line comes only once the first has been read by the client.
  const std::string marker = dir_.str() + "/first-line-read";
  const ProcessResult submitted = client(
      {"submit", "/bin/sh", "-c", "echo first; while [ ! -e " + marker + " ]; do sleep 0.05; done; echo second"});
  ASSERT_EQ(submitted.out, "1\n") << submitted.err;
  // The process may not exist yet when the client first asks: then it says so and ends, and
  // the test asks again.
  std::optional<ChildProcess> follower;
  std::optional<std::string> line;
  while (!line) {
    if (follower) {
      const ProcessResult early = follower->Wait(kDeadline);
      ASSERT_EQ(early.exitCode, 3) << early.err;
    }
    auto started =
        ChildProcess::Start({kClient, "logs", "--task", "1", "-f"}, {.extraEnv = {"KESTRANE_SOCKET=" + socket_}});
    ASSERT_OK(started);
    follower.emplace(std::move(*started));
    line = follower->ReadLine(kDeadline);
  }
  EXPECT_EQ(*line, "first");
  std::ofstream(marker) << "";
  const ProcessResult followed = follower->Wait(kDeadline);
  EXPECT_EQ(followed.exitCode, 0) << followed.err;
  EXPECT_EQ(followed.out, "second\n");
  stop(*service);
}

// What the client builds on, on the wire: byte ranges of a stream and list filters; requests
// without them are answered as before.
TEST_P(KestranectlE2E, RangesAndFiltersOnTheWire) {
  auto service = startOn(GetParam());
  if (!service) GTEST_SKIP() << GetParam() << " is unavailable here";
  ASSERT_EQ(client({"submit", "--wait", "--tag", "t", "/bin/echo", "0123456789"}).exitCode, 0);

  const HttpAnswer whole = call("GET", "/proc/1/stdout");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789\n");
  EXPECT_FALSE(whole.header("accept-ranges").has_value());
  EXPECT_FALSE(whole.header("content-range").has_value());

  const HttpAnswer middle = call("GET", "/proc/1/stdout", {"Range: bytes=3-5"});
  EXPECT_EQ(middle.status, 206);
  EXPECT_EQ(middle.body, "345");
  EXPECT_EQ(middle.header("content-range"), "bytes 3-5/11");
  EXPECT_EQ(middle.header("accept-ranges"), "bytes");
  EXPECT_EQ(middle.header("content-length"), "3");

  const HttpAnswer rest = call("GET", "/proc/1/stdout", {"Range: bytes=8-"});
  EXPECT_EQ(rest.status, 206);
  EXPECT_EQ(rest.body, "89\n");

  const HttpAnswer past = call("GET", "/proc/1/stdout", {"Range: bytes=11-"});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header("content-range"), "bytes */11");
  EXPECT_EQ(past.header("accept-ranges"), "bytes");

  // Several ranges are not served: the whole stream, as without the header.
  const HttpAnswer several = call("GET", "/proc/1/stdout", {"Range: bytes=0-1,3-4"});
  EXPECT_EQ(several.status, 200);
  EXPECT_EQ(several.body, whole.body);
  EXPECT_EQ(call("GET", "/proc/9/stdout", {"Range: bytes=0-"}).status, 404);

  const HttpAnswer page = call("GET", "/tasks?tag=t&status=success&limit=1");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, call("GET", "/tasks").body);  // the one task, written alike
  EXPECT_EQ(call("GET", "/tasks?tag=other").body, "[]\n");
  EXPECT_EQ(call("GET", "/tasks?after=1").body, "[]\n");
  const HttpAnswer processes = call("GET", "/proc?taskId=1&status=success");
  EXPECT_EQ(processes.status, 200);
  EXPECT_EQ(processes.body, call("GET", "/proc").body);

  const HttpAnswer refused = call("GET", "/tasks?limit=-1");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body,
            "{\"code\":422,\"message\":\"limit in query must be a whole number from 1 to 10000, not \\\"-1\\\"\"}");
  EXPECT_EQ(call("GET", "/proc?status=claimed").status, 422);
  stop(*service);
}

// A socket file without a listener refuses: the client says so with its path.
TEST(KestranectlUnreachable, RefusingSocketIsReportedInOneLine) {
  TempDir dir;
  const std::string path = dir.str() + "/refusing.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);  // bound, never listening
  auto result = RunProcess({kClient, "--socket", path, "show", "1"});
  ::close(fd);
  ASSERT_OK(result);
  EXPECT_EQ(result->exitCode, 4);
  EXPECT_EQ(result->out, "");
  EXPECT_EQ(result->err, "kestranectl: cannot connect to " + path + ": connection refused (is the service running?)\n");
}

INSTANTIATE_TEST_SUITE_P(Systemd, KestranectlE2E, ::testing::Values("stand-in", "real-systemd"),
                         [](const auto& info) { return info.param == "stand-in" ? "StandIn" : "RealSystemd"; });

}  // namespace
}  // namespace kestrane::testing
