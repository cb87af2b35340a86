#include "reliability/systemd_under_test.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrane::testing {

namespace {

// A file of /proc; empty when its process ended before or while it was read (the stream library
// reports a read that fails with ESRCH by throwing, whatever the stream's exception mask).
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  try {
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// The link's target names the PID namespace, so two processes share one exactly when their targets
// are equal. A link that cannot be read gives an empty string.
std::string NamespaceOf(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", ec).string();
}

// The first process whose command name is `comm` and which `accept` takes.
template <typename Accept>
pid_t FindProcess(const std::string& comm, Accept accept) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes; this also keeps std::stol from throwing
    // on names such as "meminfo".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // The kernel ends comm with a newline, hence the one added here. A process that has gone reads
    // as empty and is passed over.
    if (ReadFile("/proc/" + name + "/comm") != comm + "\n") continue;
    if (accept(pid)) return pid;
  }
  return 0;
}

// The command line of `pid` with its NUL separators turned into blanks.
std::string CommandLine(pid_t pid) {
  std::string line = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : line) {
    if (c == '\0') c = ' ';
  }
  return line;
}

// Every process below `root`, found through the parent links of /proc.
std::vector<pid_t> Descendants(pid_t root) {
  // One pass over /proc maps each parent to its children; the walk from `root` then needs no
  // further reads. Processes started after the pass are not seen, and `root` itself is not in the
  // result.
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream status(ReadFile("/proc/" + name + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("PPid:")) {
        children[static_cast<pid_t>(std::stol(line.substr(5)))].push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t next = todo.back();
    todo.pop_back();
    for (pid_t child : children[next]) {
      out.push_back(child);
      todo.push_back(child);
    }
  }
  return out;
}

// The directory of a private bus, from its address "unix:path=<dir>/bus.sock,guid=...".
std::string BusDir(const std::string& address) {
  const std::string prefix = "unix:path=";
  const auto end = address.find("/bus.sock");
  if (!address.starts_with(prefix) || end == std::string::npos) return {};
  // For "unix:path=/tmp/b/bus.sock,guid=1" the prefix is 10 characters long and `end` is 16, so 6
  // characters are taken: "/tmp/b".
  return address.substr(prefix.size(), end - prefix.size());
}

// True once systemd (or unithost) answers on `address` (30 s at most).
bool Answers(const std::string& address) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (RunTool({UnitspawnPath(), "version"}, {"DBUS_SYSTEM_BUS_ADDRESS=" + address}).exitCode == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

std::unique_ptr<SystemdUnderTest> SystemdUnderTest::Shared() {
  std::unique_ptr<SystemdUnderTest> sd(new SystemdUnderTest);
  RealSystemd& shared = RealSystemd::Shared();
  if (shared.available()) {
    sd->kind_ = Kind::kReal;
    sd->real_ = &shared;
    sd->address_ = shared.address();
    return sd;
  }
  if (!shared.refused()) {
    ADD_FAILURE() << "real systemd did not boot: " << shared.problem();
    return nullptr;
  }
  return WithStandIn(std::move(sd));
}

std::unique_ptr<SystemdUnderTest> SystemdUnderTest::WithStandIn(std::unique_ptr<SystemdUnderTest> sd) {
  auto bus = PrivateBus::Start("252");
  if (!bus) {
    ADD_FAILURE() << "private bus: " << bus.error().message;
    return nullptr;
  }
  sd->standIn_ = std::move(*bus);
  sd->address_ = sd->standIn_->address();
  return sd;
}

std::unique_ptr<SystemdUnderTest> SystemdUnderTest::Own(Kind kind) {
  std::unique_ptr<SystemdUnderTest> sd(new SystemdUnderTest);
  sd->kind_ = kind;
  if (kind == Kind::kReal) {
    sd->ownReal_ = RealSystemd::Boot();
    if (!sd->ownReal_->available()) {
      if (!sd->ownReal_->refused()) ADD_FAILURE() << "real systemd did not boot: " << sd->ownReal_->problem();
      return nullptr;
    }
    // real_ only borrows, here from ownReal_ and in Shared() from the shared instance, so the
    // other methods need not know who owns it.
    sd->real_ = sd->ownReal_.get();
    sd->address_ = sd->real_->address();
    return sd;
  }
  return WithStandIn(std::move(sd));
}

SystemdUnderTest::~SystemdUnderTest() = default;

bool SystemdUnderTest::KillBusDaemon() {
  pid_t daemon = 0;
  if (real()) {
    // The host may run other dbus-daemons; the one meant shares the PID namespace of the booted
    // systemd.
    const std::string ns = NamespaceOf(real_->pid());
    daemon = FindProcess("dbus-daemon", [&](pid_t pid) { return NamespaceOf(pid) == ns; });
  } else {
    const std::string config = "--config-file=" + BusDir(address_) + "/bus.conf";
    daemon = FindProcess("dbus-daemon", [&](pid_t pid) { return CommandLine(pid).find(config) != std::string::npos; });
  }
  return daemon > 0 && ::kill(daemon, SIGKILL) == 0;
}

bool SystemdUnderTest::KillSystemd() {
  if (real()) {
    // Remembered for Restore, which must boot a new systemd after this but not after the loss of
    // the bus daemon alone.
    systemdKilled_ = ::kill(real_->pid(), SIGKILL) == 0;
    return systemdKilled_;
  }
  // The closing blank makes the match cover the whole argument, so an address that merely begins
  // with this one is not taken. CommandLine supplies it, as each argument in cmdline ends in NUL.
  const std::string address = "--address " + address_ + " ";
  const pid_t host =
      FindProcess("unithost", [&](pid_t pid) { return CommandLine(pid).find(address) != std::string::npos; });
  if (host <= 0) return false;
  // Real systemd takes its units with it (they live in its PID namespace); unithost's unit
  // processes would live on as orphans, so they go with it.
  const std::vector<pid_t> units = Descendants(host);
  // The descendants had to be listed before this kill: once the host is dead its children get
  // another parent, and their PPid no longer leads back to it.
  const bool killed = ::kill(host, SIGKILL) == 0;
  for (pid_t pid : units) ::kill(pid, SIGKILL);
  return killed;
}

std::optional<int> SystemdUnderTest::LoadedUnits(const std::string& pattern) const {
  // "asas" announces two string arrays: "0" is an empty list of states, so units in any state
  // count, and "1" precedes the single name pattern.
  const ProcessResult listed = RunTool({"/usr/bin/busctl", "--address=" + address_, "call", "org.freedesktop.systemd1",
                                        "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                        "ListUnitsByPatterns", "asas", "0", "1", pattern});
  // The answer reads: a(ssssssouso) <count> <units...>
  std::istringstream words(listed.out);
  std::string signature;
  int count = 0;
  // An answer beginning "a(ssssssouso) 2" gives 2. A failed call gives nothing rather than 0, so
  // silence is not mistaken for "no units".
  if (listed.exitCode != 0 || !(words >> signature >> count)) return std::nullopt;
  return count;
}

std::optional<int> SystemdUnderTest::LoadedUnitsOnceNone(const std::string& pattern,
                                                         std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::optional<int> loaded = LoadedUnits(pattern);
  // An empty optional also differs from 0, so polling goes on while systemd does not answer. At
  // the deadline the last reading is returned, which may be empty or above 0.
  while (loaded != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    loaded = LoadedUnits(pattern);
  }
  return loaded;
}

bool SystemdUnderTest::Restore() {
  if (real()) {
    if (systemdKilled_) {
      // systemd is gone with its namespaces: clean up after it and boot a new one.
      systemdKilled_ = false;
      // Without ownReal_ the killed systemd was the shared one, which is not this object's to
      // reboot.
      if (!ownReal_) return false;
      (void)ownReal_->Stop();
      ownReal_ = RealSystemd::Boot();
      // real_ still points at the instance just replaced and must be set again before use.
      real_ = ownReal_.get();
      if (!real_->available()) return false;
      address_ = real_->address();
    }
    // When only the bus daemon was killed, nothing is started here: this waits for the bus to come
    // back at the same address.
    return Answers(address_);
  }
  (void)standIn_->Stop();
  auto bus = PrivateBus::Start("252");
  if (!bus) return false;
  standIn_ = std::move(*bus);
  address_ = standIn_->address();
  return Answers(address_);
}

}  // namespace kestrane::testing
