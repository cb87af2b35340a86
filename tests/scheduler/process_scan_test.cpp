// The scan of the process table for unit starts left behind, on a table laid out as /proc is.
#include "scheduler/process_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "test_util.h"

namespace kestrane::scheduler {
namespace {

using namespace std::string_literals;

class ProcessScan : public ::testing::Test {
 protected:
  // A process `name` of the table, with `cmdline` as its command line (none when absent).
  std::filesystem::path AddProcess(const std::string& name, const std::optional<std::string>& cmdline) {
    const std::filesystem::path dir = table_ / name;
    std::filesystem::create_directories(dir);
    if (cmdline) std::ofstream(dir / "cmdline", std::ios::binary) << *cmdline;
    return dir;
  }

  testing::TempDir dir_;
  const std::filesystem::path table_ = std::filesystem::path(dir_.str()) / "proc";
};

TEST_F(ProcessScan, ListsTheStartsOfTheUnitAndSkipsProcessesThatEndedDuringTheScan) {
  const std::string start = "unitspawn\0--unit\0run-a.service\0-p\0StandardOutput=file:/srv/d/5/stdout\0"s;
  AddProcess("12", start);
  AddProcess("30", "unitspawn\0-p\0StandardOutput=file:/srv/d/5/stdout\0--unit\0run-a.service\0"s);
  // Ended between the listing and the read: the read fails (a directory in place of the file
  // fails it as a process gone does).
  std::filesystem::create_directories(AddProcess("13", std::nullopt) / "cmdline");
  AddProcess("14", std::nullopt);  // ended before its command line was opened
  AddProcess("15", "unitspawn\0--unit\0run-a.service\0-p\0StandardOutput=file:/srv/other/5/stdout\0"s);
  AddProcess("16", "unitspawn\0--unit\0run-b.service\0run-a.service\0/srv/d/5/stdout\0"s);
  AddProcess("17", "--unit\0"s);
  AddProcess("self", start);
  AddProcess("99999999999999999999", start);

  std::vector<pid_t> found = ProcessesWithArguments(table_, "--unit", "run-a.service", "/srv/d/5/stdout");
  std::ranges::sort(found);
  EXPECT_EQ(found, (std::vector<pid_t>{12, 30}));
  EXPECT_TRUE(ProcessesWithArguments(table_ / "missing", "--unit", "run-a.service", "/srv/d/5/stdout").empty());
}

}  // namespace
}  // namespace kestrane::scheduler
