// The real ToolRunner: runs unitspawn from the configured tools directory as a child process
// with the program's environment, standard input from /dev/null and standard error (and on
// request standard output) captured through close-on-exec pipes. Any thread, many at once.
#pragma once

#include <string>

#include "scheduler/platform.h"

namespace kestrane::scheduler {

class ToolProcessRunner : public ToolRunner {
 public:
  explicit ToolProcessRunner(std::string toolPath) : toolPath_(std::move(toolPath)) {}
  ToolRun Run(const std::vector<std::string>& args, bool captureStdout) override;

 private:
  const std::string toolPath_;
};

}  // namespace kestrane::scheduler
