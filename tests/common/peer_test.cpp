/*
 * Checks how the process at the other end of a socket is identified and described: its name made
 * printable, its uid, pid and name read from the socket, and the text made of them.
 */
#include "common/peer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string>

#include "common/unique_fd.h"

namespace kestrane::common {
namespace {

// A process may name itself anything; what is logged and shown is bounded and printable.
TEST(PrintablePeerName, KeepsPrintableASCIIAndReplacesEveryOtherByte) {
  struct Case {
    std::string raw;
    std::string shown;
  } cases[] = {
      {"kestranectl\n", "kestranectl"},
      {"", ""},
      {"two\nlines\n", "two?lines"},
      {"esc\x1b[31mred", "esc?[31mred"},
      {"caf\xc3\xa9", "caf??"},
      {std::string("nul\0x", 5), "nul?x"},
      {"\x7f", "?"},
      {std::string(100, 'a'), std::string(kMaxPeerName, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(PrintablePeerName(c.raw), c.shown) << c.raw;
}

TEST(ReadSocketPeer, NamesTheProcessAtTheOtherEndOfAUnixSocket) {
  std::array<int, 2> fds{};
  // Both ends belong to this process, so the expected peer is the test itself.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0);
  const UniqueFd ours(fds[0]);
  const UniqueFd theirs(fds[1]);
  std::string name;
  // getline drops the newline that ends the comm file.
  std::getline(std::ifstream("/proc/self/comm"), name);
  EXPECT_EQ(ReadSocketPeer(ours.get()), (Peer{::getuid(), ::getpid(), name}));
  EXPECT_EQ(FormatPeer(Peer{1000, 42, "cron"}), "peer uid=1000 pid=42 name=cron");
  EXPECT_EQ(FormatPeer(Peer{0, 7, ""}), "peer uid=0 pid=7");
  EXPECT_EQ(FormatPeer(std::nullopt), "an unknown peer");

  const UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(ReadSocketPeer(unconnected.get()), std::nullopt) << "no peer on a socket that is not connected";
}

}  // namespace
}  // namespace kestrane::common
