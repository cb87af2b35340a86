// The stand-in measured against real systemd: one matrix of units is run through unitspawn
// against systemd booted in its own namespaces and against `unithost --version 252`, and what
// the service sees must agree: unitspawn's exit statuses and messages, the unit properties it
// reads, the SubState sequence of PropertiesChanged and the output files. Differences that stay
// are listed in tools/README.md.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <sstream>

#include "common/child_process.h"
#include "common/unique_fd.h"
#include "systemd/names.h"
#include "test_util.h"
#include "tools/bus_client.h"
#include "tools/private_bus.h"
#include "tools/real_systemd.h"

namespace kestrane::testing {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A marker keeps a file that was never created distinct from one that is empty.
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

enum class Then {
  kWaitForEnd,  // until exited, failed or dead
  kStop,        // unitspawn stop once the command reported it is ready
  kNothing,     // nothing was started
};

// The name becomes part of the directory and the unit name, so it must be unique among the cases
// and valid in both.
struct Case {
  std::string name;
  std::vector<std::string> options;  // -p and --setenv pairs; "@" stands for the case's directory
  std::vector<std::string> command;
  Then then;
};

// Replaces every "@" with `dir`.
std::string At(std::string text, const std::string& dir) {
  // The search resumes behind the inserted text, so an "@" inside dir is not replaced again. With
  // dir "/tmp/a", "file:@/out.txt" has its "@" at 5, and the next search starts at 5 + 6 = 11.
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.size()))
    text.replace(at, 1, dir);
  return text;
}

// One side of the comparison: a manager on a bus, and a client subscribed to it.
struct Backend {
  std::string name;
  // Given to every unitspawn run so that it reaches this side's manager.
  std::vector<std::string> env;
  // Null until the test has connected it.
  std::unique_ptr<BusClient> client;
};

