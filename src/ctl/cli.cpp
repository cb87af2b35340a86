/*
 * Turns a command line into one call of a subcommand and an exit status. Run finds the command
 * name with subcommandIndex, removes it, and parses what remains against the global options plus
 * that command's own table from kSubcommands. It then answers --version and --help itself, or
 * builds a Context around a new ApiClient and calls the function in the table row. The same tables
 * drive both the parsing and the usage texts, so an option added to one appears in both. ParseId,
 * StatusOptions, UsageError and ReportFailure give shared checks, error wording and exit statuses.
 */
#include "ctl/cli.h"

#include <algorithm>
#include <charconv>
#include <ostream>

#include <fmt/format.h>

#include "common/text.h"
#include "ctl/commands.h"
#include "models/task.h"

#ifndef KESTRANE_VERSION
#error "KESTRANE_VERSION must be defined by the build"
#endif

namespace kestrane::ctl {

namespace {

// An empty value name makes an option a flag, so only --socket takes a value here. subcommandIndex
// relies on that by naming --socket itself: another global option with a value has to be added
// there too. The default path in the help text repeats kDefaultSocket and must change with it.
constexpr OptionDefinition kGlobalOptions[] = {
    {"socket", 0, "PATH", "the service's API socket (default $KESTRANE_SOCKET, else /run/orvex-kestrane/api.sock)"},
    {"json", 0, "", "print the API's JSON (one document) instead of text"},
    {"utc", 0, "", "print times as absolute UTC times"},
    {"absolute", 0, "", "print times as absolute local times"},
    {"help", 'h', "", "show this help (after a command: the command's help)"},
    {"version", 0, "", "print the version and exit"},
};

constexpr OptionDefinition kListOptions[] = {
    {"status", 's', "STATUS", "only tasks in this status (repeatable)"},
    {"tag", 't', "TAG", "only tasks carrying this concurrency tag"},
    {"requestor", 'r', "ID", "only tasks of this requestor id"},
    {"limit", 'n', "N", "only the newest N tasks"},
};
constexpr OptionDefinition kLogsOptions[] = {
    {"stderr", 0, "", "the standard error instead of the output"},
    {"stdin", 0, "", "the standard input the task was given"},
    {"follow", 'f', "", "keep printing new output until the process ends"},
    {"task", 0, "", "the argument is a task id: its latest process"},
};
// --stdin takes a file here but is a flag in kLogsOptions. The two never meet, because Run parses
// with the table of one command only.
constexpr OptionDefinition kSubmitOptions[] = {
    {"tag", 't', "TAG", "a concurrency tag (repeatable)"},
    {"timeout", 0, "DURATION", "time-out of each try: 90s, 5m, 1h30m (whole seconds)"},
    {"env", 'e', "NAME=VALUE", "an environment variable (repeatable)"},
    {"stdin", 0, "FILE", "standard input from FILE, or - for this program's standard input"},
    {"description", 'd', "TEXT", "the description (default: the command line)"},
    {"requestor", 'r', "ID", "the requestor (trace) id (default: kestranectl)"},
    {"wait", 'w', "", "wait for the task to end and exit with its result"},
};
constexpr OptionDefinition kStopOptions[] = {
    {"force", 0, "", "stop a task that has ended in success as well (it becomes \"failure\")"},
};
constexpr OptionDefinition kWaitOptions[] = {
    {"timeout", 0, "DURATION", "give up after DURATION (exit status 2)"},
};

constexpr OptionDefinition kWatchOptions[] = {
    {"status", 's', "STATUS", "only changes after which the task is in this status (repeatable)"},
    {"tag", 't', "TAG", "only changes of tasks carrying this concurrency tag"},
    {"from", 0, "CURSOR", "start after this cursor (one printed by --json) instead of now"},
};

// With this rule "submit -t db ls -l" gives the tag "db" and the positionals "ls" and "-l".
// Without it the parser would reject -l as an unknown option. It also means that global options
// such as --json must stand before CMD, or they become part of it.
constexpr ParseRules kCommandAfterOptions{.stopAtFirstPositional = true};

// A row with empty rules {} lets options and positionals mix freely, so "stop 7 --force" and "stop
// --force 7" parse alike. The synopsis is only text for the usage: Run does not count positionals,
// and passes them on to the row's function as they were given.
constexpr Subcommand kSubcommands[] = {
    {"list",
     "[--status S]... [--tag T] [--requestor R] [--limit N]",
     "list tasks, newest last",
     kListOptions,
     {},
     RunList},
    {"show", "ID", "show a task, its tries (processes) and its event timeline", {}, {}, RunShow},
    {"logs", "PROC [--stderr | --stdin] [-f] | --task ID ...", "print a process's output", kLogsOptions, {}, RunLogs},
    {"submit",
     "[--tag T]... [--timeout DURATION] [--env K=V]... [--stdin FILE|-] [--description TEXT] [--requestor ID] "
     "[--wait] [--] CMD [ARG...]",
     "submit a task and print its id", kSubmitOptions, kCommandAfterOptions, RunSubmit},
    {"wait", "ID... [--timeout DURATION]", "wait until tasks end", kWaitOptions, {}, RunWait},
    {"watch",
     "[--status S]... [--tag T] [--from CURSOR]",
     "print changes of tasks as they happen, one a line, until interrupted",
     kWatchOptions,
     {},
     RunWatch},
    {"stop", "ID [--force]", "stop a task (it ends in failure)", kStopOptions, {}, RunStop},
    {"retry", "ID", "try a failed task again", {}, {}, RunRetry},
    {"stop-process", "PROC", "stop one process of a task", {}, {}, RunStopProcess},
    {"pause", "", "stop claiming waiting tasks (running ones go on)", {}, {}, RunPause},
    {"resume", "", "claim waiting tasks again", {}, {}, RunResume},
    {"health", "", "show the service's health checks (exit status 3 when one fails)", {}, {}, RunHealth},
};

// These numbers repeat the values of ExitStatus by hand, so a change to that enum needs the same
// change here.
constexpr std::string_view kExitStatusText =
    "Exit status: 0 done; 1 a task waited for ended in failure; 2 the wait timed out;\n"
    "3 the service answered with an error; 4 the service could not be reached; 64 wrong usage.\n";

std::string mainUsage() {
  std::string out =
      "Usage: kestranectl [GLOBAL OPTIONS] COMMAND [ARGS...]\n\n"
      "The command-line client of the Kestrane task service.\n\nCommands:\n";
  // The longest name, "stop-process", has 12 characters, so a column of 13 leaves it one space
  // before the summary. A name of 13 or more would run into its summary.
  for (const Subcommand& sub : kSubcommands) out += fmt::format("  {:<13}{}\n", sub.name, sub.summary);
  out += "\nGlobal options:\n" + DescribeOptions(kGlobalOptions);
  out += "\n'kestranectl COMMAND --help' describes a command.\n";
  out += kExitStatusText;
  return out;
}

std::string commandUsage(const Subcommand& sub) {
  std::string out = fmt::format("Usage: kestranectl {} {}\n\n{}.\n", sub.name, sub.synopsis, sub.summary);
  if (!sub.options.empty()) out += "\nOptions:\n" + DescribeOptions(sub.options);
  out += "\nGlobal options:\n" + DescribeOptions(kGlobalOptions);
  out += kExitStatusText;
  return out;
}

// Only the full name matches, with no abbreviations. The pointer leads into the static table, so
// it stays valid after the call.
const Subcommand* findSubcommand(std::string_view name) {
  for (const Subcommand& sub : kSubcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

// The index of the first argument that is not a global option or its value, or the size.
std::size_t subcommandIndex(std::span<const std::string> arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (!argument.starts_with('-') || argument == "-" || argument == "--") return i;
    // Skips the path, which would otherwise be taken for the command: in "--json --socket /tmp/a
    // list" the result is 3, not 2. The form --socket=PATH is a single argument and needs no skip.
    // When --socket comes last, the loop just ends and ParseArguments reports the missing value.
    if (argument == "--socket") ++i;
  }
  return arguments.size();
}

}  // namespace

int UsageError(std::ostream& err, const std::string& message) {
  err << "kestranectl: " << message << "\nTry 'kestranectl --help'.\n";
  return kExitUsage;
}

std::span<const Subcommand> Subcommands() { return kSubcommands; }
std::span<const OptionDefinition> GlobalOptions() { return kGlobalOptions; }

Result<std::int64_t> ParseId(std::string_view text, std::string_view what) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars takes no leading space or plus sign and reports empty text or overflow through ec.
  // The check of end rejects trailing characters, as in "12x", and the last test rejects "0" and
  // "-5", which do parse.
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0) {
    return Fail("{} must be a positive whole number, not \"{}\"", what, text);
  }
  return id;
}

