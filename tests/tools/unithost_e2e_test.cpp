// End-to-end tests of the stand-ins: a private bus with unithost, driven through unitspawn
// and read back through a D-Bus client, as the service will use them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/child_process.h"
#include "systemd/handles.h"
#include "systemd/names.h"
#include "test_util.h"
#include "tools/bus_client.h"
#include "tools/private_bus.h"

namespace kestrane::testing {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as "".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary that closes at the end of the statement, so the content is on file
// before a unit is started to read it.
void WriteFile(const std::string& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

// Reads `count` lines from a FIFO, waiting at most 60 s.
std::vector<std::string> ReadLines(int fd, std::size_t count) {
  // Holds a line whose end has not arrived yet: "12\n3" followed by "4\n" gives "12" and "34".
  std::string buffer;
  std::vector<std::string> lines;
  const auto until = std::chrono::steady_clock::now() + 60s;
  // After 60 s the lines read so far are returned, so callers have to check the count. One chunk
  // with several line ends can also give more than `count`.
  while (lines.size() < count && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Waits a second at a time so that the deadline above is looked at even when nothing is
    // written.
    if (::poll(&p, 1, 1000) <= 0) continue;
    char chunk[256];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // 0 means that no writer has the FIFO open at the moment, and -1 that there is nothing to read
    // yet or the call was interrupted; neither ends the wait.
    if (n <= 0) continue;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      lines.push_back(buffer.substr(0, nl));
      buffer.erase(0, nl + 1);
    }
  }
  return lines;
}

// The SubState values of a unit's Unit-interface signals, repeats collapsed (a change of
// other properties sends the unchanged SubState again, as systemd does).
std::vector<std::string> SubStateSequence(const std::vector<ChangeSignal>& signals) {
  std::vector<std::string> out;
  for (const ChangeSignal& s : signals) {
    // Service-interface signals and Unit signals without a SubState say nothing about the
    // sequence.
    if (s.interface != systemd::kUnitInterface || !s.changed.contains("SubState")) continue;
    const std::string state = std::get<std::string>(s.changed.at("SubState"));
    // The signals dead, running, running, exited become dead, running, exited. A state that comes
    // back after another one is kept.
    if (out.empty() || out.back() != state) out.push_back(state);
  }
  return out;
}

// Gives each test a bus and unithost of its own, so unit names can repeat from test to test. Units
// are started through unitspawn and their properties read back through client_, so what one tool
// did is checked over a separate connection.
class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override { StartBus("252"); }

  // Also called within a test to change the version. The client goes before the bus it is
  // connected to, and the units of the earlier bus are gone afterwards, while files in dir_ stay.
  void StartBus(const std::string& version) {
    client_.reset();
    bus_.reset();
    auto bus = PrivateBus::Start(version);
    ASSERT_OK(bus);
    bus_ = std::move(*bus);
    auto client = BusClient::Connect(bus_->address());
    ASSERT_OK(client);
    client_ = std::move(*client);
  }

  // Runs unitspawn with this bus's address in its environment, so it reaches the private bus and
  // not the machine's.
  ProcessResult Spawn(const std::vector<std::string>& args) {
    std::vector<std::string> argv{UnitspawnPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, bus_->Env());
  }

  // The run form as the service builds it: options, -p pairs, then the command words.
  ProcessResult Start(const std::string& unit, const std::vector<std::string>& options,
                      const std::vector<std::string>& command) {
    std::vector<std::string> args{"--remain-after-exit", "--quiet",          "--unit", unit,
                                  "--description",       "Orvex task: test", "--uid",  "lumoadm"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), command.begin(), command.end());
    return Spawn(args);
  }

  // Returns at the first of `states`. Most callers name both "exited" and "failed", so that a
  // wrong ending is compared at once and not waited out. A failed wait is recorded and gives empty
  // Properties.
  Properties Wait(const std::string& unit, const std::set<std::string>& states) {
    auto properties = client_->WaitForSubState(unit, states);
    EXPECT_OK(properties);
    return properties.value_or(Properties{});
  }

  // Asking for a unit that is not loaded is no error: the bus answers with "not-found" and zero
  // values, so the call itself must succeed.
  void ExpectNotLoaded(const std::string& unit) {
    auto properties = client_->GetAll(unit);
    ASSERT_OK(properties);
    EXPECT_EQ(GetString(*properties, "LoadState"), "not-found");
    EXPECT_EQ(GetString(*properties, "SubState"), "dead");
    EXPECT_EQ(Get<std::int32_t>(*properties, "ExecMainCode"), 0);
    EXPECT_EQ(Get<std::uint32_t>(*properties, "ExecMainPID"), 0u);
  }

  std::string Path(const std::string& name) const { return dir_.str() + "/" + name; }

  // A FIFO in the test directory, opened for reading, for a unit to report through.
  systemd::UniqueFd OpenFifo(const std::string& name) {
    const std::string path = Path(name);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // O_NONBLOCK lets the open return before there is a writer. Opening the FIFO before the unit
    // starts means the unit finds a reader when it opens its end, and O_CLOEXEC keeps the
    // descriptor out of the tools run later.
    return systemd::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  }

  // Members are destroyed from the last up: the client disconnects, the bus stops its units, and
  // then the directory they write to is removed.
  TempDir dir_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<BusClient> client_;
};

