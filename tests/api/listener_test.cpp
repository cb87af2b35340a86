/*
 * Runs ListenUnix and ListenTcp against the real file system, kernel and user ids. A typical test
 * makes a temporary directory, listens on a path inside it, and judges the result from outside: by
 * the mode of the file, the entries of the directory and whether a client can connect. Small
 * helpers supply those views and the awkward starting states, such as a socket file that nobody
 * listens on.
 */
#include "api/listener.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_client.h"
#include "test_util.h"

namespace kestrane::api {
namespace {

namespace fs = std::filesystem;
using testing::HttpClient;
using testing::TempDir;

// lstat looks at the entry itself, so a symbolic link at the path would not pass for the socket it
// points to. If the call fails, the zeroed struct gives mode 0, which fails the callers' checks as
// well.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// The iteration order is unspecified, which is harmless while callers compare against a single
// name.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Leaves a socket file at `path` the way a killed run does: bound, never unlinked.
void leaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The struct starts zeroed and one byte is held back, so the copied path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(ListenerTest, WhateverIsAtThePathIsReplacedByAnOwnerOnlySocket) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& path);
  };
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&) {}},
      {"stale socket", [](const std::string& p) { leaveStaleSocket(p); }},
      {"regular file", [](const std::string& p) { std::ofstream(p) << "old"; }},
      {"empty directory", [](const std::string& p) { fs::create_directory(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so the check of its entries sees nothing from the case
    // before.
    TempDir dir;
    const std::string path = dir.str() + "/api.sock";
    c.prepare(path);
    auto listener = ListenUnix(path);
    ASSERT_OK(listener);
    EXPECT_EQ(listener->network(), "unix");
    EXPECT_EQ(listener->address(), path);
    EXPECT_TRUE(S_ISSOCK(modeOf(path)));
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so a stray
    // special bit fails the check too.
    EXPECT_EQ(modeOf(path) & 07777, 0700u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"api.sock"}) << "no private directory left behind";
    EXPECT_TRUE(HttpClient(path).connected());
  }
}

TEST(ListenerTest, FailuresReadAsTheListenErrorOfThePath) {
  TempDir dir;
  const std::string missing = dir.str() + "/missing/api.sock";
  const std::string occupied = dir.str() + "/occupied";
  // The child makes this directory non-empty; an empty one would be replaced, as the test above
  // shows.
  fs::create_directories(occupied + "/child");
  // The 120 characters of the name alone exceed the 108 bytes Linux gives sun_path, whatever the
  // temporary directory is called.
  const std::string tooLong = dir.str() + "/" + std::string(120, 'x');
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {missing,
       "Unable to listen on unix:" + missing + ": listen unix " + missing + ": bind: no such file or directory"},
      {occupied,
       "Unable to listen on unix:" + occupied + ": listen unix " + occupied + ": bind: address already in use"},
      {tooLong, "Unable to listen on unix:" + tooLong + ": listen unix " + tooLong + ": bind: invalid argument"},
  };
  for (const Case& c : cases) {
    auto listener = ListenUnix(c.path);
    ASSERT_FALSE(listener) << c.path;
    EXPECT_EQ(listener.error().text(), c.error);
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"occupied"}) << "nothing left behind";
}

TEST(ListenerTest, SocketDeepInALongPathIsBoundAllTheSame) {
  TempDir dir;
  // The private directory's path would not fit a socket address; the final one does.
  std::string deep = dir.str() + "/" + std::string(100 - dir.str().size() - 4, 'd');
  fs::create_directory(deep);
  // With a temporary path of 20 characters, the name gets 76, so deep has 20 + 1 + 76 = 97 and the
  // final path 99, just inside the 108 bytes. The sum needs a temporary path shorter than 96
  // characters.
  const std::string path = deep + "/a";
  ASSERT_LT(path.size(), sizeof(sockaddr_un{}.sun_path));
  auto listener = ListenUnix(path);
  ASSERT_OK(listener);
  EXPECT_EQ(modeOf(path) & 07777, 0700u);
  EXPECT_EQ(entries(deep), std::vector<std::string>{"a"});
}

// Exit status of a child that drops to the user nobody and connects: 0 connected, 1 refused
// for permission, 2 anything else.
int connectAsNobody(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. _exit keeps the child from running the test runner's exit handlers and flushing its
    // buffers a second time.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ::_exit(0);
    ::_exit(errno == EACCES ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status and gives -1, which matches none of the codes
  // the caller expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ListenerTest, ClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  // Only the socket's own mode may keep the other user out.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::string path = dir.str() + "/api.sock";
  auto listener = ListenUnix(path);
  ASSERT_OK(listener);
  EXPECT_EQ(connectAsNobody(path), 1);
  // The same child gets in once the mode allows it, so the refusal above is the mode's doing.
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  EXPECT_EQ(connectAsNobody(path), 0);
}

TEST(ListenerTest, ClosingRemovesOnlyItsOwnSocketFile) {
  TempDir dir;
  const std::string path = dir.str() + "/api.sock";
  auto first = ListenUnix(path);
  ASSERT_OK(first);
  auto second = ListenUnix(path);  // a successor replaced the file
  ASSERT_OK(second);
  // The path now names the second listener's socket, so closing the first must leave it alone. The
  // connection below shows that the survivor still accepts, not merely that some file exists.
  first->Close();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(HttpClient(path).connected());
  second->Close();
  EXPECT_FALSE(fs::exists(path));
}

TEST(ListenerTest, TcpListenerOnLoopbackAndAPortInUse) {
  // Port 0 lets the kernel pick a free port, so the test cannot collide with other programs.
  auto listener = ListenTcp("127.0.0.1", 0);
  ASSERT_OK(listener);
  const std::uint16_t port = listener->port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(listener->network(), "tcp");
  EXPECT_TRUE(HttpClient(port).connected());
  // The first listener is still in scope and holds the port, so this attempt must fail.
  auto again = ListenTcp("127.0.0.1", port);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

}  // namespace
}  // namespace kestrane::api
