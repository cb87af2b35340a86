// A burst of N `/bin/true` tasks created at once through the API of the kestrane binary, against
// real systemd 252 booted in its own namespaces (unithost 252 on a private bus where it cannot
// boot, said in the output), beside what the platform itself does in the same run:
//
// - platform: `systemd-run --quiet --wait --collect -p User=lumoadm /bin/true`, 4 workers,
//   against the same systemd (inside its namespaces, as systemd-run requires), once before and
//   once after the burst;
// - kestrane: the drain rate of the burst (tasks / time from the first create sent to the last
//   "Finished" line), peak threads and RSS of the service, its RSS after the 1,000th and after
//   the last task ended, the "Lost pending process update" lines, and the created-to-started
//   latency: from the 201 answer of the create to the arrival of the service's own "Updating
//   process status to 'started'" line (written once the unit has started and its PID is read;
//   the log is a pipe read by this program, each line timed as it arrives);
// - CPU per task (per unit for the platform): the service's own, its tool runs (the children it
//   reaps), and systemd's namespaces: PID 1, the units it reaped, its bus and the rest;
// - the ratio of the drain rate to the platform's over both of its runs, and of their CPU per
//   task in all, which bounds either pace once every processor is busy;
// - idle: then K tasks one at a time on the idle service, their created-to-started p50 beside
//   the p50 of the same unitspawn calls (unload + run with the service's options) timed alone.
//
//   burst_bench [--tasks 2000] [--total 100] [--platform-units 400] [--idle 20] [--log FILE]
//
// --log keeps a copy of the service's log (DEBUG level), each line after the time it arrived (ms),
// for a closer look at where the time goes.
//
// The service runs with its default probe period (1 min), so a lost unit end shows as a stall.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_client.h"
#include "common/child_process.h"
#include "test_util.h"
#include "tools/private_bus.h"
#include "tools/real_systemd.h"

using namespace kestrane;
using namespace kestrane::testing;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int tasks = 2000;
  int total = 100;
  int platformUnits = 400;
  int idle = 20;
  std::string log;  // where to keep a copy of the service's log, if anywhere
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--log") {
      o.log = argv[i + 1];
      continue;
    }
    const int value = std::atoi(argv[i + 1]);
    if (key == "--tasks") {
      o.tasks = value;
    } else if (key == "--total") {
      o.total = value;
    } else if (key == "--platform-units") {
      o.platformUnits = value;
    } else if (key == "--idle") {
      o.idle = value;
    } else {
      std::fprintf(stderr, "usage: burst_bench [--tasks N] [--total N] [--platform-units N] [--idle N] [--log FILE]\n");
      std::exit(2);
    }
  }
  return o;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The platform's own pace: `units` one-shot units through systemd-run, 4 at once.
std::optional<double> platformRate(const RealSystemd* real, const std::string& address, int units) {
  const std::vector<std::string> run{"/usr/bin/systemd-run", "--quiet",  "--wait", "--collect", "-p",
                                     "User=lumoadm",         "/bin/true"};
  const std::vector<std::string> argv = real ? real->Inside(run) : AsIfSystemdWereInit(run);
  const std::vector<std::string> env =
      real ? std::vector<std::string>{} : std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address};
  std::atomic<int> next{0}, failures{0};
  const auto begin = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        for (int i = next++; i < units; i = next++) {
          const ProcessResult result = RunTool(argv, env);
          if (!result.succeeded()) {
            if (failures++ == 0) std::fprintf(stderr, "systemd-run: %s\n", result.err.c_str());
          }
        }
      });
    }
  }
  if (failures > 0) return std::nullopt;
  return units / seconds(Clock::now() - begin);
}