class Differential : public ::testing::Test {
 protected:
  // Runs `c` in a directory of its own and describes what the service would see, one line per item.
  std::string Observe(Backend& backend, const Case& c) {
    // The directory contains the backend's name, so a path that reached the report would make the
    // two sides differ.
    const std::string dir = fmt::format("{}/{}-{}", dir_.str(), backend.name, c.name);
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0777);  // real systemd runs the command as lumoadm
    WriteFile(dir + "/in.txt", "input line\n");
    // Exercises the file syntax: QUOTED stands for x"y\z, MULTI spans two lines and contains a
    // dollar word, and PLAIN is also set by --setenv in the case that reads this file, so both
    // managers must agree on which value wins.
    WriteFile(dir + "/env.txt", "QUOTED=\"x\\\"y\\\\z\"\nPLAIN=p\nMULTI=\"two\nlines $HOME\"\n");
    const std::string ready = dir + "/ready";
    ::mkfifo(ready.c_str(), 0666);
    ::chmod(ready.c_str(), 0666);
    // Opened before the unit starts. A non-blocking read open of a FIFO succeeds without a writer,
    // and having a reader keeps the command's own open for writing from blocking, even in cases
    // where nobody reads the line.
    UniqueFd readyFd(::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));

    // Both sides use the same unit name, as each has its own manager, so messages that quote it
    // can be compared.
    const std::string unit = "run-orvex-task-" + c.name + ".service";
    std::vector<std::string> lines;
    auto spawn = [&](const std::string& step, std::vector<std::string> args) {
      args.insert(args.begin(), UnitspawnPath());
      const ProcessResult r = RunTool(args, backend.env);
      // The debug format escapes line feeds and quotes, which keeps a step on one line.
      lines.push_back(fmt::format("{}: exit {} {:?}", step, r.exitCode, r.err));
    };

    if (c.then != Then::kNothing) {
      // With --remain-after-exit a successful service stays loaded as "exited", so its properties
      // can still be read after the command has ended.
      std::vector<std::string> args{"--remain-after-exit",   "--quiet", "--unit",  unit,       "--description",
                                    "Orvex task: " + c.name, "--uid",   "lumoadm", "--setenv", "READY=" + ready};
      for (const std::string& o : c.options) args.push_back(At(o, dir));
      for (const std::string& w : c.command) args.push_back(At(w, dir));
      spawn("start", args);
      Result<Properties> seen = backend.client->GetAll(unit);
      if (c.then == Then::kStop) {
        char line[16];
        pollfd p{readyFd.get(), POLLIN, 0};
        // Waits up to 30 s for the command's line. Stopping sooner could hit the shell before its
        // trap is set and measure another way of ending.
        const bool isReady = ::poll(&p, 1, 30000) > 0 && ::read(readyFd.get(), line, sizeof line) > 0;
        lines.push_back(fmt::format("ready: {}", isReady));
        spawn("stop", {"stop", unit});
        // Read again, because the earlier values date from before the stop.
        seen = backend.client->GetAll(unit);
      } else if (seen && GetString(*seen, "SubState") != "dead") {
        seen = backend.client->WaitForSubState(unit, {"exited", "failed", "dead"});
      }
      if (!seen) {
        lines.push_back("properties: " + seen.error().text());
      } else {
        const Properties& p = *seen;
        const auto started = Get<std::uint64_t>(p, "ExecMainStartTimestamp");
        const auto exited = Get<std::uint64_t>(p, "ExecMainExitTimestamp");
        // Times differ from run to run, so only their relation is reported: both zero gives
        // "none", 5 and 9 give "ordered", while 5 and 0 are printed raw and make a mismatch
        // visible.
        const std::string stamps = started == 0 && exited == 0 ? "none"
                                   : started != 0 && exited >= started
                                       ? "ordered"
                                       : fmt::format("start {} exit {}", started, exited);
        // The PID is reduced to set or 0 for the same reason as the times.
        lines.push_back(fmt::format("units: {} {} {} result {} code {} status {} pid {} stamps {}",
                                    GetString(p, "LoadState"), GetString(p, "ActiveState"), GetString(p, "SubState"),
                                    GetString(p, "Result"), Get<std::int32_t>(p, "ExecMainCode"),
                                    Get<std::int32_t>(p, "ExecMainStatus"),
                                    Get<std::uint32_t>(p, "ExecMainPID") != 0 ? "set" : "0", stamps));
      }
      std::vector<std::string> states;
      for (const ChangeSignal& s : backend.client->SignalsFor(unit)) {
        // Signals for the unit's other interfaces, or without a SubState, say nothing about the
        // sequence.
        if (s.interface != systemd::kUnitInterface || !s.changed.contains("SubState")) continue;
        const std::string state = std::get<std::string>(s.changed.at("SubState"));
        // Repeats in a row are merged: running, running, exited is reported as "running exited".
        // How many signals announce one state therefore need not agree, but the order of states
        // must.
        if (states.empty() || states.back() != state) states.push_back(state);
      }
      lines.push_back(fmt::format("substates: {}", fmt::join(states, " ")));
      lines.push_back(fmt::format("out: {:?} err: {:?}", ReadFile(dir + "/out.txt"), ReadFile(dir + "/err.txt")));
    }

    // Runs for every case, also when nothing was started, so cleaning up an unknown unit is
    // compared too.
    spawn("cleanup", {"cleanup", unit});
    const Result<Properties> after = backend.client->GetAll(unit);
    lines.push_back(fmt::format("after cleanup: {}", after ? GetString(*after, "LoadState") : after.error().text()));
    return fmt::format("{}", fmt::join(lines, "\n"));
  }

  TempDir dir_;
};

