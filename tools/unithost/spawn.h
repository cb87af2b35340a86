// Starts a unit's main process: a new session, the standard streams opened as systemd opens
// them (before the user switch, output files not truncated), the user switch, and exec with
// a prepared environment. Setup failures end the child with systemd's exit statuses
// (200 chdir, 203 exec, 208 stdin, 209 stdout, 216 group, 217 user, 222 stderr).
// Called by Manager on the event-loop thread (single-threaded, so the child may allocate).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "unithost/unit.h"

namespace kestrane::unithost {

// The account the command runs as.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name, home, shell;
};

// Who runs the command for a unit with User=`user`: that user when it exists and this process
// may switch to it; else this process's own account, with `fallbackReason` saying why.
// `identity` is empty when no user is set (no switch, no USER/HOME variables).
struct RunAs {
  std::optional<Identity> identity;
  bool switchUser = false;
  std::string fallbackReason;
};
RunAs ResolveRunAs(const std::string& user);

struct SpawnRequest {
  std::string unitName;
  std::string path;  // searched in the environment's PATH when it has no "/"
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::string stdinFile;  // empty: /dev/null
  StreamSetting stdoutSetting;
  StreamSetting stderrSetting;
  std::optional<Identity> switchTo;
};

// Forks the main process; returns its PID, which is also its session and group ID.
[[nodiscard]] Result<pid_t> SpawnMainProcess(const SpawnRequest& request);

}  // namespace kestrane::unithost