// The service's log, read from a pipe as it is written; each line of interest is timed on
// arrival.
class LogReader {
 public:
  LogReader(const std::string& fifo, const std::string& copy) {
    if (!copy.empty()) copy_.open(copy);
    ::mkfifo(fifo.c_str(), 0600);
    // Read-write, so that opening does not wait for the writer and the end never comes early.
    fd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) std::abort();
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~LogReader() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }

  // Waits until `count` tasks have finished (`deadline` at most).
  bool WaitFinished(std::size_t count, Clock::duration deadline) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] { return finished_.size() >= count; });
  }
  std::optional<Clock::time_point> StartedAt(std::int64_t task) {
    std::lock_guard lock(mutex_);
    auto found = started_.find(task);
    if (found == started_.end()) return std::nullopt;
    return found->second;
  }
  std::vector<Clock::time_point> Finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  std::size_t LostUpdates() {
    std::lock_guard lock(mutex_);
    return lost_;
  }
  // A callback run (on the reader thread) as the `n`-th task finishes.
  void OnFinished(std::size_t n, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    onFinished_[n] = std::move(action);
  }

 private:
  void run(std::stop_token stop) {
    std::string pending;
    char buffer[65536];
    while (!stop.stop_requested()) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      const auto now = Clock::now();
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t begin = 0;
      for (std::size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
        line(std::string_view(pending).substr(begin, end - begin), now);
      }
      pending.erase(0, begin);
    }
  }

  void line(std::string_view text, Clock::time_point now) {
    if (copy_.is_open()) copy_ << std::chrono::duration<double, std::milli>(now - born_).count() << ' ' << text << '\n';
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      if (text.find("Updating process status to 'started'") != std::string_view::npos) {
        const auto at = text.find("task=");
        if (at != std::string_view::npos) started_.emplace(std::atoll(text.data() + at + 5), now);
      } else if (text.find(" Finished with exit code ") != std::string_view::npos) {
        finished_.push_back(now);
        auto found = onFinished_.find(finished_.size());
        if (found != onFinished_.end()) action = std::move(found->second);
      } else if (text.find("Lost pending process update") != std::string_view::npos) {
        ++lost_;
      }
    }
    cv_.notify_all();
    if (action) action();
  }

  int fd_ = -1;
  const Clock::time_point born_ = Clock::now();
  std::ofstream copy_;  // each line after its arrival time, in ms since the reader began
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::int64_t, Clock::time_point> started_;
  std::vector<Clock::time_point> finished_;
  std::map<std::size_t, std::function<void()>> onFinished_;
  std::size_t lost_ = 0;
  std::jthread thread_;
};

// Threads and resident memory of a process, sampled every 10 ms; peaks kept.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  struct Reading {
    long threads = 0, rssKiB = 0;
  };
  Reading Now() const {
    Reading r;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    long value = 0;
    while (status >> key) {
      if (key == "Threads:" && status >> value) r.threads = value;
      if (key == "VmRSS:" && status >> value) r.rssKiB = value;
    }
    return r;
  }
  long peakThreads() const { return peakThreads_; }
  long peakRssKiB() const { return peakRss_; }

 private:
  void sample() {
    const Reading r = Now();
    peakThreads_ = std::max(peakThreads_.load(), r.threads);
    peakRss_ = std::max(peakRss_.load(), r.rssKiB);
  }
  pid_t pid_;
  std::atomic<long> peakThreads_{0}, peakRss_{0};
  std::jthread thread_;
};

// CPU seconds from /proc/PID/stat: the process's own, and its waited-for children's.
struct CpuSeconds {
  double own = 0, children = 0;
};

CpuSeconds cpuOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  if (fields.size() < 15) return {};
  // Fields 14-17 of the file (utime, stime, cutime, cstime) are 11-14 after the name.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(std::stod(fields[11]) + std::stod(fields[12])) / tick,
          (std::stod(fields[13]) + std::stod(fields[14])) / tick};
}

