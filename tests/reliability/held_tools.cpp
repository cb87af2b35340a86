#include "reliability/held_tools.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tools/private_bus.h"

namespace kestrane::testing {

namespace {

// A held form moves its arming file away (so one run takes it), makes its release fifo,
// opens it (read-write, so that the open does not wait), reports "<form> <when> <unit>" and
// waits for a line on the release fifo.
std::string Wrapper(const std::string& holdDir, const std::string& real) {
  return "#!/bin/bash\n"
         "h='" +
         holdDir +
         "'\n"
         "form=run\n"
         "case $1 in version|cleanup|stop) form=$1 ;; esac\n"
         "unit=$2\n"
         "if [ \"$form\" = run ]; then\n"
         "  prev=\n"
         "  for a in \"$@\"; do [ \"$prev\" = --unit ] && unit=$a; prev=$a; done\n"
         "fi\n"
         "hold() {\n"
         "  mv \"$h/$form.$1\" \"$h/taken.$$\" 2>/dev/null || return 0\n"
         "  rm -f \"$h/taken.$$\"\n"
         "  mkfifo \"$h/release-$unit-$1\"\n"
         "  exec 3<> \"$h/release-$unit-$1\"\n"
         "  echo \"$form $1 $unit\" > \"$h/held\"\n"
         "  read -r _ <&3\n"
         "  exec 3<&-\n"
         "  rm -f \"$h/release-$unit-$1\"\n"
         "}\n"
         "hold before\n"
         "'" +
         real +
         "' \"$@\"\n"
         "rc=$?\n"
         "hold after\n"
         "exit $rc\n";
}

}  // namespace

HeldTools::HeldTools(const std::string& dir) : dir_(dir) {
  std::filesystem::create_directories(dir_ + "/hold");
  const std::string wrapper = dir_ + "/unitspawn";
  std::ofstream(wrapper) << Wrapper(dir_ + "/hold", UnitspawnPath());
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(LimitexecPath(), dir_ + "/limitexec");
  const std::string held = dir_ + "/hold/held";
  if (::mkfifo(held.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << held << ": " << std::strerror(errno);
  held_ = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
  if (held_ < 0) ADD_FAILURE() << "open " << held << ": " << std::strerror(errno);
}

HeldTools::~HeldTools() {
  // A test that failed half way lets its held runs go, so that none outlives it (a held start
  // would look like a start left by a killed service to the next service).
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/hold", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("release-")) continue;
    const int fd = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    (void)!::write(fd, "go\n", 3);
    ::close(fd);
  }
  if (held_ >= 0) ::close(held_);
}

void HeldTools::Arm(const std::string& form, const std::string& when) {
  std::ofstream(dir_ + "/hold/" + form + "." + when) << "";
}

std::optional<HeldRun> HeldTools::WaitHeld(std::chrono::milliseconds deadline) {
  // Reports are short single writes: one read takes one line.
  pollfd ready{held_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(deadline.count())) <= 0) return std::nullopt;
  char buffer[512];
  const ssize_t n = ::read(held_, buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  std::istringstream words(std::string(buffer, static_cast<std::size_t>(n)));
  HeldRun run;
  if (!(words >> run.form >> run.when >> run.unit)) return std::nullopt;
  return run;
}

void HeldTools::Release(const HeldRun& run) {
  const std::string fifo = dir_ + "/hold/release-" + run.unit + "-" + run.when;
  // The wrapper holds its end open from before its report.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "the held " << run.form << " of " << run.unit << " never waited for its release";
    return;
  }
  if (::write(fd, "go\n", 3) != 3) ADD_FAILURE() << "release of " << run.unit << ": " << std::strerror(errno);
  ::close(fd);
}

}  // namespace kestrane::testing
