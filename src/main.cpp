// Kestrane's entry point: parses the command line, brings the subsystems up in a fixed order,
// then parks the main thread until SIGHUP and takes the service down in a fixed order.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "args.h"
#include "config/config.h"
#include "files/files.h"
#include "handlers/handlers.h"
#include "logger/logger.h"
#include "restapi/kestrane_api.h"
#include "scheduler/scheduler.h"
#include "storage/storage.h"

namespace {

// The assembled API: the request dispatch refers to it, so it lives until the process ends and
// is never destroyed (the detached API thread may still use it while the process exits).
kestrane::restapi::KestraneAPI* restAPI = nullptr;

// The handlers with the scheduler's task-loop wake-up and unit stop; the dispatch over them.
kestrane::Result<kestrane::api::Handler> bindHandlers() {
  using namespace kestrane;
  handlers::Scheduler scheduler{[] { scheduler::TriggerLoop(); },
                                [](const models::Process& process) {
                                  scheduler::StopOutcome outcome = scheduler::StopProcess(process);
                                  return handlers::StopOutcome{outcome.stopped, std::move(outcome.error)};
                                }};
  auto api = handlers::BindHandlers(handlers::Dependencies{.scheduler = std::move(scheduler)});
  if (!api) return std::unexpected(std::move(api.error()));
  restAPI = api->release();
  return restAPI->Serve();
}

void writeStderr(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Blocks SIGHUP in the calling thread; threads started later inherit the mask, so the signal
// stays pending until the main thread takes it with sigwait, even if it arrives during start-up.
sigset_t blockHangup() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrane;
  const sigset_t hangup = blockHangup();

  const std::string program = argc > 0 ? argv[0] : "kestrane";
  const args::ParseResult parsed = args::Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (parsed.outcome) {
    case args::ParseResult::Outcome::Help:
      writeStderr(args::Usage(program));
      return 0;
    case args::ParseResult::Outcome::Error:
      writeStderr(parsed.error + "\n" + args::Usage(program));
      return 2;
    case args::ParseResult::Outcome::Run:
      break;
  }
  const args::Options& options = parsed.options;

  logger::Init(options.logLevel, options.logPath);
  config::Init(options.configPath);
  if (!config::conf.Log.Level.empty() && !options.isLogLevelSet()) logger::SetLevel(config::conf.Log.Level);

  files::Init(options.dataDir);
  storage::Init(options.dataDir);
  if (auto started = scheduler::Start(); !started) logger::Err.Fatal("{}", started.error());
  // The API serves on a thread of its own until Shutdown; the thread is not joined, because a
  // hang-up that comes before the server exists leaves it nothing to stop (the exit ends it).
  std::thread([&options] { api::Start(options.debugMode, options.socketPath, bindHandlers); }).detach();

  int signal = 0;
  while (sigwait(&hangup, &signal) != 0) {
  }
  logger::Info("Shutdown started by {}", "hangup");

  api::Shutdown();
  scheduler::Shutdown();
  (void)storage::Close();
  return 0;
}