// What systemd's namespaces have used so far: PID 1 itself, the processes it has reaped (the
// units' own), and the other live processes of its PID namespace (its bus).
struct NamespaceCpu {
  double init = 0, units = 0, others = 0;
  double total() const { return init + units + others; }
  NamespaceCpu operator-(const NamespaceCpu& o) const { return {init - o.init, units - o.units, others - o.others}; }
};

NamespaceCpu namespaceCpu(pid_t init) {
  if (init == 0) return {};
  std::error_code error;
  const auto ns = std::filesystem::read_symlink("/proc/" + std::to_string(init) + "/ns/pid", error);
  if (error) return {};
  const CpuSeconds pid1 = cpuOf(init);
  NamespaceCpu total{pid1.own, pid1.children, 0};
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == init) continue;
    std::error_code gone;
    if (std::filesystem::read_symlink(entry.path() / "ns/pid", gone) != ns || gone) continue;
    total.others += cpuOf(std::stoi(name)).own;
  }
  return total;
}

// "systemd's namespaces T ms (PID 1 a, units b, its bus and the rest c)" per item.
void printNamespaceCpu(const NamespaceCpu& used, double items) {
  std::printf(", systemd's namespaces %.1f ms (PID 1 %.1f, units %.1f, its bus and the rest %.1f)",
              1000 * used.total() / items, 1000 * used.init / items, 1000 * used.units / items,
              1000 * used.others / items);
}

double childrenCpu() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// The platform's pace and its CPU per unit (systemd-run's and systemd's), printed.
struct PlatformRun {
  double rate = 0;
  double cpuPerUnit = 0;  // seconds
};

std::optional<PlatformRun> measurePlatform(const RealSystemd* real, const std::string& address, int units, pid_t init,
                                           const char* when) {
  const double toolsBefore = childrenCpu();
  const NamespaceCpu systemdBefore = namespaceCpu(init);
  const std::optional<double> rate = platformRate(real, address, units);
  if (!rate) {
    std::printf("platform, %s: systemd-run failed against this manager\n", when);
    std::fflush(stdout);
    return std::nullopt;
  }
  const double tools = childrenCpu() - toolsBefore;
  const NamespaceCpu systemd = namespaceCpu(init) - systemdBefore;
  std::printf("platform, %s: systemd-run --wait --collect, 4 workers: %.1f units/s (%d units)\n", when, *rate, units);
  std::printf("  CPU per unit: systemd-run (and the nsenter around it) %.1f ms", 1000 * tools / units);
  if (init) printNamespaceCpu(systemd, units);
  std::printf("\n");
  std::fflush(stdout);
  return PlatformRun{*rate, (tools + systemd.total()) / units};
}

std::string createBody(int n) {
  return nlohmann::json{
      {"cmd", {"/bin/true"}}, {"description", "burst " + std::to_string(n)}, {"requestorId", "burst-bench"}}
      .dump();
}

struct Created {
  std::int64_t id = 0;
  Clock::time_point answered;
};

