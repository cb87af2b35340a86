/*
 * Checks the runtime file tree against a real temporary directory: where each task and process
 * file lives, how writes create and replace files, what a durable write syncs and how exit codes
 * and pids are read back. The suite names are aliases of one fixture, so each test gets the same
 * runtime_, root_ and fakeFs_. The fake file system injects full disks and failed syncs and
 * records the sync order. A test gets its TaskFiles from NewRuntimeFiles and calls SetProcessId
 * before it uses per-process files, because their paths contain that ID.
 */
#include "files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "files/runtime_fixture.h"
#include "test_util.h"

namespace kestrane::files {
namespace {

using kestrane::testing::RuntimeFixture;
using kestrane::testing::TempDir;

// The 64-bit limits serve twice: as extreme values to write, and as the results expected when a
// file holds a number too large to fit.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The mask drops the file type bits and keeps the permission bits, so results compare directly
// with values such as 0750. If stat fails, the test is marked failed and the zeroed struct gives
// 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Unlike modeOf this doesn't follow symbolic links, so a dangling link still counts as present.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A file that can't be opened fails the test but still returns an empty string, so the caller's
// own comparison runs as well.
std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Prepares files without going through the code under test, missing parent directories included.
// The temporary stream is closed at the end of the statement, so the content can be read right
// afterwards.
void putFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

using Layout = RuntimeFixture;

TEST_F(Layout, TaskFilesLiveInTaskAndProcessDirectories) {
  TaskFiles files = runtime_.NewRuntimeFiles(5);
  files.SetProcessId(7);
  struct Case {
    // These are references into files, so files has to outlive the table.
    const TaskFile& file;
    std::string path;
  } cases[] = {
      {files.Env, "/5/env.txt"},         {files.Stdin, "/5/stdin.txt"},       {files.Stdout, "/5/7/stdout.txt"},
      {files.Stderr, "/5/7/stderr.txt"}, {files.ExitCode, "/5/7/status.txt"}, {files.Pid, "/5/7/pid.txt"},
      {files.Meta, "/5/7/meta.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.file.GetFilePath(), root_ + c.path);
    // All seven carry the process ID, even the environment and input files, whose paths don't use
    // it.
    EXPECT_EQ(c.file.processId(), 7) << c.path;
  }
  // Directory paths end in a slash, which is why it also shows up in the stat error and in the
  // sync events further down.
  EXPECT_EQ(files.Stdin.GetTaskPath(), root_ + "/5/");
  EXPECT_EQ(files.Stdout.GetTaskPath(), root_ + "/5/7/");
  EXPECT_EQ(root_, dir_.str() + "/data/runtime");
}

TEST_F(Layout, ProcessFilesWithoutProcessIdResolveIntoDirectoryZero) {
  TaskFiles files = runtime_.NewRuntimeFiles(12);
  // Without SetProcessId the ID is 0 and gives a valid looking path, not an error; callers have to
  // set it before they use per-process files.
  EXPECT_EQ(files.Stdout.GetFilePath(), root_ + "/12/0/stdout.txt");
  EXPECT_EQ(files.Stdin.GetFilePath(), root_ + "/12/stdin.txt");
}

TEST_F(Layout, MakeRootCreatesRootAndParentsWithDirectoryMode) {
  // root_ is "/data/runtime" below the test directory, so "data" is a parent made on the way and
  // needs the same mode.
  EXPECT_EQ(modeOf(dir_.str() + "/data"), 0750u);
  EXPECT_EQ(modeOf(root_), 0750u);
  // A second start over the existing root is fine.
  EXPECT_OK(runtime_.MakeRoot());
}

TEST_F(Layout, RootThatCannotBeCreatedIsAFileError) {
  // /dev/null is a device, so nothing can be created below it, whatever rights the test runs with.
  // The message names the component that blocks, not the whole path.
  const Status made = RuntimeFiles("/dev/null/data", fakeFs_).MakeRoot();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "mkdir /dev/null: not a directory");
  EXPECT_EQ(made.error().typeName(), "file error");
}

using TaskFileWrite = RuntimeFixture;

TEST_F(TaskFileWrite, CreatesMissingDirectoriesAndFilesWithTheirModes) {
  // With the root gone, the first write has to create three levels: the root, "5" and "5/7".
  std::filesystem::remove_all(root_);
  TaskFiles files = runtime_.NewRuntimeFiles(5);
  files.SetProcessId(7);
  ASSERT_OK(files.Stdout.Write("out"));
  ASSERT_OK(files.Stdin.Write("in"));

  for (const std::string& dir : {root_, root_ + "/5", root_ + "/5/7"}) EXPECT_EQ(modeOf(dir), 0750u) << dir;
  EXPECT_EQ(modeOf(root_ + "/5/7/stdout.txt"), 0640u);
  EXPECT_EQ(modeOf(root_ + "/5/stdin.txt"), 0640u);
  EXPECT_EQ(contentOf(root_ + "/5/7/stdout.txt"), "out");
  EXPECT_EQ(contentOf(root_ + "/5/stdin.txt"), "in");
}

TEST_F(TaskFileWrite, ReplacesTheWholeContent) {
  TaskFiles files = runtime_.NewRuntimeFiles(3);
  files.SetProcessId(4);
  ASSERT_OK(files.Stdout.Write("0123456789"));
  // The second text is shorter on purpose: without truncation the file would read "abc3456789".
  ASSERT_OK(files.Stdout.Write("abc"));
  EXPECT_EQ(contentOf(files.Stdout.GetFilePath()), "abc");

  ASSERT_OK(files.Stdout.Truncate());
  EXPECT_EQ(contentOf(files.Stdout.GetFilePath()), "");

  ASSERT_FALSE(exists(files.Stderr.GetFilePath()));
  // Truncating a file that doesn't exist creates it empty instead of failing.
  ASSERT_OK(files.Stderr.Truncate());
  EXPECT_TRUE(exists(files.Stderr.GetFilePath()));
  EXPECT_EQ(contentOf(files.Stderr.GetFilePath()), "");
}

TEST_F(TaskFileWrite, WriteIntWritesBareDecimal) {
  struct Case {
    std::int64_t value;
    std::string text;
  } cases[] = {{-15, "-15"}, {0, "0"}, {255, "255"}, {kMin, "-9223372036854775808"}, {kMax, "9223372036854775807"}};
  TaskFiles files = runtime_.NewRuntimeFiles(1);
  files.SetProcessId(2);
  for (const Case& c : cases) {
    ASSERT_OK(files.ExitCode.WriteInt(c.value));
    // The comparison is exact, so a trailing line feed would fail it. Reading depends on this:
    // FillsExitCodeAndPidFromTheirFiles expects "7\n" to give 0.
    EXPECT_EQ(contentOf(files.ExitCode.GetFilePath()), c.text);
  }
}

// The value of Q, a backslash and a quote, shows why the order matters. Doubling backslashes first
// gives two, and the quote then gets one of its own: three backslashes and the quote. Escaping
// quotes first would double the added backslash as well, leaving four and a bare quote that ends
// the value early.
TEST_F(TaskFileWrite, WriteEnvironmentEscapesBackslashesThenQuotes) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::vector<std::string> accepted;  // the line order is free
  } cases[] = {
      {{}, {""}},
      {{{"B", "a b"}, {"C", ""}}, {"B=\"a b\"\nC=\"\"\n", "C=\"\"\nB=\"a b\"\n"}},
      {{{"A", "x\"y\\z"}}, {"A=\"x\\\"y\\\\z\"\n"}},
      {{{"Q", "\\\""}}, {"Q=\"\\\\\\\"\"\n"}},
      // Nothing else is escaped: a line feed or a dollar sign stays as it is.
      {{{"M", "one\ntwo $HOME"}}, {"M=\"one\ntwo $HOME\"\n"}},
  };
  TaskFiles files = runtime_.NewRuntimeFiles(9);
  for (const Case& c : cases) {
    // All cases write the same file, so each one also has to replace the text of the case before;
    // the empty environment has to leave an empty file.
    ASSERT_OK(files.Env.WriteEnvironment(c.environment));
    std::string content = contentOf(files.Env.GetFilePath());
    EXPECT_TRUE(std::find(c.accepted.begin(), c.accepted.end(), content) != c.accepted.end()) << content;
  }
}