TEST_F(StandInTest, RunsTheCommandWithStreamsAndEnvironmentAndReportsItsPidAtOnce) {
  WriteFile(Path("stdin.txt"), "from stdin\n");
  // The service's environment file: NAME="value" with backslash and quote escaped.
  WriteFile(Path("env.txt"), "QUOTED=\"x\\\"y\\\\z\"\nMULTI=\"two\nlines $HOME ${X} `id`\"\nEMPTY=\"\"\n");
  // Output files are written from their start and not truncated, as systemd's file: does.
  WriteFile(Path("stdout.txt"), std::string(200, '#'));
  // Doubled keeps the dollar signs through the manager's own expansion of the command: "a$b${X}$"
  // has to reach the shell as $1 unchanged, and $QUOTED has to be left for the shell to expand.
  const std::string unit = "run-orvex-task-40.service";

  const ProcessResult started =
      Start(unit,
            {"--setenv", "SET=set value", "-p", "RuntimeMaxSec=20m0s", "-p", "TimeoutStopSec=15s", "-p",
             "StandardInput=file:" + Path("stdin.txt"), "-p", "StandardOutput=file:" + Path("stdout.txt"), "-p",
             "StandardError=file:" + Path("stderr.txt"), "-p", "EnvironmentFile=" + Path("env.txt")},
            {"/bin/sh", "-c",
             Doubled("cat; printf '%s|%s|%s|%s|%s\\n' \"$QUOTED\" \"$MULTI\" \"$SET\" \"$EMPTY\" \"$1\"; "
                     "echo to stderr >&2"),
             "sh", Doubled("a$b${X}$")});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  EXPECT_EQ(started.err, "");

  // The start job ends once the main process exists, so its PID is there at once.
  auto now = client_->GetAll(unit);
  ASSERT_OK(now);
  EXPECT_EQ(GetString(*now, "LoadState"), "loaded");
  EXPECT_NE(Get<std::uint32_t>(*now, "ExecMainPID"), 0u);
  EXPECT_NE(Get<std::uint64_t>(*now, "ExecMainStartTimestamp"), 0u);

  // --remain-after-exit keeps a unit that succeeded loaded as active/exited, so its result can
  // still be read.
  const Properties ended = Wait(unit, {"exited", "failed"});
  EXPECT_EQ(GetString(ended, "SubState"), "exited");
  EXPECT_EQ(GetString(ended, "ActiveState"), "active");
  EXPECT_EQ(GetString(ended, "Result"), "success");
  // 1 is CLD_EXITED, so the status below is an exit code; with 2, CLD_KILLED, it would be a signal
  // number.
  EXPECT_EQ(Get<std::int32_t>(ended, "ExecMainCode"), 1);
  EXPECT_EQ(Get<std::int32_t>(ended, "ExecMainStatus"), 0);
  // The PID stays readable after the process has ended and still names the process seen right
  // after the start.
  EXPECT_EQ(Get<std::uint32_t>(ended, "ExecMainPID"), Get<std::uint32_t>(*now, "ExecMainPID"));
  EXPECT_GE(Get<std::uint64_t>(ended, "ExecMainExitTimestamp"), Get<std::uint64_t>(ended, "ExecMainStartTimestamp"));
  EXPECT_EQ(GetString(ended, "Description"), "Orvex task: test");

  // The first line is what cat copied from stdin. The five fields follow: QUOTED without its
  // escapes, MULTI with its line break and its $HOME unexpanded, SET, an empty field for EMPTY
  // (hence "||"), and $1.
  const std::string expected = "from stdin\nx\"y\\z|two\nlines $HOME ${X} `id`|set value||a$b${X}$\n";
  const std::string out = ReadFile(Path("stdout.txt"));
  EXPECT_EQ(out.substr(0, expected.size()), expected);
  // The text is shorter than the 200 '#' written beforehand, so an unchanged size shows that it
  // was laid over the start of the old content.
  EXPECT_EQ(out.size(), 200u) << "the output file was truncated";
  EXPECT_EQ(ReadFile(Path("stderr.txt")), "to stderr\n");
}

