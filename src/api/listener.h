// Listening sockets of the API server: the owner-only UNIX socket (the stale file replaced) and
// the loopback TCP address of debug mode. Called by the API server's thread at start; the
// functions keep no state and never touch the process's file-creation mask, so any thread may
// create files meanwhile.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/error.h"

namespace kestrane::api {

// A listening socket, owned. `network` and `address` are what the start-up line prints
// ("unix" and the path, or "tcp" and "127.0.0.1:18081").
class Listener {
 public:
  Listener() = default;
  Listener(int fd, std::string network, std::string address, dev_t dev = 0, ino_t ino = 0)
      : fd_(fd), network_(std::move(network)), address_(std::move(address)), dev_(dev), ino_(ino) {}
  Listener(Listener&& other) noexcept { *this = std::move(other); }
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { Close(); }

  int fd() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  const std::string& network() const { return network_; }
  const std::string& address() const { return address_; }
  // The TCP port actually bound (useful after asking for port 0); 0 for a UNIX socket.
  std::uint16_t port() const;

  // Closes the socket (if still held) and, for a UNIX socket, removes its file as long as the
  // path still names the socket this listener created (not a successor's).
  void Close();
  // Removes the UNIX socket file under the same condition; the descriptor is left alone.
  void RemoveSocketFile() const;

 private:
  int fd_ = -1;
  std::string network_;
  std::string address_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// getNetListener: removes whatever is at `path` (a failure is ignored), then creates a UNIX
// stream socket there with permissions 0700 from its first moment and listens on it. The socket
// is bound inside a fresh private 0700 directory beside `path`, restricted to its owner there,
// and renamed into place, so no other user can ever reach it and the process-wide file-creation
// mask stays untouched. On failure: "Unable to listen on unix:<path>: listen unix <path>: <call>: <error>".
[[nodiscard]] Result<Listener> ListenUnix(const std::string& path);

// Binds and listens on an IPv4 address ("127.0.0.1") and port (0 picks a free one). On failure:
// "listen tcp <host>:<port>: <call>: <error>".
[[nodiscard]] Result<Listener> ListenTcp(const std::string& host, std::uint16_t port);

}  // namespace kestrane::api
