// The data directory of the disk-fault tests: a small tmpfs mounted for one test (as root) and
// unmounted when the test ends, with the faults they inject: a filler file that takes every
// free byte, and the database directory renamed away or bound read-only over itself. Mount it
// before booting systemd, whose private mount namespace must see it. One test thread.
#pragma once

#include <cstdint>
#include <string>

namespace kestrane::testing {

class DataVolume {
 public:
  // Mounts a tmpfs of `sizeKiB` at `path` (created when missing). `mounted()` says whether it
  // worked; `problem()` why not.
  DataVolume(std::string path, std::uint64_t sizeKiB);
  ~DataVolume();
  DataVolume(const DataVolume&) = delete;
  DataVolume& operator=(const DataVolume&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& problem() const { return problem_; }
  const std::string& path() const { return path_; }

  // Writes a filler file until the file system refuses another byte; the bytes written.
  std::uint64_t Fill();
  // Removes the filler: the space is back.
  void Free();

  // Binds `dir` (below the volume) read-only over itself; false with `problem()` on failure.
  bool BindReadOnly(const std::string& dir);
  // Undoes BindReadOnly.
  bool Unbind(const std::string& dir);

 private:
  std::string path_;
  std::string problem_;
  bool mounted_ = false;
};

}  // namespace kestrane::testing