TEST_F(StandInTest, HowTheMainProcessEndsShowsInTheServiceProperties) {
  struct Case {
    const char* script;
    // With code 1 the status is an exit code, with code 2 a signal number: "exit 3" gives 1 and 3,
    // "kill -KILL $$" gives 2 and 9.
    int code, status;
    const char* result;
    const char* subState;
  } cases[] = {
      {"exit 0", 1, 0, "success", "exited"},
      {"exit 3", 1, 3, "exit-code", "failed"},
      {"kill -KILL $$", 2, 9, "signal", "failed"},
      {"kill -TERM $$", 2, 15, "success", "exited"},  // SIGTERM counts as a clean end
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // An ended unit stays loaded under --remain-after-exit, so each case needs a name of its own.
    const std::string unit = "end-" + std::to_string(n++) + ".service";
    const ProcessResult started = Start(unit, {}, Sh(c.script));
    ASSERT_EQ(started.exitCode, 0) << started.err;
    const Properties p = Wait(unit, {"exited", "failed"});
    EXPECT_EQ(Get<std::int32_t>(p, "ExecMainCode"), c.code);
    EXPECT_EQ(Get<std::int32_t>(p, "ExecMainStatus"), c.status);
    EXPECT_EQ(GetString(p, "Result"), c.result);
    EXPECT_EQ(GetString(p, "SubState"), c.subState);
    // Start and end are stamped separately; 0 would mean that the end was never recorded.
    EXPECT_NE(Get<std::uint64_t>(p, "ExecMainExitTimestamp"), 0u);
  }
}

TEST_F(StandInTest, PropertiesChangedReportsEachSubStateServiceInterfaceFirst) {
  const std::string unit = "watched.service";
  ASSERT_EQ(Start(unit, {}, {"/bin/sleep", "1000"}).exitCode, 0);
  auto running = client_->GetAll(unit);
  ASSERT_OK(running);
  ASSERT_EQ(GetString(*running, "SubState"), "running");
  ::kill(static_cast<pid_t>(Get<std::uint32_t>(*running, "ExecMainPID")), SIGINT);
  // SIGINT counts as a clean end like SIGTERM, so the unit goes to "exited" although a signal
  // killed its process.
  Wait(unit, {"exited"});

  // Taken after the wait, when the signals up to the last state have come in.
  const std::vector<ChangeSignal> signals = client_->SignalsFor(unit);
  for (std::size_t i = 0; i < signals.size(); i++) {
    if (signals[i].interface != systemd::kUnitInterface) continue;
    // A Unit signal in first place has no Service signal before it; stopping here also keeps i - 1
    // from wrapping around.
    ASSERT_GT(i, 0u);
    EXPECT_EQ(signals[i - 1].interface, systemd::kServiceInterface) << "the Service signal comes first";
  }
  // The unit is announced as "dead" before its process starts, so even a plain run has three
  // states.
  ASSERT_EQ(SubStateSequence(signals), (std::vector<std::string>{"dead", "running", "exited"}));
  // The loop above showed that a Service signal stands right before each Unit signal, so the last
  // pair is Service, Unit and the second to last entry carries the final process status.
  const ChangeSignal& lastService = signals[signals.size() - 2];
  EXPECT_EQ(Get<std::int32_t>(lastService.changed, "ExecMainCode"), 2);
  EXPECT_EQ(Get<std::int32_t>(lastService.changed, "ExecMainStatus"), SIGINT);
}