// Sets up both managers and their subscribed clients, then runs each case on both and compares the
// two reports as whole strings.
TEST_F(Differential, TheStandInAgreesWithRealSystemd) {
  RealSystemd& sd = RealSystemd::Shared();
  KESTRANE_REQUIRE_REAL_SYSTEMD(sd);
  ::chmod(dir_.str().c_str(), 0755);
  auto standInBus = PrivateBus::Start("252");
  ASSERT_OK(standInBus);
  Backend real{"real", sd.Env(), nullptr}, standIn{"standin", (*standInBus)->Env(), nullptr};
  // The pairs hold pointers to the backends, so the client is stored in the originals although the
  // pairs themselves are copied.
  for (auto [backend, address] : {std::pair{&real, sd.address()}, std::pair{&standIn, (*standInBus)->address()}}) {
    auto client = BusClient::Connect(address);
    ASSERT_OK(client);
    backend->client = std::move(*client);
  }

  // Sends the output to files in the case's directory, where Observe reads it back.
  const std::vector<std::string> streams{"-p", "StandardOutput=file:@/out.txt", "-p", "StandardError=file:@/err.txt"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), streams.begin(), streams.end());
    return more;
  };
  // An ignored signal stays ignored across exec, so the sleep survives SIGTERM as well and ends
  // only by SIGKILL after the stop timeout. "ready" is written after the trap is in place.
  const std::string stubborn = "trap '' TERM; echo ready >\"$READY\"; exec sleep 1000";
  // The scripts' "$$" reaches the shell as its own PID, because Sh doubles it and the manager
  // halves it again. SIGKILL and SIGTERM are separate cases since systemd counts an end by SIGTERM
  // as success. In runtime-limit-kill the command lasts about 1.3 s: 1 s until the limit, then 300
  // ms until SIGKILL.
  const Case cases[] = {
      {"success", with({}), Sh("echo out; echo err >&2"), Then::kWaitForEnd},
      {"exit-code", with({}), Sh("exit 3"), Then::kWaitForEnd},
      {"signal", with({}), Sh("kill -KILL $$"), Then::kWaitForEnd},
      {"sigterm", with({}), Sh("kill -TERM $$"), Then::kWaitForEnd},
      {"runtime-limit", with({"-p", "RuntimeMaxSec=300ms"}), {"/bin/sleep", "1000"}, Then::kWaitForEnd},
      {"runtime-limit-kill", with({"-p", "RuntimeMaxSec=1s", "-p", "TimeoutStopSec=300ms"}), Sh(stubborn),
       Then::kWaitForEnd},
      {"stop", with({}), Sh("echo ready >\"$READY\"; exec sleep 1000"), Then::kStop},
      {"stop-kill", with({"-p", "TimeoutStopSec=300ms"}), Sh(stubborn), Then::kStop},
      {"files", with({"-p", "StandardInput=file:@/in.txt"}), Sh("cat; echo done"), Then::kWaitForEnd},
      {"missing-input", with({"-p", "StandardInput=file:@/none.txt"}), Sh("cat"), Then::kWaitForEnd},
      {"environment",
       with({"-p", "EnvironmentFile=@/env.txt", "--setenv", "SET=set value", "--setenv", "PLAIN=from setenv"}),
       Sh("printf '%s|%s|%s|%s\\n' \"$QUOTED\" \"$PLAIN\" \"$MULTI\" \"$SET\""), Then::kWaitForEnd},
      {"missing-environment", with({"-p", "EnvironmentFile=@/none.txt"}), Sh("echo ran"), Then::kWaitForEnd},
      {"optional-environment", with({"-p", "EnvironmentFile=-@/none.txt"}), Sh("echo ran"), Then::kWaitForEnd},
      {"no-such-unit", {}, {}, Then::kNothing},
      {"no-such-command", with({}), {"no-such-command-here"}, Then::kWaitForEnd},
      {"no-such-path", with({}), {"/nonexistent/command"}, Then::kWaitForEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order in which the two calls run does not matter, as they share neither directory nor
    // manager. A mismatch is recorded and the next case still runs.
    EXPECT_EQ(Observe(standIn, c), Observe(real, c));
  }
}

}  // namespace
}  // namespace kestrane::testing
