// The child-process runner: how a child ended, its captured streams, its input, the deadline,
// and that no descriptor of ours leaks into it.
#include "common/child_process.h"

#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "test_util.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, ReportsHowTheChildEndedAndWhatItWrote) {
  struct Case {
    const char* script;
    SpawnOptions options;
    int exitCode, signal;
    const char *out, *err;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", {}, 3, 0, "out\n", "err\n"},
      {"kill -TERM $$", {}, -1, SIGTERM, "", ""},
      {"cat", {.input = "line 1\nline 2\n"}, 0, 0, "line 1\nline 2\n", ""},
      {"cat", {}, 0, 0, "", ""},  // input is /dev/null
      {"echo \"$A $B\"", {.extraEnv = {"A=1", "B=2"}}, 0, 0, "1 2\n", ""},
      {"echo \"[$HOME]\"", {.extraEnv = {"A=1"}, .clearEnv = true}, 0, 0, "[]\n", ""},
      // A child that never reads its input: writing it must not raise SIGPIPE here.
      {"exec 0<&-; exit 0", {.input = std::string(1 << 20, 'x')}, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = RunProcess({"/bin/sh", "-c", c.script}, c.options, 60s);
    ASSERT_OK(result);
    EXPECT_FALSE(result->timedOut);
    EXPECT_EQ(result->exitCode, c.exitCode);
    EXPECT_EQ(result->signal, c.signal);
    EXPECT_EQ(result->out, c.out);
    EXPECT_EQ(result->err, c.err);
  }
}

TEST(ChildProcess, LargeOutputOnBothStreamsDoesNotStall) {
  auto result = RunProcess({"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, {}, 60s);
  ASSERT_OK(result);
  EXPECT_EQ(result->out.size(), 300000u);
  EXPECT_EQ(result->err.size(), 300000u);
}

TEST(ChildProcess, MissingProgramIsAnError) {
  auto result = RunProcess({"/no/such/program"});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("/no/such/program"), std::string::npos) << result.error().message;
}

// A NUL byte would end the word early, so the program would run with other arguments or
// variables than those given: nothing is started.
TEST(ChildProcess, WordsWithANulByteStartNothing) {
  testing::TempDir dir;
  const std::string marker = dir.str() + "/ran";
  const std::string cut = "touch " + marker + std::string(1, '\0') + "; false";
  auto argument = ChildProcess::Start({"/bin/sh", "-c", cut});
  ASSERT_FALSE(argument);
  EXPECT_NE(argument.error().message.find("holds a NUL byte"), std::string::npos) << argument.error().message;

  auto variable = ChildProcess::Start({"/bin/sh", "-c", "touch " + marker},
                                      {.extraEnv = {"A=1" + std::string(1, '\0') + "x"}, .clearEnv = true});
  ASSERT_FALSE(variable);
  EXPECT_NE(variable.error().message.find("holds a NUL byte"), std::string::npos) << variable.error().message;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ChildProcess, KeepsNoDescriptorOfOursOpenInTheChild) {
  UniqueFd ours(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(ours.valid());
  // The shell waits on its held input while we look at what it has open (once it has
  // written, its exec is complete): beyond its standard streams only descriptors that this
  // process holds without close-on-exec (inherited from whoever started the test) may show
  // up; our pipes and `ours` must not.
  auto child = ChildProcess::Start({"/bin/sh", "-c", "echo ready; read line; exit 0"}, {.holdInput = true});
  ASSERT_OK(child);
  ASSERT_EQ(child->ReadLine(60s), "ready");
  const std::filesystem::path fds = "/proc/" + std::to_string(child->pid()) + "/fd";
  std::vector<int> leaked;
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) leaked.push_back(fd);
  }
  EXPECT_EQ(leaked, std::vector<int>{});
  EXPECT_EQ(child->Wait(60s).exitCode, 0);
}

TEST(ChildProcess, DeadlineKillsTheChild) {
  auto child = ChildProcess::Start({"/bin/sh", "-c", "echo started; exec sleep 1000"});
  ASSERT_OK(child);
  ASSERT_EQ(child->ReadLine(60s), "started");
  // The sleep is known to run: a short deadline can only end by the kill.
  const ProcessResult result = child->Wait(1ms);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.signal, SIGKILL);
}

TEST(ChildProcess, HeldInputEndsAtWaitAndStderrCanBeAwaited) {
  auto child = ChildProcess::Start({"/bin/sh", "-c", "echo ready >&2; cat; echo done >&2"}, {.holdInput = true});
  ASSERT_OK(child);
  ASSERT_TRUE(child->WaitForError("ready", 60s));
  // cat only ends when the held input is closed, which Wait does first.
  const ProcessResult result = child->Wait(60s);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "ready\ndone\n");
}

}  // namespace
}  // namespace kestrane