TEST_F(TaskFileWrite, OpenForWriteKeepsACloseOnExecHandleUntilClose) {
  TaskFiles files = runtime_.NewRuntimeFiles(6);
  putFile(files.Stdin.GetFilePath(), "old content");

  auto file = files.Stdin.OpenForWrite();
  ASSERT_OK(file);
  ASSERT_TRUE((*file)->isOpen());
  // With this flag the handle isn't inherited by programs started while it is open.
  EXPECT_EQ(::fcntl((*file)->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // F_GETFL returns the status flags too; O_ACCMODE leaves only the access mode.
  EXPECT_EQ(::fcntl((*file)->fd(), F_GETFL) & O_ACCMODE, O_WRONLY);
  EXPECT_EQ(contentOf(files.Stdin.GetFilePath()), "");  // truncated at open

  ASSERT_OK((*file)->Write("new"));
  ASSERT_OK(files.Stdin.Close());
  // Close was called on the task file, not on this handle, so seeing it closed shows that both
  // refer to the same open file.
  EXPECT_FALSE((*file)->isOpen());
  EXPECT_EQ(contentOf(files.Stdin.GetFilePath()), "new");
}

TEST_F(TaskFileWrite, FailedWriteIsReported) {
  TaskFiles files = runtime_.NewRuntimeFiles(2);
  files.SetProcessId(3);
  // Listing the path makes writes to this one file fail as they would on a full disk.
  fakeFs_.fullDisk.insert(files.Pid.GetFilePath());
  auto written = files.Pid.WriteInt(4242);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "write " + files.Pid.GetFilePath() + ": no space left on device");
}

TEST_F(TaskFileWrite, DirectoryThatCannotBeStattedIsNotCreated) {
  // The root is a plain file, so the task directory below it cannot even be looked at.
  std::filesystem::remove_all(root_);
  putFile(root_, "not a directory");
  TaskFiles files = runtime_.NewRuntimeFiles(5);
  auto written = files.Stdin.Write("x");
  ASSERT_FALSE(written.has_value());
  // Only a missing directory may be created. Here stat fails because a parent is no directory, so
  // the error is returned as it is and no mkdir is tried.
  EXPECT_EQ(written.error().message, "stat " + root_ + "/5/: not a directory");
}

TEST_F(TaskFileWrite, ReadGivesTheWholeFileAndFailsForMissingOne) {
  TaskFiles files = runtime_.NewRuntimeFiles(8);
  files.SetProcessId(1);
  // The marker after 100000 equal bytes shows that the end of a large file isn't lost.
  std::string big(100000, 'o');
  big += "end";
  putFile(files.Stdout.GetFilePath(), big);
  auto content = files.Stdout.Read();
  ASSERT_OK(content);
  EXPECT_EQ(*content, big);

  // The directory exists because the output file was put there, so only the file itself is
  // missing.
  auto missing = files.Stderr.Read();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + files.Stderr.GetFilePath() + ": no such file or directory");
}

