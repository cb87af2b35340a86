// The real ToolRunner: runs unitspawn from the configured tools directory through the one
// child-process runner, with the program's environment, standard input from /dev/null and its
// output captured (standard output kept only on request); finds the start runs that a killed
// earlier run of the service left behind through /proc. Any thread, many at once.
#pragma once

#include <string>

#include "scheduler/platform.h"

namespace kestrane::scheduler {

class ToolProcessRunner : public ToolRunner {
 public:
  explicit ToolProcessRunner(std::string toolPath) : toolPath_(std::move(toolPath)) {}
  ToolRun Run(const std::vector<std::string>& args, bool captureStdout) override;
  // Any process whose arguments hold "--unit" followed by `unitName`, and a word naming
  // `stdoutPath`, is such a run, whichever tools directory it came from. The path tells this
  // service's runs from those of another service on the machine, whose units may bear the same
  // names (test suites running side by side).
  bool WaitForOrphanedStarts(const std::string& unitName, const std::string& stdoutPath,
                             common::Duration bound) override;

 private:
  const std::string toolPath_;
};

}  // namespace kestrane::scheduler
