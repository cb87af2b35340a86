// The kestrane binary started for real: command line, start-up, the database it creates and
// the orderly shutdown on SIGHUP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>

#include "common/child_process.h"
#include "test_util.h"

namespace kestrane::testing {
namespace {

constexpr const char* kBinary = KESTRANE_BINARY;
constexpr std::chrono::seconds kDeadline{30};

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class Startup : public ::testing::Test {
 protected:
  // Options that keep every file of the service inside the test's directory.
  std::vector<std::string> baseArgs() const {
    return {"-data",   dir_.str() + "/data",        "-socket", dir_.str() + "/api.sock",
            "-config", dir_.str() + "/kestrane.yml"};
  }
  std::vector<std::string> withArgs(std::vector<std::string> extra) const {
    auto args = baseArgs();
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Every configuration here keeps the executor off the bus: these tests run without systemd.
  void writeConfig(const std::string& yaml) const { std::ofstream(dir_.str() + "/kestrane.yml") << yaml; }
  void SetUp() override { writeConfig("disable: {execution: true, probing: true}\n"); }

  // Starts the service with its log on standard error, waits for `ready` in the log, sends
  // SIGHUP and returns the whole log once it has exited with status 0.
  std::string runUntilHangup(std::vector<std::string> extra, const std::string& ready) {
    auto service = start(withArgs(extra));
    if (!service) return "";
    EXPECT_TRUE(service->WaitForError(ready, kDeadline)) << service->errText();
    service->Signal(SIGHUP);
    const ProcessResult result = service->Wait(kDeadline);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.err;
  }

  // Starts the binary with `args`; a failure to start fails the test.
  std::optional<ChildProcess> start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = ChildProcess::Start(argv);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return std::nullopt;
    }
    return std::move(*child);
  }
  ProcessResult run(const std::vector<std::string>& args) {
    auto service = start(args);
    return service ? service->Wait(kDeadline) : ProcessResult{};
  }

