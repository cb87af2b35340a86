// Kestrane's entry point: parses the command line, brings the subsystems up in a fixed order,
// then parks the main thread until SIGHUP and takes the service down in a fixed order.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/api.h"
#include "args.h"
#include "config/config.h"
#include "files/files.h"
#include "handlers/change_waits.h"
#include "handlers/dispatch.h"
#include "handlers/handlers.h"
#include "handlers/operations_routes.h"
#include "handlers/task_waits.h"
#include "logger/logger.h"
#include "metrics/listener.h"
#include "metrics/service_metrics.h"
#include "restapi/bundled_docs.h"
#include "restapi/extension_api.h"
#include "restapi/route_table.h"
#include "scheduler/scheduler.h"
#include "storage/service_state.h"
#include "storage/storage.h"

namespace {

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

// Set once, by whichever comes first; waited for by main. The API's thread sets one when its
// server listens (or when it ends without serving) and one when it has ended.
class OnceSignal {
 public:
  void Set() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  void Wait() const { future_.wait(); }
  bool WaitFor(std::chrono::milliseconds bound) const { return future_.wait_for(bound) == std::future_status::ready; }

 private:
  std::once_flag once_;
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

// The long-lived parts main makes and the handlers use; never destroyed, since their threads
// run until the process exits.
struct Parts {
  kestrane::scheduler::Service& scheduler;
  kestrane::api::Service& api;
};

// What the operations routes use: the store, the scheduler's wake-up, the metrics the service
// counts, the configured concurrency rules and the default execution time-out.
kestrane::handlers::OperationsDependencies operationsDependencies(const kestrane::config::Config& conf,
                                                                  kestrane::storage::Storage& store,
                                                                  kestrane::metrics::ServiceMetrics& counted,
                                                                  Parts parts) {
  using namespace kestrane;
  scheduler::Service& scheduler = parts.scheduler;
  const api::Service& server = parts.api;
  return {
      .Store = &store,
      .CheckBus = conf.Disable.Execution ? std::function<Status()>() : [&scheduler] { return scheduler.CheckBus(); },
      .TriggerLoop = [&scheduler] { scheduler.TriggerLoop(); },
      .Metrics = &counted,
      .OpenConnections = [&server] { return server.OpenConnections(); },
      .Scheduler = [&scheduler] { return &scheduler.Metrics(); },
      .CompletionQueueDepth = [&scheduler] { return scheduler.CompletionQueueDepth(); },
      .Concurrency = &conf.Concurrency,
      .DefaultTimeout = conf.Timeouts.Process.Execution};
}

// Registers the handlers over the scheduler's operations and returns the request dispatch; the
// API server calls it once, on its own thread.
kestrane::Result<kestrane::api::DeferringHandler> bindHandlers(
    const kestrane::config::Config& conf, kestrane::storage::Storage& store,
    const kestrane::files::RuntimeFiles& runtimeFiles, kestrane::metrics::ServiceMetrics& counted,
    kestrane::handlers::TaskWaits& waits, kestrane::handlers::ChangeWaits& changeWaits, Parts parts) {
  using namespace kestrane;
  handlers::Dependencies deps;
  deps.store = &store;
  deps.runtimeFiles = &runtimeFiles;
  deps.scheduler.TriggerLoop = [&scheduler = parts.scheduler] { scheduler.TriggerLoop(); };
  deps.scheduler.StopProcess = [&scheduler = parts.scheduler](const models::Process& process) {
    scheduler::StopOutcome outcome = scheduler.StopProcess(process);
    return handlers::StopOutcome{outcome.stopped, std::move(outcome.error)};
  };
  auto bound = handlers::BindHandlers(std::move(deps));
  if (!bound) return std::unexpected(bound.error());
  auto extensions = handlers::BindOperations(operationsDependencies(conf, store, counted, parts));
  if (!extensions) return std::unexpected(extensions.error());
  std::shared_ptr<restapi::KestraneAPI> operations(std::move(*bound));
  // The task and process API's operations count their own requests, as the operations
  // document's handlers do.
  (void)operations->Serve(handlers::CountRequests(counted, operations->APIDocument().routes));
  const bool bundledDocs = conf.Docs.Bundled && restapi::HasDocsViewer();
  auto dispatch = handlers::Dispatch::Build({.operations = operations,
                                             .extensions = std::move(*extensions),
                                             .store = &store,
                                             .runtimeFiles = &runtimeFiles,
                                             .taskWaits = &waits,
                                             .changeWaits = &changeWaits,
                                             .metrics = &counted,
                                             .bundledDocs = bundledDocs ? restapi::ServeBundledDocs : nullptr});
  if (!dispatch) return std::unexpected(dispatch.error());
  return api::DeferringHandler(
      [dispatch = std::shared_ptr<const handlers::Dispatch>(std::move(*dispatch))](
          const restapi::Request& request, restapi::Deferral& deferral) { return dispatch->Serve(request, deferral); });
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

  // Start-up failures end the process here, and only here: one line, exit status 1, no
  // shutdown step.
  if (auto opened = logger::Init(options.logLevel, options.logPath); !opened) {
    writeStderr(fmt::format("{} Cannot open '{}' log for writing: {}\n", logger::FormatLineTime(), options.logPath,
                            opened.error()));
    std::_Exit(1);
  }
  // Never destroyed: the scheduler's and the API's threads read it until the process exits.
  static const config::Config& conf = *new config::Config(config::Load(options.configPath));
  if (!conf.Log.Level.empty() && !options.isLogLevelSet()) logger::SetLevel(conf.Log.Level);
  if (conf.Docs.Bundled && !restapi::HasDocsViewer()) {
    logger::Warn(
        "docs.bundled is set, but this build carries no documentation viewer; /docs keeps its default page (a build "
        "configured with -DKESTRANE_DOCS_VIEWER=ON carries it, fetched through npm; scripts/run builds it in)");
  }

  // Never destroyed, as the configuration.
  static const files::RuntimeFiles& runtimeFiles = *new files::RuntimeFiles(options.dataDir, files::Real());
  if (auto made = runtimeFiles.MakeRoot(); !made) {
    logger::Err.Fatal("Failed to create runtime directory: {}", made.error());
  }
  auto opened = storage::Init(options.dataDir);
  if (!opened) {
    if (opened.error().step == storage::InitFailure::Step::kOpen) {
      logger::Err.Fatal("Failed to open DB: {}", opened.error().error);
    }
    logger::Err.Fatal("Failed to update DB schema: {}", opened.error().error);
  }
  // Never destroyed: closed at shutdown, after which a late call gets an error, not a crash.
  static storage::Storage& store = *opened->release();
  if (auto paused = storage::ClaimingPaused(store); paused && *paused) logger::Info("{}", handlers::kPausedLine);
  // Never destroyed: their threads run until the process exits.
  static const Parts parts{*new scheduler::Service(conf, store, runtimeFiles), *new api::Service()};
  if (auto started = parts.scheduler.Start(); !started) logger::Err.Fatal("{}", started.error());

  // Never destroyed: the API's threads count into it until the process exits.
  static metrics::ServiceMetrics* const counted = new metrics::ServiceMetrics();
  std::unique_ptr<metrics::MetricsListener> metricsListener;
  if (!conf.Metrics.Listen.empty()) {
    auto listening = metrics::MetricsListener::Start(
        conf.Metrics.Listen, [deps = operationsDependencies(conf, store, *counted, parts)](const restapi::Request&) {
          return handlers::MetricsHandler(deps);
        });
    if (!listening) logger::Err.Fatal("Failed to listen for metrics on {}: {}", conf.Metrics.Listen, listening.error());
    metricsListener = std::move(*listening);
    logger::Info("Metrics: serving /metrics at {}", metricsListener->Address());
  }

  // Never destroyed either: a waiting request's answer may be the last to hold the API server.
  static handlers::TaskWaits* const waits = new handlers::TaskWaits(store);
  static handlers::ChangeWaits* const changeWaits = new handlers::ChangeWaits(store);
  // Serving ends after Shutdown or with a fatal exit. A hang-up can come before the thread has
  // published its server: Shutdown would then find nothing to stop, and the thread would go on
  // serving while the process exits under it. So main waits until the server listens (or the
  // thread ended without one) before the shutdown, and for the thread's end after it.
  auto apiListening = std::make_shared<OnceSignal>();
  auto apiEnded = std::make_shared<OnceSignal>();
  std::thread([debugMode = options.debugMode, socketPath = options.socketPath, apiListening, apiEnded] {
    kestrane::api::RunOptions serving;
    serving.disabled = conf.Disable.API;
    serving.server.answersAtOnce = kestrane::restapi::AnsweredAtOnce;
    serving.listening = [apiListening](const kestrane::api::Listener&) { apiListening->Set(); };
    parts.api.Start(
        debugMode, socketPath,
        [] { return bindHandlers(conf, store, runtimeFiles, *counted, *waits, *changeWaits, parts); }, serving);
    apiListening->Set();
    apiEnded->Set();
  }).detach();

  int signal = 0;
  while (sigwait(&hangup, &signal) != 0) {
  }
  logger::Info("Shutdown started by {}", "hangup");

  if (metricsListener) metricsListener->Stop();
  apiListening->Wait();
  parts.api.Shutdown();
  // Bounded: after a shutdown that ran out of time the thread may still be serving.
  (void)apiEnded->WaitFor(std::chrono::seconds(5));
  parts.scheduler.Shutdown();
  // The close's result does not change the exit status; a failure is still worth a line.
  if (auto closed = store.Close(); !closed) logger::Err("Failed to close DB: {}", closed.error());
  return 0;
}
