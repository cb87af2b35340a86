#include "api/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace kestrane::api {

namespace {

constexpr int kBacklog = 4096;

// Closes a descriptor on scope exit unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string parentDirectory(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool fitsSunPath(const std::string& path) { return path.size() < sizeof(sockaddr_un{}.sun_path); }

int bindUnix(int fd, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

// What a failed bind(2) over an occupied path reports, for the rename that stands in for it.
int asBindError(int renameErrno) {
  switch (renameErrno) {
    case EISDIR:
    case ENOTEMPTY:
    case EEXIST:
    case ENOTDIR:
      return EADDRINUSE;
    default:
      return renameErrno;
  }
}

// Removes a file or an empty directory, as a stale socket path may hold either.
void removeStale(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(path.c_str());
}

// Creates the socket inside `privateDir` (mode 0700, ours) and restricts it to its owner there,
// before anyone can reach it; returns the listening descriptor or the failing call and errno.
struct BindOutcome {
  int fd = -1;
  const char* call = nullptr;
  int errnum = 0;
};

BindOutcome bindPrivately(const std::string& privateDir, const std::string& name) {
  FdGuard dirFd(::open(privateDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return {-1, "bind", errno};
  FdGuard sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return {-1, "socket", errno};
  // The directory's own path may be too long for sun_path where the final path is not; the
  // descriptor's /proc link reaches the same directory in a few bytes.
  std::string bindPath = privateDir + "/" + name;
  if (!fitsSunPath(bindPath)) bindPath = fmt::format("/proc/self/fd/{}/{}", dirFd.get(), name);
  if (bindUnix(sock.get(), bindPath) != 0) return {-1, "bind", errno};
  if (::fchmodat(dirFd.get(), name.c_str(), 0700, 0) != 0) return {-1, "bind", errno};
  if (::listen(sock.get(), kBacklog) != 0) return {-1, "listen", errno};
  return {sock.release(), nullptr, 0};
}

}  // namespace

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    network_ = std::move(other.network_);
    address_ = std::move(other.address_);
    dev_ = other.dev_;
    ino_ = other.ino_;
    other.network_.clear();
  }
  return *this;
}

std::uint16_t Listener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (fd_ < 0 || network_ != "tcp" || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

void Listener::RemoveSocketFile() const {
  if (network_ != "unix") return;
  struct stat st {};
  if (::lstat(address_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(address_.c_str());
  }
}

void Listener::Close() {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  RemoveSocketFile();
}

Result<Listener> ListenUnix(const std::string& path) {
  auto failure = [&](const char* call, int errnum) {
    return Fail("Unable to listen on unix:{}: {}", path,
                SystemError(fmt::format("listen unix {}: {}", path, call), errnum).text());
  };
  removeStale(path);
  if (!fitsSunPath(path)) return failure("bind", EINVAL);

  std::string privateDir = parentDirectory(path) + "/.api-XXXXXX";
  if (::mkdtemp(privateDir.data()) == nullptr) return failure("bind", errno);
  const std::string name = "s";
  const std::string inside = privateDir + "/" + name;

  BindOutcome bound = bindPrivately(privateDir, name);
  struct stat st {};
  if (bound.fd >= 0 && ::lstat(inside.c_str(), &st) != 0) bound = {-1, "bind", errno};
  if (bound.fd >= 0 && ::rename(inside.c_str(), path.c_str()) != 0) {
    int err = asBindError(errno);
    ::close(bound.fd);
    bound = {-1, "bind", err};
  }
  ::unlink(inside.c_str());  // only left when a step failed
  ::rmdir(privateDir.c_str());
  if (bound.fd < 0) return failure(bound.call, bound.errnum);
  return Listener(bound.fd, "unix", path, st.st_dev, st.st_ino);
}

Result<Listener> ListenTcp(const std::string& host, std::uint16_t port) {
  const std::string address = fmt::format("{}:{}", host, port);
  auto failure = [&](const char* call, int errnum) {
    return Fail(SystemError(fmt::format("listen tcp {}: {}", address, call), errnum));
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return failure("bind", EINVAL);
  FdGuard sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return failure("socket", errno);
  int on = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failure("bind", errno);
  if (::listen(sock.get(), kBacklog) != 0) return failure("listen", errno);
  return Listener(sock.release(), "tcp", address);
}

}  // namespace kestrane::api