// Without --status the result is an empty list, not an error. Repeated statuses are kept as given,
// and the first unknown one ends the check.
Result<std::vector<std::string>> StatusOptions(const ParsedArguments& arguments) {
  std::vector<std::string> statuses = arguments.values("status");
  for (const std::string& status : statuses) {
    if (std::ranges::find(models::kTaskStatuses, status) == models::kTaskStatuses.end()) {
      return Fail("--status must be one of {}, not \"{}\"",
                  common::FormatList({models::kTaskStatuses.begin(), models::kTaskStatuses.end()}), status);
    }
  }
  return statuses;
}

// A failed connection and a broken exchange differ in wording but share kExitUnreachable; only an
// answer from the service gives kExitApiError. For kUnreachable the message has to name what could
// not be connected to, as it completes the sentence.
int ReportFailure(Context& context, const Failure& failure) {
  switch (failure.kind) {
    case FailureKind::kUnreachable:
      context.err << "kestranectl: cannot connect to " << failure.message << " (is the service running?)\n";
      return kExitUnreachable;
    case FailureKind::kApi:
      context.err << "kestranectl: " << failure.message << " (HTTP " << failure.status << ")\n";
      return kExitApiError;
    case FailureKind::kTransport:
      context.err << "kestranectl: " << failure.message << "\n";
      return kExitUnreachable;
  }
  return kExitUnreachable;
}