  TempDir dir_;
};

TEST_F(Startup, UnknownOptionPrintsErrorAndUsageAndCreatesNoLog) {
  std::string log = dir_.str() + "/kestrane.log";
  const ProcessResult result = run({"-log", log, "-x"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err.rfind(std::string("flag provided but not defined: -x\nUsage: ") + kBinary +
                                 " [OPTIONS]\n\nOptions:\n  -config string\n",
                             0),
            0u)
      << result.err;
  EXPECT_FALSE(exists(log));
}

TEST_F(Startup, HelpPrintsUsageAndExitsZero) {
  const ProcessResult result = run({"-h"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.err.find("  -verbosity string\n"), std::string::npos);
}

TEST_F(Startup, FirstStartMigratesSecondDoesNotAndHangupShutsDown) {
  std::string first = runUntilHangup({"-log", "stderr"}, "Migration: 0001");
  EXPECT_NE(first.find("Applied 2 migrations:\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Migration: 0000 [18.0.36] Drop the previous version of the schema\n"), std::string::npos);
  EXPECT_NE(first.find("INFO "), std::string::npos);
  EXPECT_NE(first.find(" Shutdown started by hangup\n"), std::string::npos) << first;
  EXPECT_TRUE(exists(dir_.str() + "/data/db/db.sqlite3"));
  EXPECT_TRUE(exists(dir_.str() + "/data/runtime"));

  std::string second = runUntilHangup({"-log", "stderr", "-v", "DEBUG"}, "Storage connected");
  EXPECT_EQ(second.find("Migration"), std::string::npos) << second;
  EXPECT_NE(second.find(" Shutdown started by hangup\n"), std::string::npos) << second;
}

// A hang-up while the service starts, before its API server listens, waits (blocked) until
// main takes it; the shutdown then still stops that server in order rather than exiting under it.
TEST_F(Startup, HangupDuringStartUpStillStopsTheAPIServerInOrder) {
  const std::string log = runUntilHangup({"-log", "stderr", "-v", "DEBUG"}, "Storage connected");
  EXPECT_NE(log.find("REST API Server: Shutdown completed"), std::string::npos) << log;
}

// Each start-up failure ends the process with status 1 right after its one line.
TEST_F(Startup, StartUpFailuresEndWithTheirLineAndExitOne) {
  const std::string data = dir_.str() + "/data";
  const std::string lineStart = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::string line;  // a regular expression for the whole output
  } cases[] = {
      {"log file", [] {}, withArgs({"-log", dir_.str() + "/missing/kestrane.log"}),
       lineStart + "Cannot open '" + dir_.str() + "/missing/kestrane.log' log for writing: open " + dir_.str() +
           "/missing/kestrane.log: no such file or directory\n$"},
      {"runtime root", [&] { std::ofstream(data) << "a file where the data directory should be"; },
       withArgs({"-log", "stderr"}),
       "(^|\\n)ERROR " + lineStart.substr(1) + "Failed to create runtime directory: mkdir " + data +
           ": not a directory\n$"},
      {"database",
       [&] {
         std::filesystem::remove(data);
         std::filesystem::create_directories(data + "/db/db.sqlite3");
       },
       withArgs({"-log", "stderr"}), "(^|\\n)ERROR " + lineStart.substr(1) + "Failed to open DB: .*\n$"},
      {"schema",
       [&] {
         std::filesystem::remove_all(data);
         std::filesystem::create_directories(data + "/db");
         std::ofstream(data + "/db/db.sqlite3") << std::string(4096, 'x');
       },
       withArgs({"-log", "stderr"}),
       "(^|\\n)ERROR " + lineStart.substr(1) + "Failed to update DB schema: file is not a database\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const ProcessResult result = run(c.args);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(std::regex_search(result.err, std::regex(c.line))) << result.err;
  }
}

TEST_F(Startup, TerminateEndsAtOnceWithoutShutdownLines) {
  auto service = start(withArgs({"-log", "stderr"}));
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->WaitForError("Migration: 0001", kDeadline)) << service->errText();
  service->Signal(SIGTERM);
  const ProcessResult result = service->Wait(kDeadline);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.err.find("Shutdown"), std::string::npos);
}

TEST_F(Startup, LevelFromFileAppliesOnlyWithoutLevelOption) {
  // The disable warning is written before the file's level is applied: it marks the start.
  writeConfig("disable: {gc: true, execution: true, probing: true}\nlog: {level: warning}\n");
  std::string fileLevel = runUntilHangup({"-log", "stderr"}, "(disable.gc)");
  EXPECT_EQ(fileLevel.find("Shutdown started"), std::string::npos) << "info is silenced by the file's level";

  writeConfig("disable: {gc: true, execution: true, probing: true}\nlog: {level: debug}\n");
  std::string optionLevel = runUntilHangup({"-log", "stderr", "-v", "INFO"}, "(disable.gc)");
  EXPECT_EQ(optionLevel.find("DEBUG"), std::string::npos) << optionLevel;
  EXPECT_NE(optionLevel.find("Shutdown started by hangup"), std::string::npos);

  writeConfig("disable: {gc: true, execution: true, probing: true}\nlog: {level: error}\n");
  std::string debugOption = runUntilHangup({"-log", "stderr", "-v", "DEBUG"}, "(disable.gc)");
  EXPECT_NE(debugOption.find("DEBUG "), std::string::npos) << debugOption;
}

TEST_F(Startup, WrongTypedConfigValueIsLoggedAndTheRestApplies) {
  writeConfig("timeouts:\n  process:\n    stop: 15\ndisable:\n  execution: true\n  probing: true\n");
  std::string log = runUntilHangup({"-log", "stderr"}, "(disable.probing)");
  EXPECT_NE(log.find("ERROR "), std::string::npos);
  EXPECT_NE(log.find("Config yaml decoding failed, defaults are used: "), std::string::npos) << log;
  EXPECT_NE(log.find("WARNING "), std::string::npos);
}

}  // namespace
}  // namespace kestrane::testing
