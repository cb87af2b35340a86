// unithost: a stand-in for systemd's manager on a private bus, for tests and the local
// stack. Usage: unithost [--version V] [--address ADDRESS] [--ready-fd FD]
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/text.h"
#include "logger/logger.h"
#include "systemd/handles.h"
#include "systemd/names.h"
#include "unithost/manager.h"

namespace kestrane::unithost {
namespace {

// Connects to a D-Bus bus and runs the event loop on which a Manager answers under systemd's bus
// name, until a stop signal arrives or the connection is lost. Control passes from main through
// parseOptions to run, which prepares signals, event loop, bus and Manager in that order. The name
// is claimed last, so a client that sees it finds the objects already registered. Stop signals and
// ended children come in as event-loop callbacks, not as asynchronous handlers. When the loop
// ends, the units' remaining processes are killed before run returns.
constexpr char kUsage[] =
    "Usage: unithost [--version V] [--address ADDRESS] [--ready-fd FD]\n"
    "  --version V        the Version property (default 252); its leading digits decide which\n"
    "                     transient unit properties are accepted\n"
    "  --address ADDRESS  the bus to serve (default: $DBUS_SYSTEM_BUS_ADDRESS, else the system bus)\n"
    "  --ready-fd FD      write \"ready\" and a line feed to FD and close it once the name is owned\n";

// Filled by parseOptions. An empty address leaves the choice of bus to run, and a negative readyFd
// means that readiness is not reported.
struct Options {
  std::string version = "252";
  std::string address;
  int readyFd = -1;
};

// Returns false after printing the usage text when the command line is wrong.
bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    std::string_view value;
    std::string_view name = arg;
    // Accepts "--name=value" as well as "--name value". The split is at the first '=', so
    // "--address=unix:path=/tmp/bus" keeps "unix:path=/tmp/bus" whole as the value.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (arg.starts_with("--") && arg != "--help" && i + 1 < argc) {
      // Also steps over the value. An option that comes last has none to take, so value stays
      // empty and the tests below refuse it.
      value = argv[++i];
    }
    if (name == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (name == "--version" && !value.empty()) {
      options.version = value;
    } else if (name == "--address" && !value.empty()) {
      options.address = value;
    } else if (name == "--ready-fd" && !value.empty()) {
      const auto fd = common::ParseInt64(value);
      if (!fd || fd->value < 0 || fd->clamped) return false;
      options.readyFd = static_cast<int>(fd->value);
    } else {
      return false;
    }
  }
  return true;
}

int onStopSignal(sd_event_source* source, const signalfd_siginfo* info, void*) {
  logger::Info("Received signal {}, shutting down", info->ssi_signo);
  return sd_event_exit(sd_event_source_get_event(source), 0);
}

// One pending SIGCHLD can stand for several ended children, so the signal's details are ignored
// and ReapChildren looks for them all.
int onChildSignal(sd_event_source*, const signalfd_siginfo*, void* userdata) {
  static_cast<Manager*>(userdata)->ReapChildren();
  return 0;
}

int run(const Options& options) {
  // Orphans of a unit's processes are handed to us, so that none outlives unithost.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) logger::Warn("Cannot become child subreaper: {}", std::strerror(errno));

  // sd-event receives signals through a signalfd and needs them blocked beforehand. Blocking them
  // before a unit can start also keeps an early SIGCHLD pending until the loop reads it.
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, sig);
  sigprocmask(SIG_BLOCK, &handled, nullptr);

  sd_event* rawEvent = nullptr;
  int r = sd_event_new(&rawEvent);
  if (r < 0) logger::Err.Fatal("Cannot create the event loop: {}", std::strerror(-r));
  // Event loop, bus and Manager are destroyed in reverse order, so the Manager lets go of its
  // timers and slots while the other two still exist.
  systemd::EventPtr event(rawEvent);

  sd_bus* rawBus = nullptr;
  if ((r = sd_bus_new(&rawBus)) < 0) logger::Err.Fatal("Cannot create a bus connection: {}", std::strerror(-r));
  systemd::BusPtr bus(rawBus);
  std::string address = options.address;
  if (address.empty()) {
    const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // A variable that is set but empty counts as unset.
    address = env && *env ? env : "unix:path=/run/dbus/system_bus_socket";
  }
  // Bus-client mode makes the connection introduce itself with a Hello call, so it has to be set
  // before sd_bus_start.
  if ((r = sd_bus_set_address(bus.get(), address.c_str())) < 0 || (r = sd_bus_set_bus_client(bus.get(), 1)) < 0 ||
      (r = sd_bus_start(bus.get())) < 0) {
    logger::Err.Fatal("Cannot connect to the bus at {}: {}", address, std::strerror(-r));
  }

  Manager manager(bus.get(), event.get(), options.version);
  if (auto registered = manager.Register(); !registered) logger::Err.Fatal("{}", registered.error());

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if ((r = sd_event_add_signal(event.get(), nullptr, sig, onStopSignal, nullptr)) < 0) {
      logger::Err.Fatal("Cannot watch signal {}: {}", sig, std::strerror(-r));
    }
  }
  if ((r = sd_event_add_signal(event.get(), nullptr, SIGCHLD, onChildSignal, &manager)) < 0) {
    logger::Err.Fatal("Cannot watch SIGCHLD: {}", std::strerror(-r));
  }
  // With exit-on-disconnect, a lost connection ends the loop with a non-zero code, which becomes
  // exit status 1 below.
  if ((r = sd_bus_attach_event(bus.get(), event.get(), SD_EVENT_PRIORITY_NORMAL)) < 0 ||
      (r = sd_bus_set_exit_on_disconnect(bus.get(), 1)) < 0) {
    logger::Err.Fatal("Cannot attach the bus to the event loop: {}", std::strerror(-r));
  }
  if ((r = sd_bus_request_name(bus.get(), systemd::kBusName, 0)) < 0) {
    logger::Err.Fatal("Cannot own the name {} on {}: {}", systemd::kBusName, address, std::strerror(-r));
  }
  logger::Info("Serving {} (version {}) on {}", systemd::kBusName, options.version, address);

  if (options.readyFd >= 0) {
    constexpr std::string_view kReady = "ready\n";
    if (::write(options.readyFd, kReady.data(), kReady.size()) < 0)
      logger::Warn("Cannot report readiness: {}", std::strerror(errno));
    ::close(options.readyFd);
  }

  r = sd_event_loop(event.get());
  if (r != 0) logger::Err("The bus connection was lost, shutting down");
  manager.KillEverything();
  return r == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kestrane::unithost

int main(int argc, char** argv) {
  using namespace kestrane;
  // Standard error always opens.
  (void)logger::Init("info", "stderr");
  unithost::Options options;
  if (!unithost::parseOptions(argc, argv, options)) {
    std::fputs(unithost::kUsage, stderr);
    return 2;
  }
  return unithost::run(options);
}