TEST_F(StandInTest, RuntimeLimitStopsTheUnitWithResultTimeout) {
  const std::string unit = "limited.service";
  ASSERT_EQ(Start(unit, {"-p", "RuntimeMaxSec=300ms"}, {"/bin/sleep", "1000"}).exitCode, 0);
  // A SIGTERM death would count as success by itself. Here the limit caused it, so the result is
  // "timeout" and the unit fails.
  const Properties p = Wait(unit, {"failed", "exited"});
  EXPECT_EQ(GetString(p, "SubState"), "failed");
  EXPECT_EQ(GetString(p, "Result"), "timeout");
  EXPECT_EQ(Get<std::int32_t>(p, "ExecMainCode"), 2);
  EXPECT_EQ(Get<std::int32_t>(p, "ExecMainStatus"), SIGTERM);
}

TEST_F(StandInTest, RuntimeLimitKillsACommandIgnoringSigtermAfterTheStopTimeout) {
  const std::string unit = "stubborn.service";
  // The limit must not strike before the shell has set its trap. The "ready" line proves that it
  // has, and the limit of 1 s leaves time for it.
  systemd::UniqueFd ready = OpenFifo("ready");
  ASSERT_EQ(
      Start(unit,
            {"-p", "RuntimeMaxSec=1s", "-p", "TimeoutStopSec=300ms", "-p", "StandardOutput=file:" + Path("ready")},
            Sh("trap '' TERM; echo ready; exec sleep 1000"))
          .exitCode,
      0);
  ASSERT_EQ(ReadLines(ready.get(), 1), std::vector<std::string>{"ready"});
  const Properties p = Wait(unit, {"failed", "exited"});
  EXPECT_EQ(GetString(p, "Result"), "timeout");
  EXPECT_EQ(Get<std::int32_t>(p, "ExecMainCode"), 2);
  // An ignored signal stays ignored across exec, so the sleep that replaces the shell ignores
  // SIGTERM too. After the 300 ms stop time-out SIGKILL is what ends it.
  EXPECT_EQ(Get<std::int32_t>(p, "ExecMainStatus"), SIGKILL);
  // Both stop steps must be visible, since a unit that went straight to SIGKILL would have the
  // same final properties.
  EXPECT_EQ(SubStateSequence(client_->SignalsFor(unit)),
            (std::vector<std::string>{"dead", "running", "stop-sigterm", "stop-sigkill", "failed"}));
}

TEST_F(StandInTest, StopEndsARunningUnitWhichIsThenUnloaded) {
  const std::string unit = "stopped.service";
  // A child of the main process belongs to the unit and is stopped with it.
  ASSERT_EQ(Start(unit, {}, Sh("sleep 1000 & wait")).exitCode, 0);
  auto running = client_->GetAll(unit);
  ASSERT_OK(running);
  // Read before the stop, because an unloaded unit reports PID 0.
  const auto pid = static_cast<pid_t>(Get<std::uint32_t>(*running, "ExecMainPID"));

  const ProcessResult stopped = Spawn({"stop", unit});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  // Checked without waiting: "stop" may return only after the main process has ended and been
  // reaped.
  EXPECT_TRUE(ProcessGone(pid));
  ExpectNotLoaded(unit);  // SIGTERM is a clean end: inactive, then collected

  // "stop" on a unit that is gone is an error, unlike "cleanup", which accepts it.
  const ProcessResult again = Spawn({"stop", unit});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err, "Failed to stop stopped.service: Unit stopped.service not loaded.\n");
}

TEST_F(StandInTest, StopKillsAfterTheStopTimeoutAndCleanupUnloadsTheFailedUnit) {
  const std::string unit = "hard-to-stop.service";
  systemd::UniqueFd ready = OpenFifo("ready");
  ASSERT_EQ(Start(unit, {"-p", "TimeoutStopSec=200ms", "-p", "StandardOutput=file:" + Path("ready")},
                  Sh("trap '' TERM; echo ready; exec sleep 1000"))
                .exitCode,
            0);
  ASSERT_EQ(ReadLines(ready.get(), 1), std::vector<std::string>{"ready"});  // SIGTERM is ignored from here on
  // The stop job succeeds although the unit ends as failed: 0 says that it is down, not that it
  // ended well.
  ASSERT_EQ(Spawn({"stop", unit}).exitCode, 0);
  // Unlike a clean end, a failed one keeps the unit loaded, so its result can be read until
  // cleanup.
  auto p = client_->GetAll(unit);
  ASSERT_OK(p);
  EXPECT_EQ(GetString(*p, "SubState"), "failed");
  EXPECT_EQ(GetString(*p, "Result"), "timeout");
  EXPECT_EQ(Get<std::int32_t>(*p, "ExecMainStatus"), SIGKILL);

  const ProcessResult cleaned = Spawn({"cleanup", unit});
  EXPECT_EQ(cleaned.exitCode, 0) << cleaned.err;
  ExpectNotLoaded(unit);
}

