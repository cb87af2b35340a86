// The kestrane binary started for real: command line, start-up, the database it creates and
// the orderly shutdown on SIGHUP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "e2e/service_process.h"
#include "test_util.h"

namespace kestrane::testing {
namespace {

constexpr const char* kBinary = KESTRANE_BINARY;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class Startup : public ::testing::Test {
 protected:
  // Options that keep every file of the service inside the test's directory.
  std::vector<std::string> baseArgs() const {
    return {"-data", dir_.str() + "/data", "-socket", dir_.str() + "/api.sock", "-config", dir_.str() + "/kestrane.yml"};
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
    ServiceProcess service(kBinary, withArgs(extra));
    EXPECT_TRUE(service.WaitForStderr(ready)) << service.stderrText();
    service.Signal(SIGHUP);
    auto status = service.Wait();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << service.stderrText();
    return service.stderrText();
  }

  TempDir dir_;
};

TEST_F(Startup, UnknownOptionPrintsErrorAndUsageAndCreatesNoLog) {
  std::string log = dir_.str() + "/kestrane.log";
  ServiceProcess service(kBinary, {"-log", log, "-x"});
  auto status = service.Wait();
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_EQ(service.stderrText().rfind(std::string("flag provided but not defined: -x\nUsage: ") + kBinary +
                                           " [OPTIONS]\n\nOptions:\n  -config string\n",
                                       0),
            0u)
      << service.stderrText();
  EXPECT_FALSE(exists(log));
}

TEST_F(Startup, HelpPrintsUsageAndExitsZero) {
  ServiceProcess service(kBinary, {"-h"});
  auto status = service.Wait();
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_NE(service.stderrText().find("  -verbosity string\n"), std::string::npos);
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

TEST_F(Startup, RuntimeRootThatCannotBeCreatedIsFatal) {
  std::ofstream(dir_.str() + "/data") << "a file where the data directory should be";
  ServiceProcess service(kBinary, withArgs({"-log", "stderr"}));
  auto status = service.Wait();
  ASSERT_TRUE(status && WIFEXITED(*status)) << service.stderrText();
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(service.stderrText().find("ERROR "), std::string::npos);
  EXPECT_NE(service.stderrText().find(" Failed to create runtime directory: "), std::string::npos)
      << service.stderrText();
}

TEST_F(Startup, TerminateEndsAtOnceWithoutShutdownLines) {
  ServiceProcess service(kBinary, withArgs({"-log", "stderr"}));
  ASSERT_TRUE(service.WaitForStderr("Migration: 0001")) << service.stderrText();
  service.Signal(SIGTERM);
  auto status = service.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  EXPECT_EQ(service.stderrText().find("Shutdown"), std::string::npos);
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