using DurableWrite = RuntimeFixture;

// Syncs the file, its directory and the parent of every directory it created, bottom up: the
// names that lead to the file are all durable when WriteDurably returns.
TEST_F(DurableWrite, SyncsTheFileAndEveryDirectoryEntryLeadingToIt) {
  const std::string data = dir_.str() + "/data";
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> prepare;
    std::vector<std::string> syncs;  // below the root; "^" is the data directory
  } cases[] = {
      {"new task directory", [](const std::string&) {}, {"/5/stdin.txt", "/5/", ""}},
      {"existing task directory",
       [](const std::string& root) { std::filesystem::create_directory(root + "/5"); },
       {"/5/stdin.txt", "/5/"}},
      {"existing file",
       [](const std::string& root) { putFile(root + "/5/stdin.txt", "older and longer"); },
       {"/5/stdin.txt", "/5/"}},
      {"root removed",
       [](const std::string& root) { std::filesystem::remove_all(root); },
       {"/5/stdin.txt", "/5/", "", "^"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty root, and prepare then builds just what its name says.
    // Directories that already exist don't get their parent synced, so leftovers would change the
    // expected list.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    c.prepare(root_);
    fakeFs_.events.clear();
    std::string contentAtSync;
    // Captures what the file holds at the moment it is synced. Syncing before the content is
    // written would make an empty file durable, and the check after the write couldn't tell.
    fakeFs_.onSync = [&](const std::string& path) {
      if (path.ends_with("stdin.txt")) contentAtSync = contentOf(path);
    };

    ASSERT_OK(runtime_.NewRuntimeFiles(5).Stdin.WriteDurably("input"));

    std::vector<std::string> expected;
    for (const std::string& sync : c.syncs) expected.push_back("sync " + (sync == "^" ? data : root_ + sync));
    // Compares the whole list, so a missing, additional or misplaced sync fails. When the root was
    // removed, the order is file, "5", root, data directory.
    EXPECT_EQ(fakeFs_.events, expected);
    EXPECT_EQ(contentAtSync, "input");
    EXPECT_EQ(contentOf(root_ + "/5/stdin.txt"), "input");
    // In the shorter cases the test itself made the directory or the file, so their modes don't
    // come from the write.
    if (c.syncs.size() > 2) {  // it made the task directory and the file
      EXPECT_EQ(modeOf(root_ + "/5/stdin.txt"), 0640u);
      EXPECT_EQ(modeOf(root_ + "/5"), 0750u);
    }
  }
}

TEST_F(DurableWrite, AFailedSyncFailsTheWrite) {
  for (const std::string& failing : {root_ + "/6/stdin.txt", root_ + "/6/", root_}) {
    SCOPED_TRACE(failing);
    // The task directory has to be new in every round: the root is synced only when "6" was
    // created in it, and otherwise the last round would succeed.
    std::filesystem::remove_all(root_ + "/6");
    fakeFs_.failSync = {failing};
    const Status written = runtime_.NewRuntimeFiles(6).Stdin.WriteDurably("x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, "injected failure");
  }
  // A full disk shows in the write itself, before any sync.
  fakeFs_.failSync.clear();
  fakeFs_.events.clear();
  fakeFs_.fullDisk.insert(root_ + "/6/stdin.txt");
  const Status full = runtime_.NewRuntimeFiles(6).Stdin.WriteDurably("x");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message, "write " + root_ + "/6/stdin.txt: no space left on device");
  // No sync may follow a failed write, or incomplete content would be made durable.
  EXPECT_TRUE(fakeFs_.events.empty());
}

TEST_F(DurableWrite, TheRealDirectorySyncFailsLikeTheOtherCalls) {
  // Uses the real file system, since the other tests here inject or record syncs through the fake
  // one.
  ASSERT_OK(Real().SyncDirectory(root_));
  const Status missing = Real().SyncDirectory(root_ + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + root_ + "/none: no such file or directory");
  EXPECT_EQ(missing.error().typeName(), "file error");
}

TEST_F(DurableWrite, RemoveTaskDirectoryTakesEverythingBelowIt) {
  putFile(root_ + "/8/stdin.txt", "x");
  putFile(root_ + "/8/1/stdout.txt", "y");
  // Task 80 shares its first digit with task 8, so a removal that matched by name prefix would
  // take it as well.
  putFile(root_ + "/80/stdin.txt", "neighbour");
  ASSERT_OK(runtime_.RemoveTaskDirectory(8));
  EXPECT_FALSE(exists(root_ + "/8"));
  EXPECT_TRUE(exists(root_ + "/80/stdin.txt"));
  ASSERT_OK(runtime_.RemoveTaskDirectory(8));  // gone already
}

using ProvideFiles = RuntimeFixture;

TEST_F(ProvideFiles, FillsExitCodeAndPidFromTheirFiles) {
  // A missing file leaves the field unset, while a file without a clean number gives 0, so the two
  // can be told apart. Surrounding white space isn't accepted: "7\n" and " 12" both give 0. A plus
  // sign is fine, "+12" gives 12, and numbers beyond 64 bits stop at the nearest limit.
  struct Case {
    std::optional<std::string> status, pid;
    std::optional<std::int64_t> exitCode, expectedPid;
  } cases[] = {
      {"-9", std::nullopt, -9, std::nullopt},
      {"", "4711", 0, 4711},
      {"7\n", " 12", 0, 0},
      {"+12", "abc", 12, 0},
      {"99999999999999999999", "-99999999999999999999", kMax, kMin},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  std::vector<models::Process> processes;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    models::Process process;
    // Each case gets a task and process ID of its own, so no case reads the files of another.
    process.TaskID = 100 + static_cast<std::int64_t>(i);
    process.ID = 200 + static_cast<std::int64_t>(i);
    TaskFiles files = runtime_.NewRuntimeFiles(process.TaskID);
    files.SetProcessId(process.ID);
    if (cases[i].status) putFile(files.ExitCode.GetFilePath(), *cases[i].status);
    if (cases[i].pid) putFile(files.Pid.GetFilePath(), *cases[i].pid);
    processes.push_back(process);
  }

  // Fills the processes in place and returns nothing, so the results are checked in the same
  // vector by index.
  runtime_.ProvideTaskFiles(processes);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(processes[i].ExitCode, cases[i].exitCode) << "case " << i;
    EXPECT_EQ(processes[i].Pid, cases[i].expectedPid) << "case " << i;
  }
}

TEST_F(ProvideFiles, ReadsWhatWriteIntWrote) {
  models::Process process;
  process.TaskID = 31;
  process.ID = 32;
  TaskFiles files = runtime_.NewRuntimeFiles(31);
  files.SetProcessId(32);
  ASSERT_OK(files.ExitCode.WriteInt(-115));
  ASSERT_OK(files.Pid.WriteInt(98765));
  // Another process of the same task has files of its own.
  models::Process other;
  other.TaskID = 31;
  other.ID = 33;

  // The vector holds copies, so the filled values are found in processes and not in process or
  // other.
  std::vector<models::Process> processes = {process, other};
  runtime_.ProvideTaskFiles(processes);
  EXPECT_EQ(processes[0].ExitCode, -115);
  EXPECT_EQ(processes[0].Pid, 98765);
  // Process 33 shares task 31 but has no files, so it must stay unset and not pick up the values
  // of process 32.
  EXPECT_EQ(processes[1].ExitCode, std::nullopt);
  EXPECT_EQ(processes[1].Pid, std::nullopt);
}

}  // namespace
}  // namespace kestrane::files