TEST_F(StandInTest, CleanupUnloadsEndedUnitsSoTheNameCanBeUsedAgain) {
  const std::string unit = "run-orvex-task-7.service";
  ASSERT_EQ(Start(unit, {}, Sh("exit 0")).exitCode, 0);
  Wait(unit, {"exited"});

  // The first run has ended but is still loaded, and that alone blocks the name.
  const ProcessResult taken = Start(unit, {}, Sh("exit 0"));
  EXPECT_EQ(taken.exitCode, 1);
  EXPECT_EQ(taken.err,
            "Failed to start transient service unit: Unit run-orvex-task-7.service was already loaded or has a "
            "fragment file.\n");

  ASSERT_EQ(Spawn({"cleanup", unit}).exitCode, 0);
  ExpectNotLoaded(unit);
  const ProcessResult missing = Spawn({"cleanup", unit});
  EXPECT_EQ(missing.exitCode, 0) << "a unit that does not exist counts as cleaned up: " << missing.err;

  // The same name starts again after cleanup, this time with a failing command, so cleanup is
  // tried on a failed unit as well as on an exited one.
  ASSERT_EQ(Start(unit, {}, Sh("exit 4")).exitCode, 0);
  EXPECT_EQ(Get<std::int32_t>(Wait(unit, {"failed"}), "ExecMainStatus"), 4);
  ASSERT_EQ(Spawn({"cleanup", unit}).exitCode, 0);
  ExpectNotLoaded(unit);
}

TEST_F(StandInTest, FailuresBeforeTheCommandRunsAreReportedLikeSystemd) {
  // A missing environment file fails the start job itself.
  const ProcessResult noEnv = Start("no-env.service", {"-p", "EnvironmentFile=" + Path("missing")}, Sh("exit 0"));
  // unitspawn reports the failed job, but the unit was created: it stays loaded as failed with the
  // result "resources".
  EXPECT_EQ(noEnv.exitCode, 1);
  EXPECT_EQ(noEnv.err, "Job for no-env.service failed with result 'failed'.\n");
  auto p = client_->GetAll("no-env.service");
  ASSERT_OK(p);
  EXPECT_EQ(GetString(*p, "SubState"), "failed");
  EXPECT_EQ(GetString(*p, "Result"), "resources");

  // ... unless it may be missing.
  EXPECT_EQ(Start("maybe-env.service", {"-p", "EnvironmentFile=-" + Path("missing")}, Sh("exit 0")).exitCode, 0);

  // A missing input file ends the started process with systemd's status 208.
  ASSERT_EQ(Start("no-stdin.service", {"-p", "StandardInput=file:" + Path("missing")}, Sh("exit 0")).exitCode, 0);
  const Properties noStdin = Wait("no-stdin.service", {"failed", "exited"});
  // Code 1 with status 208 means that the started process gave up by itself while setting up its
  // input, before the shell could run "exit 0".
  EXPECT_EQ(Get<std::int32_t>(noStdin, "ExecMainCode"), 1);
  EXPECT_EQ(Get<std::int32_t>(noStdin, "ExecMainStatus"), 208);

  struct Refused {
    std::vector<std::string> options;
    std::vector<std::string> command;
    std::string err;
  } refused[] = {
      {{"-p", "Foo=bar"}, {"/bin/true"}, "Unknown assignment: Foo=bar\n"},
      {{"-p", "RuntimeMaxSec=abc"}, {"/bin/true"}, "Failed to parse RuntimeMaxSec=abc: Invalid argument\n"},
      {{"-p", "StandardOutput=file:relative"},
       {"/bin/true"},
       "Failed to start transient service unit: Path relative is not absolute.\n"},
      {{}, {"no-such-command-here"}, "Failed to find executable no-such-command-here: No such file or directory\n"},
  };
  for (const Refused& r : refused) {
    // The name is used for each case in turn. That works because a refused start creates no unit,
    // which the check after the loop confirms.
    const ProcessResult result = Start("refused.service", r.options, r.command);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, r.err);
  }
  ExpectNotLoaded("refused.service");
}

