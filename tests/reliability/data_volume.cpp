#include "reliability/data_volume.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kestrane::testing {

namespace {

std::string SystemText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

DataVolume::DataVolume(std::string path, std::uint64_t sizeKiB) : path_(std::move(path)) {
  std::error_code ec;
  std::filesystem::create_directories(path_, ec);
  const std::string options = "size=" + std::to_string(sizeKiB) + "k,mode=0755";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    problem_ = SystemText("mount tmpfs on " + path_);
    return;
  }
  mounted_ = true;
}

DataVolume::~DataVolume() {
  if (!mounted_) return;
  // Detached: a file still open in the service or in systemd's namespace does not keep the
  // mount in the test's way; the kernel drops it once the last user is gone.
  (void)::umount2((path_ + "/db").c_str(), MNT_DETACH);
  (void)::umount2(path_.c_str(), MNT_DETACH);
}

std::uint64_t DataVolume::Fill() {
  const std::string filler = path_ + "/filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::uint64_t total = 0;
  // Large blocks first, then single bytes for what is left of the last page.
  for (std::size_t block : {std::size_t{1} << 16, std::size_t{4096}, std::size_t{1}}) {
    const std::vector<char> bytes(block, 'x');
    for (;;) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
    }
  }
  ::close(fd);
  return total;
}

void DataVolume::Free() { ::unlink((path_ + "/filler").c_str()); }

bool DataVolume::BindReadOnly(const std::string& dir) {
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    problem_ = SystemText("bind " + dir);
    return false;
  }
  if (::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    problem_ = SystemText("remount read-only " + dir);
    (void)::umount2(dir.c_str(), MNT_DETACH);
    return false;
  }
  return true;
}

bool DataVolume::Unbind(const std::string& dir) {
  if (::umount2(dir.c_str(), 0) != 0) {
    problem_ = SystemText("unmount " + dir);
    return false;
  }
  return true;
}

}  // namespace kestrane::testing
