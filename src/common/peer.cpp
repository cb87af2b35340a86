#include "common/peer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

#include "common/unique_fd.h"

namespace kestrane::common {
namespace {

// The name a process runs under, or empty. /proc/PID/comm holds at most 16 bytes; reading a
// little more than kMaxPeerName keeps even a stranger file bounded.
std::string readProcessName(std::int64_t pid) {
  if (pid <= 0) return {};
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return {};
  std::array<char, kMaxPeerName + 1> buffer{};
  const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
  if (n <= 0) return {};
  return PrintablePeerName(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

}  // namespace

std::optional<Peer> ReadSocketPeer(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
    return std::nullopt;
  }
  // A TCP socket answers with nothing (pid 0, ids -1): no peer to name.
  if (credentials.pid == 0) return std::nullopt;
  return Peer{credentials.uid, credentials.pid, readProcessName(credentials.pid)};
}

std::string PrintablePeerName(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  raw = raw.substr(0, kMaxPeerName);
  std::string name(raw);
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) c = '?';
  }
  return name;
}

std::string FormatPeer(const std::optional<Peer>& peer) {
  if (!peer) return "an unknown peer";
  std::string text = "peer uid=" + std::to_string(peer->uid) + " pid=" + std::to_string(peer->pid);
  if (!peer->name.empty()) text += " name=" + peer->name;
  return text;
}

}  // namespace kestrane::common
