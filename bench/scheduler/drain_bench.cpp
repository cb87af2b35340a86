// Drain of N `/bin/true` tasks by the kestrane binary with a total limit of 4 against real
// systemd 252 (unithost 252 where it cannot boot), beside the bound that unitspawn itself sets:
// a plain driver making the same three unitspawn calls per task (unload, run, unload) and
// waiting for each unit's end over D-Bus, 4 tasks at once; and task-spooler with 4 slots for
// context (nothing durable). Prints tasks per second for each and the ratio to the bound.
//
//   drain_bench [TASKS]      (default 1000)
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/child_process.h"
#include "files/files.h"
#include "storage/storage.h"
#include "storage/tasks.h"
#include "test_util.h"
#include "tools/bus_client.h"
#include "tools/private_bus.h"
#include "tools/real_systemd.h"

using namespace kestrane;
using namespace kestrane::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Shared by all three contenders: the driver's thread count, the service's total limit and the
// spooler's slots. The label of the last line printed by main spells out 4, so the two change
// together.
constexpr int kSlots = 4;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The plain driver: each of 4 threads takes the next task and runs unload, start, wait, unload.
double boundRate(const std::string& address, int tasks) {
  const std::vector<std::string> env{"DBUS_SYSTEM_BUS_ADDRESS=" + address};
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  const auto begin = Clock::now();
  std::vector<std::jthread> workers;
  for (int w = 0; w < kSlots; ++w) {
    workers.emplace_back([&] {
      auto client = BusClient::Connect(address);
      if (!client) {
        // A worker without a connection takes no index from the shared counter, so the others run
        // its share of the tasks.
        ++failures;
        return;
      }
      // The atomic increment hands each index to one worker. With 1000 tasks the last unit is
      // number 999, and a worker that draws 1000 or more stops.
      for (int i = next++; i < tasks; i = next++) {
        const std::string unit = "bench-bound-" + std::to_string(i) + ".service";
        // Unit names repeat from run to run, so a leftover unit of the same name is unloaded
        // first. The result is ignored because there is usually nothing to unload.
        RunTool({UnitspawnPath(), "cleanup", unit}, env);
        const ProcessResult run = RunTool({UnitspawnPath(), "--remain-after-exit", "--quiet", "--unit", unit,
                                           "--description", "bench", "--uid", "lumoadm", "/bin/true"},
                                          env);
        if (run.exitCode != 0) ++failures;
        // A unit that ended in "failed" still counts as ended here. One task can add two failures,
        // one for the run and one for the wait.
        if (!(*client)->WaitForSubState(unit, {"exited", "failed", "dead"})) ++failures;
        RunTool({UnitspawnPath(), "cleanup", unit}, env);
      }
    });
  }
  // Destroying the jthreads joins them, so this must come before the clock and the failure count
  // are read.
  workers.clear();
  const double elapsed = seconds(Clock::now() - begin);
  if (failures > 0) std::fprintf(stderr, "bound: %d failures\n", failures.load());
  return tasks / elapsed;
}

double kestraneRate(const std::string& address, int tasks) {
  TempDir dir;
  const std::string data = dir.str() + "/data";
  const files::RuntimeFiles runtime(data, files::Real());
  // The whole queue is stored and the store closed before the clock starts, so the rate covers the
  // drain and not the creation of tasks.
  auto store = storage::Init(data);
  if (!store || !runtime.MakeRoot()) std::abort();
  for (int i = 0; i < tasks; ++i) {
    models::Task task;
    task.RequestorID = "bench";
    task.Description = "drain";
    task.Cmd = std::vector<std::string>{"/bin/true"};
    // The input file is named by the task's ID, so the task has to be created first; the short
    // circuit keeps that order.
    if (!storage::CreateTask(**store, task) || !runtime.NewRuntimeFiles(task.ID).Stdin.Write("")) std::abort();
  }
  (void)(*store)->Close();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // service starts.
  std::ofstream(dir.str() + "/kestrane.yml") << "tools: {dir: " << StandInToolsDir() << "}\n"
                                             << "concurrency: {limits: {total: " << kSlots << "}}\n";
  // The service's own startup falls inside the measured time.
  const auto begin = Clock::now();
  auto service = ChildProcess::Start({KESTRANE_BINARY, "-data", data, "-socket", dir.str() + "/api.sock", "-config",
                                      dir.str() + "/kestrane.yml", "-log", "stderr"},
                                     {.extraEnv = {"DBUS_SYSTEM_BUS_ADDRESS=" + address}});
  if (!service) std::abort();
  // Completion is counted from the service's log lines, which is why it is started with its log on
  // stderr.
  const bool done =
      service->WaitForErrorCount(" Finished with exit code 0 and 'success' status", tasks, std::chrono::minutes(30));
  // Read before the signal, so that shutdown is not measured.
  const double elapsed = seconds(Clock::now() - begin);
  service->Signal(SIGHUP);
  (void)service->Wait(std::chrono::minutes(1));
  if (!done) std::fprintf(stderr, "kestrane: not every task finished\n");
  return tasks / elapsed;
}

double spoolerRate(int tasks) {
  TempDir dir;
  // A socket in the temporary directory gives this run its own spooler server, whose job ids start
  // at 0. The high finished limit keeps ended jobs known until they are waited for.
  const std::vector<std::string> env{"TS_SOCKET=" + dir.str() + "/ts.sock", "TS_MAXFINISHED=100000",
                                     "TMPDIR=" + dir.str()};
  RunTool({"/usr/bin/tsp", "-S", std::to_string(kSlots)}, env);
  const auto begin = Clock::now();
  std::string last;
  for (int i = 0; i < tasks; ++i) last = RunTool({"/usr/bin/tsp", "-n", "/bin/true"}, env).out;
  // Waiting for every id in turn ends only after the slowest job, in whatever order they finish.
  for (int id = 0; id < tasks; ++id) RunTool({"/usr/bin/tsp", "-w", std::to_string(id)}, env);
  const double elapsed = seconds(Clock::now() - begin);
  RunTool({"/usr/bin/tsp", "-K"}, env);
  return tasks / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int tasks = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::unique_ptr<RealSystemd> real = RealSystemd::Boot();
  // Declared outside the branch so that the private bus outlives all the measurements that use its
  // address.
  std::unique_ptr<PrivateBus> standIn;
  std::string address;
  if (real->available()) {
    address = real->address();
  } else {
    auto bus = PrivateBus::Start("252");
    if (!bus) return 1;
    standIn = std::move(*bus);
    address = standIn->address();
  }
  std::printf("systemd: %s, %d tasks of /bin/true, %d at once\n", real->available() ? "real 252" : "unithost 252",
              tasks, kSlots);
  // The contenders run one after another, so they don't compete for the machine. The bound comes
  // first as the ratio's divisor: 45 tasks/s against 50 prints 90%.
  const double bound = boundRate(address, tasks);
  std::printf("bound (3 unitspawn runs + D-Bus wait per task): %.1f tasks/s\n", bound);
  const double kestrane = kestraneRate(address, tasks);
  std::printf("kestrane (every status change durable):        %.1f tasks/s (%.0f%% of the bound)\n", kestrane,
              100 * kestrane / bound);
  std::printf("task-spooler, 4 slots (nothing durable):        %.1f tasks/s\n", spoolerRate(tasks));
  return 0;
}
