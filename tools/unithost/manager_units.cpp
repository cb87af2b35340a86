// The life of a unit: starting its main process, following it through the service states,
// stopping it, collecting it, and reaping every child.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "common/executable.h"
#include "common/file_content.h"
#include "common/text.h"
#include "logger/logger.h"
#include "systemd/environment.h"
#include "unithost/manager.h"
#include "unithost/spawn.h"

namespace kestrane::unithost {
namespace {

// Moves units through their states. startMainProcess spawns the command and enters Running,
// ReapChildren passes a main process's end to onMainExit, enterStopSignal signals what is left,
// and enterFinal settles on Dead or Failed. The runtime and stop timers lead into the same path.
// maybeCollect erases a dead unit that nothing holds, so a Unit reference may dangle after a call
// that can reach it. Fields are set first and then announced by emitChanged, while the unit is
// still in units_.
const std::string kDefaultPath = std::string("PATH=") + common::kDefaultSearchPath;
constexpr int kExited = 1, kKilled = 2, kDumped = 3;  // ExecMainCode values (CLD_*)

std::uint64_t nowUsec(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

// "252.4-1" gives 252. A number too large for int gives 0 and is not cut down to fit.
int leadingNumber(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
  const auto parsed = common::ParseInt64(std::string_view(text).substr(0, digits));
  return parsed && !parsed->clamped && parsed->value <= std::numeric_limits<int>::max()
             ? static_cast<int>(parsed->value)
             : 0;
}

// Reads one environment file; a missing file is an error unless it may be missing.
Result<std::vector<std::string>> readEnvironmentFile(const EnvironmentFile& file) {
  auto content = common::ReadWholeFile(file.path);
  if (!content) {
    // Only a file that does not exist can be excused; one that exists but cannot be read fails the
    // start even with ignoreMissing.
    if (content.error().errnum == ENOENT && file.ignoreMissing) return std::vector<std::string>{};
    return Fail("Failed to load environment file {}: {}", file.path, std::strerror(content.error().errnum));
  }
  return systemd::ParseEnvironmentFile(*content);
}

// PIDs of this process's children, read from /proc.
std::vector<pid_t> childrenOfSelf() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    const auto number = common::ParseInt64(name);
    if (!number || number->clamped || number->value <= 0 || number->value > std::numeric_limits<pid_t>::max()) continue;
    const auto pid = static_cast<pid_t>(number->value);
    std::ifstream stat("/proc/" + std::string(name) + "/stat");
    std::string line;
    // The process may have ended since the directory was read; it is then skipped.
    if (!std::getline(stat, line)) continue;
    // The process name stands in parentheses and may itself contain spaces or ')', so parsing
    // starts after the last one. From "42 (a) b) S 7" this leaves "S 7": state S, parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == self) out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

// The unit may have been erased when onRuntimeLimit returns, so it must not be used after the
// call.
int onRuntimeTimer(sd_event_source*, std::uint64_t, void* userdata) {
  Unit& unit = *static_cast<Unit*>(userdata);
  unit.owner->onRuntimeLimit(unit);
  return 0;
}

int onStopTimer(sd_event_source*, std::uint64_t, void* userdata) {
  Unit& unit = *static_cast<Unit*>(userdata);
  unit.owner->onStopTimeout(unit);
  return 0;
}

}  // namespace

// majorVersion_ is computed from the member version_, not from the parameter, which has been moved
// from by then. This relies on version_ being declared first.
Manager::Manager(sd_bus* bus, sd_event* event, std::string version)
    : bus_(bus), event_(event), version_(std::move(version)), majorVersion_(leadingNumber(version_)) {}

void Manager::setState(Unit& unit, SubState state) {
  unit.state = state;
  unit.stateChangeRealtime = nowUsec(CLOCK_REALTIME);
  unit.stateChangeMonotonic = nowUsec(CLOCK_MONOTONIC);
}

void Manager::armTimer(Unit& unit, systemd::EventSourcePtr& timer, std::uint64_t usec, bool runtime) {
  // Drops a timer still armed from before, so an infinite limit also cancels the old one.
  timer.reset();
  if (usec == systemd::kInfinityUsec) return;
  sd_event_source* source = nullptr;
  // The accuracy of 1 microsecond is explicit because 0 would select sd-event's much coarser
  // default.
  const int r = sd_event_add_time_relative(event_, &source, CLOCK_MONOTONIC, usec, 1,
                                           runtime ? onRuntimeTimer : onStopTimer, &unit);
  if (r < 0) {
    logger::Err("Unit {}: cannot arm a timer: {}", unit.name, std::strerror(-r));
    return;
  }
  timer.reset(source);
}

bool Manager::processesLeft(const Unit& unit) const {
  // mainPid stays set until the process has been reaped, so an ended but unreaped main process
  // still counts.
  if (unit.mainPid != 0) return true;
  if (unit.processGroup <= 0) return false;
  // Signal 0 only tests whether the group exists. EPERM means that it does, but may not be
  // signalled.
  return ::kill(-unit.processGroup, 0) == 0 || errno == EPERM;
}

void Manager::signalProcesses(const Unit& unit, int sig) const {
  // Without this test, group 0 would make kill() address unithost's own process group.
  if (unit.processGroup <= 0) return;
  // Before the child's setsid() the group does not exist yet; the main process alone does.
  if (::kill(-unit.processGroup, sig) < 0 && errno == ESRCH && unit.mainPid != 0)
    ::kill(static_cast<pid_t>(unit.mainPid), sig);
}

void Manager::startMainProcess(Unit& unit, std::uint32_t job) {
  unit.owner = this;
  // The list must hold a command by now; front() does not check.
  const ExecCommand& command = unit.settings.execStart.front();
  const RunAs runAs = ResolveRunAs(unit.settings.user);
  if (!runAs.fallbackReason.empty()) {
    logger::Warn("Unit {}: {}, so the command runs as '{}' (uid {}) instead", unit.name, runAs.fallbackReason,
                 runAs.identity->name, runAs.identity->uid);
  }

  std::vector<std::string> env{kDefaultPath};
  if (runAs.identity) {
    systemd::MergeEnvironment(env, {"USER=" + runAs.identity->name, "LOGNAME=" + runAs.identity->name,
                                    "HOME=" + runAs.identity->home, "SHELL=" + runAs.identity->shell});
  }
  systemd::MergeEnvironment(env, unit.settings.environment);
  // Starts out as an error, so that an unreadable environment file and a failed spawn end in the
  // same branch below.
  Result<pid_t> pid = Fail("not started");
  bool envFilesRead = true;
  for (const EnvironmentFile& file : unit.settings.environmentFiles) {
    auto assignments = readEnvironmentFile(file);
    if (!assignments) {
      pid = Fail(std::move(assignments.error()));
      envFilesRead = false;
      break;
    }
    systemd::MergeEnvironment(env, *assignments);
  }

  if (envFilesRead) {
    SpawnRequest request{
        .unitName = unit.name,
        .path = command.path,
        .argv = systemd::ExpandArgv(command.argv, env),
        .environment = env,
        .stdinFile = unit.settings.stdinFile,
        .stdoutSetting = unit.settings.stdoutSetting,
        .stderrSetting = unit.settings.stderrSetting,
        .switchTo = runAs.switchUser ? runAs.identity : std::nullopt,
    };
    pid = SpawnMainProcess(request);
    if (pid) {
      logger::Info("Unit {}: started main process {}: {}", unit.name, *pid, common::FormatList(request.argv));
    }
  }

  if (!pid) {
    // A failure before the fork fails the start job, as in systemd.
    logger::Err("Unit {}: {}", unit.name, pid.error());
    unit.setResultIfSuccess("resources");
    // A failed unit is not collected. It keeps its name until ResetFailedUnit, so that the cause
    // can be read.
    setState(unit, SubState::Failed);
    emitChanged(unit);
    emitJobRemoved(job, unit.name, "failed");
    return;
  }
  // The child may already have ended, but its SIGCHLD is only handled back on the event loop, so
  // ReapChildren finds this number in place.
  unit.mainPid = unit.execMainPid = static_cast<std::uint32_t>(*pid);
  unit.processGroup = *pid;
  unit.execMainStartRealtime = nowUsec(CLOCK_REALTIME);
  unit.execMainStartMonotonic = nowUsec(CLOCK_MONOTONIC);
  setState(unit, SubState::Running);
  armTimer(unit, unit.runtimeTimer, unit.settings.runtimeMaxUsec, true);
  emitChanged(unit);
  // The job is done once the process runs, not when it ends. Sent after emitChanged, so a client
  // waiting for the job sees the MainPID first.
  emitJobRemoved(job, unit.name, "done");
}

void Manager::onMainExit(Unit& unit, int code, int status) {
  // Cleared first, because processesLeft takes a non-zero mainPid as a living process.
  unit.mainPid = 0;
  unit.execMainCode = code;
  unit.execMainStatus = status;
  unit.execMainExitRealtime = nowUsec(CLOCK_REALTIME);
  unit.execMainExitMonotonic = nowUsec(CLOCK_MONOTONIC);
  logger::Info("Unit {}: main process {} {} {}", unit.name, unit.execMainPid,
               code == kExited ? "exited with status" : "was killed by signal", status);

  // Exit status 0 and an end by SIGTERM are clean; status 3 gives "exit-code", SIGKILL "signal". A
  // core dump is never clean, whichever signal caused it.
  const bool cleanSignal =
      code == kKilled && (status == SIGTERM || status == SIGINT || status == SIGHUP || status == SIGPIPE);
  const bool clean = (code == kExited && (status == 0 || unit.settings.execStart.front().ignoreFailure)) || cleanSignal;
  if (!clean) unit.setResultIfSuccess(code == kExited ? "exit-code" : code == kDumped ? "core-dump" : "signal");

  switch (unit.state) {
    case SubState::Running:
      unit.runtimeTimer.reset();
      if (clean && unit.settings.remainAfterExit) {
        setState(unit, SubState::Exited);
        emitChanged(unit);
      } else {
        // The rest of the group may outlive the main process and is stopped too. With nobody left,
        // this goes straight to enterFinal.
        enterStopSignal(unit, SIGTERM);
      }
      break;
    case SubState::StopSigterm:
    case SubState::StopSigkill:
      if (processesLeft(unit)) {
        // The stop is not over yet: ReapChildren finishes it when the group is empty, or the stop
        // timer steps in.
        emitChanged(unit);
      } else {
        enterFinal(unit);
      }
      break;
    default:
      emitChanged(unit);
      break;
  }
}

void Manager::enterStopSignal(Unit& unit, int sig) {
  unit.runtimeTimer.reset();
  if (!processesLeft(unit)) {
    enterFinal(unit);
    return;
  }
  setState(unit, sig == SIGKILL ? SubState::StopSigkill : SubState::StopSigterm);
  signalProcesses(unit, sig);
  // A suspended process does not act on SIGTERM until it is continued.
  if (sig == SIGTERM) signalProcesses(unit, SIGCONT);
  // Both stop phases get the full time-out: with 90 s, SIGKILL follows 90 s after SIGTERM, and
  // waiting ends 90 s after that.
  armTimer(unit, unit.stopTimer, unit.settings.timeoutStopUsec, false);
  emitChanged(unit);
}

void Manager::enterFinal(Unit& unit) {
  unit.runtimeTimer.reset();
  unit.stopTimer.reset();
  setState(unit, unit.result == "success" ? SubState::Dead : SubState::Failed);
  emitChanged(unit);
  // Emptied before maybeCollect, which keeps a unit that still has pending stop jobs.
  for (std::uint32_t job : std::exchange(unit.pendingStopJobs, {})) emitJobRemoved(job, unit.name, "done");
  maybeCollect(unit);
}

void Manager::maybeCollect(Unit& unit) {
  if (unit.state != SubState::Dead || !unit.pendingStopJobs.empty() || unit.referenced() || processesLeft(unit)) return;
  logger::Info("Unit {}: collected", unit.name);
  // Sent before the erase, which destroys the name and path it needs along with the unit's timers
  // and references.
  emitUnitSignal("UnitRemoved", unit);
  units_.erase(unit.name);
}

void Manager::onRuntimeLimit(Unit& unit) {
  unit.runtimeTimer.reset();
  if (unit.state != SubState::Running) return;
  logger::Info("Unit {}: Service reached runtime time limit. Stopping.", unit.name);
  // Recorded before the stop, which can reach enterFinal at once, where the result decides between
  // Dead and Failed.
  unit.setResultIfSuccess("timeout");
  enterStopSignal(unit, SIGTERM);
}

void Manager::onStopTimeout(Unit& unit) {
  unit.stopTimer.reset();
  if (unit.state == SubState::StopSigterm) {
    logger::Info("Unit {}: State 'stop-sigterm' timed out. Killing.", unit.name);
    unit.setResultIfSuccess("timeout");
    enterStopSignal(unit, SIGKILL);
  } else if (unit.state == SubState::StopSigkill) {
    logger::Warn("Unit {}: Processes still around after SIGKILL. Ignoring.", unit.name);
    // With both numbers at 0, processesLeft reports none and the unit can end. A main process
    // reaped later then matches no unit.
    unit.mainPid = 0;
    unit.processGroup = 0;
    enterFinal(unit);
  }
}

void Manager::ReapChildren() {
  for (;;) {
    int status = 0;
    // Repeats until no ended child is waiting (0) or no child exists (-1).
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) break;
    int code, value;
    if (WIFEXITED(status)) {
      code = kExited, value = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      code = WCOREDUMP(status) ? kDumped : kKilled, value = WTERMSIG(status);
    } else {
      continue;
    }
    for (auto& [name, unit] : units_) {
      if (unit->mainPid == static_cast<std::uint32_t>(pid)) {
        onMainExit(*unit, code, value);  // may collect the unit: leave the loop at once
        break;
      }
    }
  }
  // A stop also waits for the rest of the unit's processes; any reaped child may have been
  // the last one.
  std::vector<std::string> stopping;
  // Names are gathered first, because enterFinal can erase from units_ and would invalidate the
  // iterator of this loop.
  for (const auto& [name, unit] : units_) {
    if ((unit->state == SubState::StopSigterm || unit->state == SubState::StopSigkill) && !processesLeft(*unit)) {
      stopping.push_back(name);
    }
  }
  for (const std::string& name : stopping) {
    if (Unit* unit = loadedUnit(name)) enterFinal(*unit);
  }
}

void Manager::KillEverything() {
  for (const auto& [name, unit] : units_) {
    if (processesLeft(*unit)) {
      logger::Info("Unit {}: killing its processes", name);
      signalProcesses(*unit, SIGKILL);
    }
  }
  // Children outside every unit's group (orphans handed over as subreaper) go as well; each
  // reaped child may hand over its own children, so repeat until none is left.
  for (;;) {
    // Scanned afresh each round, since orphans passed on by a killed child appear only after its
    // death. The loop ends when waitpid reports that no children remain.
    for (pid_t child : childrenOfSelf()) ::kill(child, SIGKILL);
    int status = 0;
    if (::waitpid(-1, &status, 0) < 0 && errno == ECHILD) break;
  }
  units_.clear();
}

int Manager::onReferencesDropped(sd_bus_track*, void* userdata) {
  Unit& unit = *static_cast<Unit*>(userdata);
  // Dropped first, so that maybeCollect no longer sees a reference. A unit still running stays and
  // is collected when it ends.
  unit.references.reset();
  unit.owner->maybeCollect(unit);
  return 1;
}

}  // namespace kestrane::unithost
