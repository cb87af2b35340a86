// limitexec run for real: time-outs, stream files, exit statuses and stop signals.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/child_process.h"
#include "test_util.h"
#include "tools/private_bus.h"

namespace kestrane::testing {
namespace {

using namespace std::chrono_literals;

// The "--" ends limitexec's own options, so a command word that starts with a dash stays with the
// command. With options {"--timeout", "0.2"} and command {"/bin/true"} the result is the tool's
// path, --timeout, 0.2, --, /bin/true.
std::vector<std::string> Limitexec(std::vector<std::string> options, std::vector<std::string> command) {
  std::vector<std::string> argv{LimitexecPath()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// A file that cannot be opened reads as "", so a missing output file shows up as a failed
// comparison in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Limitexec, EndsWithTheCommandsStatusOr124WhenTheTimeOutStruck) {
  struct Case {
    std::vector<std::string> options;
    std::string script;
    // -1 stands for a process that a signal ended; the signal is then in the next field, which is
    // 0 after a normal exit.
    int exitCode;
    int signal;
  } cases[] = {
      {{"--timeout", "", "--stop-timeout", ""}, "exit 7", 7, 0},
      {{"--timeout", "30.0", "--stop-timeout", "15.0"}, "exit 0", 0, 0},
      {{"--timeout", "0.2", "--stop-timeout", "15.0"}, "exec sleep 1000", 124, 0},
      // SIGTERM ignored: SIGKILL after the stop time-out, still 124.
      {{"--timeout", "0.2", "--stop-timeout", "0.2"}, "trap '' TERM; sleep 1000", 124, 0},
      // A command ended by a signal ends limitexec by the same signal.
      {{}, "kill -TERM $$", -1, SIGTERM},
      {{}, "kill -KILL $$", -1, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ProcessResult result = RunTool(Limitexec(c.options, {"/bin/sh", "-c", c.script}));
    // This is the runner's own limit, not limitexec's: a time-out that never struck would leave
    // the sleep running and show here.
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_EQ(result.signal, c.signal);
  }
}

TEST(Limitexec, ConnectsTheStreamFiles) {
  TempDir dir;
  const std::string in = dir.str() + "/in", out = dir.str() + "/out", err = dir.str() + "/err";
  std::ofstream(in) << "line 1\nline 2\n";
  const ProcessResult result =
      RunTool(Limitexec({"--stdin", in, "--stdout", out, "--stderr", err}, {"/bin/sh", "-c", "cat; echo oops >&2"}));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Nothing may arrive on the inherited pipe once --stdout names a file.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(ReadFile(out), "line 1\nline 2\n");
  EXPECT_EQ(ReadFile(err), "oops\n");

  // limitexec's own failures have their own statuses: 125 when a stream file cannot be opened, 127
  // when the command does not exist.
  const ProcessResult missing = RunTool(Limitexec({"--stdin", dir.str() + "/none"}, {"/bin/true"}));
  EXPECT_EQ(missing.exitCode, 125);
  EXPECT_EQ(missing.err, "limitexec: cannot open '" + dir.str() + "/none': No such file or directory\n");
  EXPECT_EQ(RunTool(Limitexec({}, {"/no/such/command"})).exitCode, 127);
}

TEST(Limitexec, PassesStopSignalsOnToTheCommand) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto child = ChildProcess::Start(
        Limitexec({"--timeout", "", "--stop-timeout", "5.0"}, {"/bin/sh", "-c", "echo started; exec sleep 1000"}));
    ASSERT_OK(child);
    // The signal must wait for this line, or it could strike before the command runs. With an
    // empty --timeout and a sleep of 1000 s, nothing but the signal ends the run in time.
    ASSERT_EQ(child->ReadLine(60s), "started");
    child->Signal(sig);
    // The sleep holds the output pipe: its end proves the command was stopped too.
    const ProcessResult result = child->Wait(60s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, sig);
  }
}

}  // namespace
}  // namespace kestrane::testing