TEST_F(StandInTest, UnknownPropertiesAreRefusedAsSystemdRefusesThem) {
  systemd::BusError error;
  // Calls the manager directly, so that the refusal tested is unithost's and not unitspawn's. The
  // arguments follow the signature: unit name, job mode, an array of 1 property with its variant,
  // and an empty array of auxiliary units (the last 0). The value has to be a std::uint64_t
  // because "t" reads 64 bits from the variable arguments.
  const int r = sd_bus_call_method(client_->bus(), systemd::kBusName, systemd::kManagerPath, systemd::kManagerInterface,
                                   "StartTransientUnit", error.get(), nullptr, "ssa(sv)a(sa(sv))", "quota.service",
                                   "fail", 1, "CPUQuotaPerSecUSec", "t", std::uint64_t{5}, 0);
  EXPECT_LT(r, 0);
  EXPECT_STREQ(error.name(), "org.freedesktop.DBus.Error.PropertyReadOnly");
  EXPECT_STREQ(error.message(r), "Cannot set property CPUQuotaPerSecUSec, or unknown property.");
}

TEST_F(StandInTest, OldVersionsReportTheirNumberAndRefuseNewerProperties) {
  struct Case {
    std::string version;
    // Empty when the version accepts what is tried. The properties are sent together and the error
    // names one: 235 takes EnvironmentFiles and stops at StandardOutputFile.
    std::string refused;  // the first property this version does not know, among those tried
  } cases[] = {{"227", "EnvironmentFiles"}, {"235", "StandardOutputFile"}, {"239", ""}, {"252.38-1~deb12u1", ""}};
  WriteFile(Path("env.txt"), "A=\"1\"\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // A new bus per case also frees the unit name, which the cases share.
    StartBus(c.version);
    const ProcessResult version = Spawn({"version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    // The distribution's suffix is not reported: "252.38-1~deb12u1" gives "252".
    EXPECT_EQ(version.out, c.version.substr(0, 3) + "\n");
    // 227 is tried with the environment file alone, which it already refuses; the other versions
    // get the full set of properties.
    const std::vector<std::string> options =
        c.version == "227"
            ? std::vector<std::string>{"-p", "EnvironmentFile=" + Path("env.txt")}
            : std::vector<std::string>{"-p", "EnvironmentFile=" + Path("env.txt"),    "-p", "RuntimeMaxSec=1h",
                                       "-p", "StandardOutput=file:" + Path("out.txt")};
    const ProcessResult started = Start("versioned.service", options, {"/bin/true"});
    if (c.refused.empty()) {
      EXPECT_EQ(started.exitCode, 0) << started.err;
    } else {
      EXPECT_EQ(started.exitCode, 1);
      EXPECT_EQ(started.err, "Failed to start transient service unit: Cannot set property " + c.refused +
                                 ", or unknown property.\n");
    }
  }
}

TEST_F(StandInTest, OldVersionFormRunsTheCommandThroughLimitexec) {
  // This version refuses the stream and environment file properties, so limitexec takes over the
  // time limit and the streams, and the variable goes through --setenv.
  StartBus("227");
  WriteFile(Path("stdin.txt"), "in\n");
  const std::string unit = "run-orvex-task-9.service";
  ASSERT_EQ(Start(unit, {"--setenv", "X=1"},
                  {LimitexecPath(), "--timeout", "0.3", "--stop-timeout", "", "--stdin", Path("stdin.txt"), "--stdout",
                   Path("out.txt"), "--stderr", Path("err.txt"), "--", "/bin/sh", "-c",
                   Doubled("cat; echo $X; echo e >&2; exec sleep 1000")})
                .exitCode,
            0);
  const Properties p = Wait(unit, {"failed", "exited"});
  // limitexec is the unit's main process. The time-out therefore shows as a normal exit with 124,
  // where RuntimeMaxSec would give a signal and the result "timeout".
  EXPECT_EQ(Get<std::int32_t>(p, "ExecMainCode"), 1);
  EXPECT_EQ(Get<std::int32_t>(p, "ExecMainStatus"), 124);
  // "in" is what cat copied from --stdin, and "1" is $X, which shows that the unit's environment
  // passes through limitexec to the command.
  EXPECT_EQ(ReadFile(Path("out.txt")), "in\n1\n");
  EXPECT_EQ(ReadFile(Path("err.txt")), "e\n");
}

TEST_F(StandInTest, RunsAsTheUnitsUserWhenItExistsElseAsItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "the user switch needs root";
  struct Case {
    std::string user;
    std::string expected;
  } cases[] = {{"nobody", "65534 nobody /nonexistent"}, {"lumoadm", "0 root /root"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string unit = "as-" + c.user + ".service";
    const std::string out = Path(c.user + ".txt");
    // Uses Spawn because Start always passes --uid lumoadm.
    ASSERT_EQ(Spawn({"--remain-after-exit", "--quiet", "--unit", unit, "--uid", c.user, "-p",
                     "StandardOutput=file:" + out, "/bin/sh", "-c", Doubled("echo $(id -u) $USER $HOME")})
                  .exitCode,
              0);
    EXPECT_EQ(GetString(Wait(unit, {"exited", "failed"}), "Result"), "success");
    EXPECT_EQ(ReadFile(out), c.expected + "\n");
  }
}

TEST_F(StandInTest, ShutdownKillsAndReapsEveryProcessOfEveryUnit) {
  const std::string fifo = Path("pids");
  systemd::UniqueFd reader = OpenFifo("pids");
  ASSERT_TRUE(reader.valid());
  // One process in the unit's group, and one that leaves it for a session of its own.
  ASSERT_EQ(Start("busy.service", {"-p", "StandardOutput=file:" + fifo},
                  Sh("sleep 1000 & echo $!; setsid sleep 1001 & echo $!; wait"))
                .exitCode,
            0);
  auto p = client_->GetAll("busy.service");
  ASSERT_OK(p);
  const auto mainPid = static_cast<pid_t>(Get<std::uint32_t>(*p, "ExecMainPID"));
  // The PIDs must be in hand before the stop, since the processes cannot be asked for afterwards.
  const std::vector<std::string> lines = ReadLines(reader.get(), 2);
  ASSERT_EQ(lines.size(), 2u);

  // The client disconnects first, so that it does not lose its bus while connected.
  client_.reset();
  const ProcessResult stopped = bus_->Stop();
  EXPECT_FALSE(stopped.timedOut);
  // Being killed is not enough: a zombie still answers to its PID, so each of these checks needs
  // the process reaped as well.
  EXPECT_TRUE(ProcessGone(mainPid));
  for (const std::string& line : lines) EXPECT_TRUE(ProcessGone(std::stoi(line))) << line;
}

TEST(PrivateBusScript, StopsBothDaemonsAndRemovesItsDirectory) {
  auto bus = PrivateBus::Start();
  ASSERT_OK(bus);
  const std::string address = (*bus)->address();
  ASSERT_TRUE(address.starts_with("unix:path=")) << address;
  // "unix:path=" is 10 characters long and a comma may follow the path: with the comma at index 30
  // the path is the 20 characters from index 10. Without a comma the length is huge and substr
  // stops at the end of the string.
  const std::string socket = address.substr(10, address.find(',') - 10);
  struct stat st {};
  // Shows that the path was cut out correctly; otherwise the check after the stop would pass for a
  // path that never existed.
  EXPECT_EQ(::stat(socket.c_str(), &st), 0);
  const ProcessResult version = RunTool({UnitspawnPath(), "version"}, (*bus)->Env());
  EXPECT_EQ(version.out, "252\n");

  const ProcessResult stopped = (*bus)->Stop();
  EXPECT_FALSE(stopped.timedOut);
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_NE(::stat(socket.c_str(), &st), 0);
  // The saved address must lead nowhere now: a client fails instead of finding a daemon that was
  // left running.
  EXPECT_NE(RunTool({UnitspawnPath(), "version"}, {"DBUS_SYSTEM_BUS_ADDRESS=" + address}).exitCode, 0);
}

}  // namespace
}  // namespace kestrane::testing