// POST /tasks on a kept-alive connection; nothing unless it was answered 201.
std::optional<Created> create(HttpClient& client, int n) {
  const std::string body = createBody(n);
  client.Send("POST /tasks HTTP/1.1\r\nHost: kestrane\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  auto answer = client.Read(false, std::chrono::seconds(60));
  if (!answer || answer->status != 201) return std::nullopt;
  const auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("id")) return std::nullopt;
  return Created{parsed["id"].get<std::int64_t>(), Clock::now()};
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  std::unique_ptr<RealSystemd> real = RealSystemd::Boot();
  std::unique_ptr<PrivateBus> standIn;
  std::string address;
  if (real->available()) {
    address = real->address();
  } else {
    std::fprintf(stderr, "real systemd unavailable: %s\n", real->problem().c_str());
    auto bus = PrivateBus::Start("252");
    if (!bus) return 1;
    standIn = std::move(*bus);
    address = standIn->address();
  }
  std::printf("systemd: %s; burst of %d tasks of /bin/true, total %d\n",
              real->available() ? "real 252 (own namespaces)" : "STAND-IN unithost 252 (real systemd unavailable)",
              options.tasks, options.total);
  std::fflush(stdout);

  const pid_t init = real->available() ? real->pid() : 0;
  const RealSystemd* inside = real->available() ? real.get() : nullptr;
  const std::optional<PlatformRun> platformBefore =
      measurePlatform(inside, address, options.platformUnits, init, "before the burst");

  TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  const std::string data = dir.str() + "/data", socket = dir.str() + "/api.sock";
  std::ofstream(dir.str() + "/kestrane.yml") << "tools: {dir: " << StandInToolsDir() << "}\n"
                                             << "concurrency: {limits: {total: " << options.total << "}}\n";
  LogReader log(dir.str() + "/log.fifo", options.log);
  auto service = ChildProcess::Start({KESTRANE_BINARY, "-data", data, "-socket", socket, "-config",
                                      dir.str() + "/kestrane.yml", "-log", dir.str() + "/log.fifo", "-v", "DEBUG"},
                                     {.extraEnv = {"DBUS_SYSTEM_BUS_ADDRESS=" + address}});
  if (!service) {
    std::fprintf(stderr, "cannot start kestrane: %s\n", service.error().message.c_str());
    return 1;
  }
  for (int i = 0; i < 600; ++i) {
    HttpClient probe(socket);
    if (probe.connected()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("kestrane PID %d\n", service->pid());
  std::fflush(stdout);
  Sampler sampler(service->pid());
  std::atomic<long> rssAt1000{0};
  if (options.tasks >= 1000) log.OnFinished(1000, [&] { rssAt1000 = sampler.Now().rssKiB; });

  // The burst: every create sent at once over 16 kept-alive connections.
  std::vector<Created> created(static_cast<std::size_t>(options.tasks));
  std::atomic<int> next{0}, refused{0};
  const NamespaceCpu systemdBefore = namespaceCpu(init);
  const auto begin = Clock::now();
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < 16; ++c) {
      clients.emplace_back([&] {
        auto client = std::make_unique<HttpClient>(socket);
        for (int i = next++; i < options.tasks; i = next++) {
          auto made = create(*client, i);
          if (!made) {
            ++refused;
            client = std::make_unique<HttpClient>(socket);
            continue;
          }
          created[static_cast<std::size_t>(i)] = *made;
        }
      });
    }
  }
  const double createSeconds = seconds(Clock::now() - begin);
  const bool drained = log.WaitFinished(static_cast<std::size_t>(options.tasks - refused), std::chrono::minutes(60));
  const std::vector<Clock::time_point> finished = log.Finished();
  const double drainSeconds = finished.empty() ? 0 : seconds(finished.back() - begin);
  const double rate = drainSeconds > 0 ? options.tasks / drainSeconds : 0;
  const long rssAtEnd = sampler.Now().rssKiB;
  const CpuSeconds serviceCpu = cpuOf(service->pid());
  const NamespaceCpu systemdCpu = namespaceCpu(init) - systemdBefore;
  std::vector<double> latencies;
  for (const Created& c : created) {
    if (auto at = log.StartedAt(c.id)) latencies.push_back(millis(*at - c.answered));
  }
  std::printf("kestrane: %s; %d tasks created in %.1f s (%d refused), drained in %.1f s: %.1f tasks/s",
              drained ? "every task finished" : "NOT EVERY TASK FINISHED", options.tasks, createSeconds, refused.load(),
              drainSeconds, rate);
  std::printf("\n  created-to-started p50 %.0f ms, p99 %.0f ms (%zu tasks)\n", percentile(latencies, 0.5),
              percentile(latencies, 0.99), latencies.size());
  std::printf("  peak threads %ld, peak RSS %.1f MiB; RSS after the 1,000th task %s, after the last %.1f MiB\n",
              sampler.peakThreads(), sampler.peakRssKiB() / 1024.0,
              rssAt1000 > 0 ? (std::to_string(rssAt1000 / 1024) + " MiB").c_str() : "-", rssAtEnd / 1024.0);
  std::printf("  \"Lost pending process update\" lines: %zu\n", log.LostUpdates());
  // The service's own CPU includes its start and the creates; its children are the tool runs.
  std::printf("  CPU per task: service %.1f ms, its tool runs %.1f ms", 1000 * serviceCpu.own / options.tasks,
              1000 * serviceCpu.children / options.tasks);
  if (init) printNamespaceCpu(systemdCpu, options.tasks);
  std::printf("\n");
  std::fflush(stdout);

  // The platform again, so that the ratio does not rest on one side of a machine whose pace drifts.
  const std::optional<PlatformRun> platformAfter =
      measurePlatform(inside, address, options.platformUnits, init, "after the burst");
  if (platformBefore && platformAfter && rate > 0) {
    const double platform = 2 / (1 / platformBefore->rate + 1 / platformAfter->rate);
    const double platformCpu = (platformBefore->cpuPerUnit + platformAfter->cpuPerUnit) / 2;
    const double kestraneCpu = (serviceCpu.own + serviceCpu.children + (init ? systemdCpu.total() : 0)) / options.tasks;
    std::printf("ratio to the platform %.2f (platform %.1f units/s over both runs)\n", rate / platform, platform);
    // With every processor busy, the pace is bounded by the CPU that one task costs in all.
    std::printf(
        "  CPU per task in all: kestrane %.1f ms, platform %.1f ms, their ratio %.2f; bounds on %u processors: "
        "%.1f and %.1f per second\n",
        1000 * kestraneCpu, 1000 * platformCpu, platformCpu / kestraneCpu, std::thread::hardware_concurrency(),
        std::thread::hardware_concurrency() / kestraneCpu, std::thread::hardware_concurrency() / platformCpu);
    std::fflush(stdout);
  }

  // One task at a time on the idle service, beside the same unitspawn calls timed alone.
  if (options.idle > 0) {
    std::vector<double> idle;
    HttpClient client(socket);
    for (int i = 0; i < options.idle; ++i) {
      const std::size_t before = log.Finished().size();
      auto made = create(client, options.tasks + i);
      if (!made || !log.WaitFinished(before + 1, std::chrono::minutes(2))) break;
      if (auto at = log.StartedAt(made->id)) idle.push_back(millis(*at - made->answered));
    }
    const std::vector<std::string> env{"DBUS_SYSTEM_BUS_ADDRESS=" + address};
    std::vector<double> calls;
    const auto unit = [](int i) { return "burst-bench-" + std::to_string(i) + ".service"; };
    for (int i = 0; i < options.idle; ++i) {
      const auto t0 = Clock::now();
      RunTool({UnitspawnPath(), "cleanup", unit(i)}, env);
      RunTool({UnitspawnPath(), "--remain-after-exit", "--quiet", "--unit", unit(i), "--description", "bench", "--uid",
               "lumoadm", "-p", "RuntimeMaxSec=20m0s", "-p", "TimeoutStopSec=15s", "/bin/true"},
              env);
      calls.push_back(millis(Clock::now() - t0));
    }
    for (int i = 0; i < options.idle; ++i) RunTool({UnitspawnPath(), "cleanup", unit(i)}, env);
    const double idleP50 = percentile(idle, 0.5), callsP50 = percentile(calls, 0.5);
    std::printf(
        "idle: created-to-started p50 %.1f ms (%zu tasks); unitspawn unload + run alone p50 %.1f ms; "
        "ratio %.2f\n",
        idleP50, idle.size(), callsP50, callsP50 > 0 ? idleP50 / callsP50 : 0);
  }

  service->Signal(SIGHUP);
  (void)service->Wait(std::chrono::minutes(1));
  return drained ? 0 : 1;
}