int Run(std::span<const std::string> arguments, Environment& environment) {
  const std::size_t at = subcommandIndex(arguments);
  const Subcommand* sub = nullptr;
  // The command name is left out of rest, so global options work on both sides of it: "--json list
  // -n 5" is parsed as "--json -n 5". Left in, the name would be the first positional and would
  // end the options of submit at once.
  std::vector<std::string> rest(arguments.begin(), arguments.begin() + static_cast<std::ptrdiff_t>(at));
  if (at < arguments.size()) {
    sub = findSubcommand(arguments[at]);
    if (sub == nullptr) {
      if (arguments[at] == "--") return UsageError(environment.err, "a command is missing after --");
      return UsageError(environment.err, fmt::format("unknown command \"{}\"", arguments[at]));
    }
    rest.insert(rest.end(), arguments.begin() + static_cast<std::ptrdiff_t>(at) + 1, arguments.end());
  }
  const std::span<const OptionDefinition> tables[] = {kGlobalOptions,
                                                      sub ? sub->options : std::span<const OptionDefinition>{}};
  auto parsed = ParseArguments(rest, tables, sub ? sub->rules : ParseRules{});
  // Parsing comes before --version and --help, so a wrong option beside either of them is still a
  // usage error.
  if (!parsed) return UsageError(environment.err, parsed.error().message);

  if (parsed->has("version")) {
    environment.out << "kestranectl " << KESTRANE_VERSION << "\n";
    return kExitOk;
  }
  if (parsed->has("help")) {
    environment.out << (sub ? commandUsage(*sub) : mainUsage());
    return kExitOk;
  }
  // Without a command the usage goes to standard error with kExitUsage, whereas a requested --help
  // goes to standard output with kExitOk.
  if (sub == nullptr) {
    environment.err << mainUsage();
    return kExitUsage;
  }
  // The parser knows nothing of options that conflict; without this test --utc would silently win
  // in the choice of timeStyle below.
  if (parsed->has("utc") && parsed->has("absolute")) {
    return UsageError(environment.err, "--utc and --absolute exclude each other");
  }

  // The environment counts only when --socket is absent. An empty path from either source falls
  // back to kDefaultSocket.
  std::string socket = parsed->value("socket").value_or(environment.socketFromEnv);
  if (socket.empty()) socket = kDefaultSocket;
  ApiClient api(socket);
  // The context refers to the local api and to the caller's streams, so a subcommand must not keep
  // it beyond its return.
  Context context{.api = api,
                  .out = environment.out,
                  .err = environment.err,
                  .in = environment.in,
                  .json = parsed->has("json"),
                  .timeStyle = parsed->has("utc")        ? TimeStyle::kUtc
                               : parsed->has("absolute") ? TimeStyle::kLocal
                                                         : TimeStyle::kRelative,
                  .terminal = environment.terminal,
                  .now = environment.now,
                  .pause = environment.pause};
  return sub->run(context, *parsed);
}

}  // namespace kestrane::ctl
