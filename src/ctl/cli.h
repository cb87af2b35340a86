// The kestranectl program without its main: the table of subcommands, the global options,
// the usage texts, the exit statuses, and Run, which parses a command line and runs one
// subcommand against the service. Called by main and by the tests; one thread per call.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "common/time.h"
#include "ctl/api_client.h"
#include "ctl/command_line.h"
#include "ctl/output.h"

namespace kestrane::ctl {

// The exit statuses of kestranectl, as its manual page lists them.
enum ExitStatus : int {
  kExitOk = 0,
  kExitTaskFailed = 1,    // a task waited for ended in "failure"
  kExitWaitTimedOut = 2,  // wait --timeout passed before every task ended
  kExitApiError = 3,      // the service answered with an error (its message on standard error)
  kExitUnreachable = 4,   // no service at the socket, or the exchange with it broke off
  kExitUsage = 64,        // a wrong command line
};

// What a subcommand works with. The clock and the pause are seams for the tests.
struct Context {
  ApiClient& api;
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  bool json = false;
  TimeStyle timeStyle = TimeStyle::kRelative;
  Terminal terminal{};
  std::function<common::SysTime()> now;
  std::function<void(std::chrono::milliseconds)> pause;
};

struct Subcommand {
  std::string_view name;
  std::string_view synopsis;  // the arguments after the name
  std::string_view summary;
  std::span<const OptionDefinition> options;
  ParseRules rules;
  int (*run)(Context& context, const ParsedArguments& arguments);
};

// Every subcommand, in the order the usage text lists them.
std::span<const Subcommand> Subcommands();
std::span<const OptionDefinition> GlobalOptions();

// The program's environment as Run sees it.
struct Environment {
  std::string socketFromEnv;  // $KESTRANE_SOCKET, or empty
  Terminal terminal{};
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  std::function<common::SysTime()> now;
  std::function<void(std::chrono::milliseconds)> pause;
};

// The socket used when neither --socket nor $KESTRANE_SOCKET names one.
inline constexpr std::string_view kDefaultSocket = "/run/orvex-kestrane/api.sock";

// Runs the command line `arguments` (without the program name); returns the exit status.
int Run(std::span<const std::string> arguments, Environment& environment);

// Writes a failed call's one line to standard error and returns its exit status.
int ReportFailure(Context& context, const Failure& failure);

// Writes a usage error's line (and where to find help) to `err`; returns kExitUsage.
int UsageError(std::ostream& err, const std::string& message);

// The task statuses given with --status; the error names the one that is none.
[[nodiscard]] Result<std::vector<std::string>> StatusOptions(const ParsedArguments& arguments);

// Reads a task or process id; the error names `what`.
[[nodiscard]] Result<std::int64_t> ParseId(std::string_view text, std::string_view what);

}  // namespace kestrane::ctl
