// The command lines of the stand-in tools unitspawn and limitexec.
#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "limitexec/limit_options.h"
#include "systemd/time_span.h"
#include "test_util.h"
#include "unitspawn/command_line.h"

namespace kestrane {
namespace {

// Feeds the parser one full command line and checks the resulting request field by field. Parsing
// of options stops at the first word that is not one, /bin/echo, so the "-p" after it belongs to
// the command.
TEST(UnitspawnCommandLine, BuildsTheServicesRunRequest) {
  auto parsed = unitspawn::ParseCommandLine({"--remain-after-exit",
                                             "--quiet",
                                             "--unit",
                                             "run-orvex-task-40.service",
                                             "--description",
                                             "Orvex task: x",
                                             "--uid",
                                             "lumoadm",
                                             "--setenv",
                                             "X=1",
                                             "--setenv",
                                             "X=2",
                                             "--setenv",
                                             "Y=a=b",
                                             "-p",
                                             "RuntimeMaxSec=20m0s",
                                             "-p",
                                             "TimeoutStopSec=infinity",
                                             "-p",
                                             "StandardInput=file:/r/in",
                                             "-p",
                                             "StandardOutput=append:/r/out",
                                             "-p",
                                             "StandardError=truncate:/r/err",
                                             "-p",
                                             "EnvironmentFile=-/r/env",
                                             "-p",
                                             "EnvironmentFile=",
                                             "/bin/echo",
                                             "-p",
                                             "a$$b"});
  ASSERT_OK(parsed);
  // std::get throws if the parser chose another kind of request, which fails the test.
  const auto& run = std::get<unitspawn::RunRequest>(*parsed);
  EXPECT_EQ(run.unitName, "run-orvex-task-40.service");
  EXPECT_TRUE(run.remainAfterExit);
  EXPECT_TRUE(run.quiet);
  EXPECT_EQ(run.description, "Orvex task: x");
  EXPECT_EQ(run.user, "lumoadm");
  // A later --setenv of the same name replaces the earlier one, and the name ends at the first
  // "=", so the value of Y is "a=b".
  EXPECT_EQ(run.environment, (std::vector<std::string>{"X=2", "Y=a=b"}));
  using P = unitspawn::BusProperty;
  // Shows the translation from unit-file settings to bus properties, in the order given. 20m0s is
  // 1200 s, or 1,200,000,000 microseconds. The prefix file:, append: or truncate: moves from the
  // value into the property name. A leading "-" on an environment file becomes the flag true, and
  // an assignment with nothing after "=" becomes an empty list.
  const std::vector<P> expected{
      {"RuntimeMaxUSec", std::uint64_t{1'200'000'000}},
      {"TimeoutStopUSec", systemd::kInfinityUsec},
      {"StandardInputFile", std::string("/r/in")},
      {"StandardOutputFileToAppend", std::string("/r/out")},
      {"StandardErrorFileToTruncate", std::string("/r/err")},
      {"EnvironmentFiles", P::EnvironmentFiles{{"/r/env", true}}},
      {"EnvironmentFiles", P::EnvironmentFiles{}},
  };
  EXPECT_EQ(run.properties, expected);
  // The parser leaves "$$" as it is; undoing the doubling is left to the manager.
  EXPECT_EQ(run.command, (std::vector<std::string>{"/bin/echo", "-p", "a$$b"}));
}

// Covers the subcommands, joined option spellings, variables taken from the environment, and the
// exact text of each error.
TEST(UnitspawnCommandLine, ParsesTheOtherFormsAndRefusesMistakes) {
  EXPECT_TRUE(std::holds_alternative<unitspawn::VersionRequest>(*unitspawn::ParseCommandLine({"version"})));
  // A name without a suffix gets ".service", while the next check shows that one which has it
  // stays unchanged.
  EXPECT_EQ(std::get<unitspawn::CleanupRequest>(*unitspawn::ParseCommandLine({"cleanup", "x"})).unitName, "x.service");
  EXPECT_EQ(std::get<unitspawn::StopRequest>(*unitspawn::ParseCommandLine({"stop", "a.service"})).unitName,
            "a.service");
  // The value may be joined to its option, with "=" after a long one and directly after a short
  // one.
  EXPECT_EQ(
      std::get<unitspawn::RunRequest>(*unitspawn::ParseCommandLine({"--unit=x", "-pRuntimeMaxSec=5", "true"})).unitName,
      "x.service");

  ::setenv("KESTRANE_TEST_INHERITED", "inherited", 1);
  ::unsetenv("KESTRANE_TEST_UNSET");
  // A name without "=" takes its value from this process's environment; an unset variable is still
  // passed on, with nothing after the "=".
  EXPECT_EQ(std::get<unitspawn::RunRequest>(*unitspawn::ParseCommandLine({"--setenv", "KESTRANE_TEST_INHERITED",
                                                                          "--setenv", "KESTRANE_TEST_UNSET", "true"}))
                .environment,
            (std::vector<std::string>{"KESTRANE_TEST_INHERITED=inherited", "KESTRANE_TEST_UNSET="}));

  // The arguments and the full error text expected for them. An unknown name with a value and a
  // known name without "=" are told apart by their messages.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--quiet"}, "Command line to execute required."},
      {{"--unit"}, "unitspawn: option '--unit' requires an argument"},
      {{"--wait", "true"}, "unitspawn: unrecognized option '--wait'"},
      {{"-p", "CPUQuota=5%", "true"}, "Unknown assignment: CPUQuota=5%"},
      {{"-p", "RuntimeMaxSec", "true"}, "Not an assignment: RuntimeMaxSec"},
      {{"-p", "TimeoutStopSec=1e3", "true"}, "Failed to parse TimeoutStopSec=1e3: Invalid argument"},
      {{"cleanup"}, "Usage: unitspawn cleanup NAME"},
  };
  for (const auto& c : cases) {
    auto parsed = unitspawn::ParseCommandLine(c.args);
    // Ends the test when a case parses, because reading error() below needs a failed result.
    ASSERT_FALSE(parsed.has_value()) << c.error;
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

TEST(UnitspawnCommandLine, FindsExecutablesLikeSystemdRun) {
  // Directories are tried in order, so the first one, which does not exist, is passed over.
  EXPECT_EQ(unitspawn::FindExecutable("sh", "/nonexistent:/bin"), "/bin/sh");
  EXPECT_EQ(unitspawn::FindExecutable("/bin/sh", ""), "/bin/sh");
  EXPECT_FALSE(unitspawn::FindExecutable("sh", "/nonexistent").has_value());
  // The file exists but is not executable, so existing is not enough even for a full path.
  EXPECT_FALSE(unitspawn::FindExecutable("/etc/passwd", "").has_value());
}

// The "--" ends the options, so the second "--timeout" is a word of the command. Both "--stdin /i"
// and "--stdout=/o" are accepted as spellings.
TEST(LimitexecCommandLine, ReadsTimeOutsStreamsAndTheCommand) {
  auto parsed = limitexec::ParseLimitOptions({"--timeout", "1200.0", "--stop-timeout", "", "--stdin", "/i",
                                              "--stdout=/o", "--stderr", "/e", "--", "/bin/echo", "--timeout"});
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->timeout, std::chrono::seconds(1200));
  EXPECT_FALSE(parsed->stopTimeout.has_value());
  EXPECT_EQ(parsed->stdinPath, "/i");
  EXPECT_EQ(parsed->stdoutPath, "/o");
  EXPECT_EQ(parsed->stderrPath, "/e");
  EXPECT_EQ(parsed->command, (std::vector<std::string>{"/bin/echo", "--timeout"}));

  // Fractions must convert exactly: the comparison has no tolerance, so 1.2 has to give 1200 ms
  // and not a value just beside it.
  EXPECT_EQ(*limitexec::ParseSeconds("0.1"), std::chrono::milliseconds(100));
  EXPECT_EQ(*limitexec::ParseSeconds("1.2"), std::chrono::milliseconds(1200));
  EXPECT_EQ(*limitexec::ParseSeconds(".5"), std::chrono::milliseconds(500));
  // There are two layers here: zero parses successfully but holds no duration, whereas the texts
  // below are errors.
  EXPECT_FALSE(limitexec::ParseSeconds("0.0")->has_value());
  // The last number has twenty digits, about 1e20, and exceeds even an unsigned 64-bit count of
  // seconds.
  for (const char* bad : {"-1", "1s", "abc", ".", "1.2.3", "99999999999999999999"})
    EXPECT_FALSE(limitexec::ParseSeconds(bad).has_value()) << bad;
  // Without "--" and a command the line is refused, although the option itself is valid.
  EXPECT_FALSE(limitexec::ParseLimitOptions({"--timeout", "1"}).has_value());
  EXPECT_FALSE(limitexec::ParseLimitOptions({"--bogus", "1", "--", "x"}).has_value());
}

}  // namespace
}  // namespace kestrane
