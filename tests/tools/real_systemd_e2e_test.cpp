// End-to-end tests of scripts/real-systemd through its test fixture: a boot touches none of
// the machine's files, the bus answers from the machine, lumoadm exists inside only, and a stop
// leaves no process, cgroup or state behind.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/child_process.h"
#include "test_util.h"
#include "tools/private_bus.h"
#include "tools/real_systemd.h"

namespace kestrane::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The cgroup2 path of `pid` as the machine sees it ("/kestrane-systemd-x/init.scope").
std::string UnifiedCgroup(pid_t pid) {
  std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + "/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return "";
}

std::string CgroupRoot() {
  return fs::exists("/sys/fs/cgroup/unified/cgroup.procs") ? "/sys/fs/cgroup/unified" : "/sys/fs/cgroup";
}

std::string Script() { return RealSystemdScript(); }

TEST(RealSystemdScript, BootKeepsTheMachinesTmpAndStopLeavesNothingBehind) {
  // What a boot with the machine's own units would delete: /tmp's content, old and new.
  TempDir survivor;
  const std::string oldFile = survivor.str() + "/old.txt";
  std::ofstream(oldFile) << "kept";
  const fs::file_time_type longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(oldFile, longAgo);
  fs::last_write_time(survivor.path(), longAgo);
  const std::string passwdBefore = ReadFile("/etc/passwd");

  std::unique_ptr<RealSystemd> sd = RealSystemd::Boot();
  KESTRANE_REQUIRE_REAL_SYSTEMD(*sd);
  const pid_t pid = sd->pid();
  EXPECT_EQ(sd->address(), "unix:path=/proc/" + std::to_string(pid) + "/root/run/dbus/system_bus_socket");

  const ProcessResult version = RunTool({UnitspawnPath(), "version"}, sd->Env());
  EXPECT_EQ(version.out, "252\n") << version.err;
  // lumoadm exists inside the namespace only; the machine's user file is untouched.
  const ProcessResult inside = RunTool(sd->Inside({"/usr/bin/getent", "passwd", "lumoadm"}));
  EXPECT_EQ(inside.exitCode, 0) << inside.err;
  EXPECT_TRUE(inside.out.starts_with("lumoadm:x:")) << inside.out;
  EXPECT_EQ(ReadFile("/etc/passwd"), passwdBefore);
  // systemd and everything it starts live in a cgroup of their own, named like its state directory.
  const std::string cgroup = UnifiedCgroup(pid);
  ASSERT_TRUE(cgroup.starts_with("/kestrane-systemd-")) << cgroup;
  const std::string top = cgroup.substr(0, cgroup.find('/', 1));
  EXPECT_TRUE(fs::is_directory(CgroupRoot() + top));
  EXPECT_TRUE(fs::is_directory("/tmp" + top));

  const ProcessResult stopped = sd->Stop();
  EXPECT_FALSE(stopped.timedOut);
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_FALSE(fs::exists(CgroupRoot() + top));
  EXPECT_FALSE(fs::exists("/tmp" + top));
  EXPECT_EQ(ReadFile(oldFile), "kept");
  EXPECT_TRUE(fs::is_directory(survivor.path()));
}

TEST(RealSystemdScript, DetachedStartIsStoppedByItsPid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const ProcessResult started = RunTool({"/bin/bash", Script(), "start"});
  if (started.exitCode >= 3 && started.exitCode <= 5) GTEST_SKIP() << started.err;
  std::istringstream fields(started.out);
  pid_t pid = 0;
  fields >> pid;
  // Stopped on every path, also when an expectation below fails.
  struct StopGuard {
    pid_t pid;
    ProcessResult Stop() {
      const pid_t p = std::exchange(pid, 0);
      return p > 0 ? RunTool({"/bin/bash", Script(), "stop", std::to_string(p)}) : ProcessResult{};
    }
    ~StopGuard() { Stop(); }
  } guard{pid};
  ASSERT_EQ(started.exitCode, 0) << started.err;
  ASSERT_GT(pid, 0) << started.out;

  const ProcessResult stopped = guard.Stop();
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_TRUE(ProcessGone(pid));
  const ProcessResult again = RunTool({"/bin/bash", Script(), "stop", std::to_string(pid)});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err, "real-systemd: no systemd started by this script has PID " + std::to_string(pid) + "\n");
}

// A copy of the script that another user can read: the checkout may sit in a directory only
// its owner can enter (a home directory, or one made by mktemp -d).
std::string ReadableCopyOfScript(const TempDir& dir) {
  const std::string copy = dir.str() + "/real-systemd";
  fs::copy_file(Script(), copy);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(copy,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  return copy;
}

TEST(RealSystemdScript, RefusesWithADistinctStatusForEachReason) {
  TempDir readable;
  const std::string copy = ReadableCopyOfScript(readable);
  struct Case {
    std::vector<std::string> argv;
    int exitCode;
    std::string err;
  } cases[] = {
      {{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash", copy, "start"},
       3,
       "real-systemd: needs root (use the stand-in: scripts/private-bus)\n"},
      {{"/bin/bash", Script(), "restart"},
       2,
       "usage: " + Script() + " start [--until-stdin-closes] [--log FILE] | stop PID\n"},
      {{"/bin/bash", Script(), "stop", "x1"},
       2,
       "usage: " + Script() + " start [--until-stdin-closes] [--log FILE] | stop PID\n"},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    const ProcessResult result = RunTool(c.argv);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
}  // namespace kestrane::testing
