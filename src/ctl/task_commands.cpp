// list, show, submit, stop, retry and stop-process.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/duration.h"
#include "common/text.h"
#include "common/utf8.h"
#include "ctl/commands.h"

namespace kestrane::ctl {

namespace {

// The one id a command takes as its only argument.
Result<std::int64_t> singleId(const ParsedArguments& arguments, std::string_view what) {
  // Neither a missing nor a second argument is passed over; the callers report this failure as a
  // usage error before they send any request.
  if (arguments.positionals.size() != 1) return Fail("expected one {}", what);
  return ParseId(arguments.positionals.front(), what);
}

std::string joinWords(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

// The command line as a shell would take it back: words quoted where they need it.
std::string shellWords(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  for (const std::string& word : words) {
    // An empty word is not plain: it has to appear as '' or it would vanish from the line. The
    // list names the harmless characters, so one it lacks, such as a blank, $ or *, leads to
    // quoting.
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789-_./=:,+@%") == std::string::npos;
    if (plain) {
      quoted.push_back(word);
      continue;
    }
    std::string q = "'";
    // Nothing can be escaped inside single quotes, so a quote in the word closes them, adds \' and
    // opens them again: it's becomes 'it'\''s'.
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted.push_back(q + "'");
  }
  return joinWords(quoted, " ");
}

std::string timeOrDash(Context& context, const std::optional<common::Instant>& instant) {
  return instant ? FormatTime(*instant, context.timeStyle, context.now()) : "-";
}

// The shared body of the commands that send one id and get no content back. The member pointer
// selects the request, while what names the id in the error message and starts the result line, as
// in "task 42: retry requested". With JSON output a success prints nothing and only the exit code
// tells.
int simplePost(Context& context, const ParsedArguments& arguments, std::string_view what,
               Call<void> (ApiClient::*call)(std::int64_t), std::string_view done) {
  auto id = singleId(arguments, std::string(what) + " id");
  if (!id) return UsageError(context.err, id.error().message);
  if (auto posted = (context.api.*call)(*id); !posted) return ReportFailure(context, posted.error());
  if (!context.json) context.out << fmt::format("{} {}: {}\n", what, *id, done);
  return kExitOk;
}

// The time-out the task's tries run with. A service that does not say which applies runs a
// task without one of its own with its configured default.
std::string timeoutText(const models::Task& task, const std::optional<AppliedTimeout>& applied) {
  // What the service says it applies goes before the task's own field.
  if (applied) return FormatSpan(applied->span) + (applied->isDefault ? " (the service's default)" : "");
  // A time-out of zero is shown like a missing one, as the service's default.
  if (task.Timeout && *task.Timeout > 0) return FormatSpan(std::chrono::seconds(*task.Timeout));
  return "the service's default";
}

// The service takes text as UTF-8 only: its JSON writer would replace every other byte, and
// the task would run with a command, environment or tags that nobody gave.
bool isUtf8(std::string_view text) {
  // The size of a decoded rune is used only after its validity is checked. Empty text passes.
  for (std::size_t pos = 0; pos < text.size();) {
    const common::DecodedRune decoded = common::DecodeRune(text, pos);
    if (!decoded.valid) return false;
    pos += decoded.size;
  }
  return true;
}

// The first text of the task that is not valid UTF-8, named as the command line gave it; the
// value of an environment variable is never shown, as it may be a secret.
std::optional<std::string> firstTextNotUtf8(const ParsedArguments& arguments) {
  // Words are counted from 1 in the message, so the program's name is word 1.
  for (std::size_t i = 0; i < arguments.positionals.size(); ++i) {
    const std::string& word = arguments.positionals[i];
    if (!isUtf8(word)) return fmt::format("word {} of the command, {},", i + 1, common::Quote(word));
  }
  for (const char* option : {"description", "requestor", "tag"}) {
    for (const std::string& value : arguments.values(option)) {
      if (!isUtf8(value)) return fmt::format("--{} {}", option, common::Quote(value));
    }
  }
  // Kept apart from the options above because those echo the whole value, which must not happen
  // here.
  for (const std::string& assignment : arguments.values("env")) {
    const std::size_t eq = assignment.find('=');
    // Without a "=" eq is npos and the whole assignment is taken as the name; RunSubmit refuses
    // that form later. The name is checked first, so the message about the value can print it as
    // it is.
    const std::string_view name = std::string_view(assignment).substr(0, eq);
    if (!isUtf8(name)) return fmt::format("the name of --env {}", common::Quote(name));
    if (eq != std::string::npos && !isUtf8(std::string_view(assignment).substr(eq + 1))) {
      return fmt::format("the value of --env {}", name);
    }
  }
  return std::nullopt;
}

// The tries of a task, one row each.
void printProcesses(Context& context, const std::vector<models::Process>& processes) {
  std::vector<std::vector<Cell>> rows;
  for (const models::Process& p : processes) {
    std::string took = "-";
    // Needs both ends, so a try that is still running shows "-".
    if (p.Started && p.Completed) took = FormatSpan(p.Completed->utc - p.Started->utc);
    rows.push_back({{std::to_string(p.ID)},
                    {p.Status, StatusColor(p.Status)},
                    {p.ExitCode ? std::to_string(*p.ExitCode) : "-"},
                    {p.Pid ? std::to_string(*p.Pid) : "-"},
                    {timeOrDash(context, p.Started)},
                    {took}});
  }
  // The leading line break sets the table off from the fields RunShow has printed above it.
  context.out << "\n" << FormatTable({"PROCESS", "STATUS", "EXIT", "PID", "STARTED", "TOOK"}, rows, context.terminal);
}

}  // namespace

int RunList(Context& context, const ParsedArguments& arguments) {
  if (!arguments.positionals.empty()) return UsageError(context.err, "list takes no arguments");
  auto statuses = StatusOptions(arguments);
  if (!statuses) return UsageError(context.err, statuses.error().message);
  TaskQuery query{.statuses = std::move(*statuses),
                  .tag = arguments.value("tag"),
                  .requestor = arguments.value("requestor"),
                  .newest = std::nullopt};
  if (auto text = arguments.value("limit")) {
    // The limit goes by the same rules as an id; the second argument only makes the message speak
    // of --limit.
    auto parsed = ParseId(*text, "--limit");
    if (!parsed) return UsageError(context.err, parsed.error().message);
    query.newest = *parsed;
  }
  auto tasks = context.api.ListTasks(query);
  if (!tasks) return ReportFailure(context, tasks.error());
  const std::vector<models::Task>& list = tasks->value;
  // The service's JSON goes out as it came, so colour, time style and column cutting have no
  // effect on it.
  if (context.json) {
    context.out << tasks->json << "\n";
    return kExitOk;
  }
  std::vector<std::vector<Cell>> rows;
  for (const models::Task& task : list) {
    rows.push_back({{std::to_string(task.ID)},
                    {task.Status, StatusColor(task.Status)},
                    {timeOrDash(context, task.Created)},
                    {task.ConcurrencyRules ? joinWords(*task.ConcurrencyRules, ",") : ""},
                    {task.Description.value_or("")}});
  }
  // The heading follows what timeOrDash puts in the column: a relative time or a date.
  const char* created = context.timeStyle == TimeStyle::kRelative ? "AGE" : "CREATED";
  // DESCRIPTION stands last, the one column FormatTable cuts, so a long description is shortened
  // while ids and tags stay whole.
  context.out << FormatTable({"ID", "STATUS", created, "TAGS", "DESCRIPTION"}, rows, context.terminal);
  return kExitOk;
}

// Makes all three requests before it prints anything, so a failure in one of them leaves no
// half-written report or broken JSON on standard output.
int RunShow(Context& context, const ParsedArguments& arguments) {
  auto id = singleId(arguments, "task id");
  if (!id) return UsageError(context.err, id.error().message);
  auto task = context.api.GetTask(*id);
  if (!task) return ReportFailure(context, task.error());
  auto processes = context.api.ListTaskProcesses(*id);
  if (!processes) return ReportFailure(context, processes.error());
  // A service without the event timeline answers 404 for it: the rest is shown all the same.
  auto timeline = context.api.GetTaskEvents(*id);
  // Only an answer of 404 from the service itself is let through. From here on timeline may hold
  // an error, so each use below tests it first.
  if (!timeline && !(timeline.error().kind == FailureKind::kApi && timeline.error().status == 404)) {
    return ReportFailure(context, timeline.error());
  }
  if (context.json) {
    // The bodies are joined as text without being parsed, so members this client does not know are
    // kept. Doubled braces are fmt's way to write one. The "events" key is left out, not null,
    // when there is no timeline.
    context.out << fmt::format("{{\"task\":{},\"processes\":{}", task->json, processes->json);
    if (timeline) context.out << fmt::format(",\"events\":{}", timeline->json);
    context.out << "}\n";
    return kExitOk;
  }
  const models::Task& t = task->value;
  const bool color = context.terminal.color;
  context.out << fmt::format("Task {}  {}\n", t.ID, Paint(t.Status, StatusColor(t.Status), color));
  auto field = [&](std::string_view name, const std::string& value) {
    // The longest names, Description and Environment, take 12 places with their colon, so 13
    // leaves at least one blank before the value.
    context.out << fmt::format("  {:<13}{}\n", std::string(name) + ":", value);
  };
  field("Command", t.Cmd ? shellWords(*t.Cmd) : "-");
  field("Description", t.Description.value_or(""));
  field("Requestor", t.RequestorID.value_or(""));
  field("Tags", t.ConcurrencyRules && !t.ConcurrencyRules->empty() ? joinWords(*t.ConcurrencyRules, ", ") : "-");
  // Without a timeline timeoutText gets nothing to go by and falls back to the task's own field.
  field("Timeout", timeoutText(t, timeline ? timeline->value.timeout : std::nullopt));
  if (t.Env && !t.Env->empty()) {
    // Only the names: the values of a task's environment may be secrets.
    std::vector<std::string> names;
    for (const auto& [name, value] : *t.Env) names.push_back(name);
    field("Environment", joinWords(names, ", "));
  }
  field("Created", timeOrDash(context, t.Created));
  field("Updated", timeOrDash(context, t.Updated));
  if (timeline && !timeline->value.waiting.empty()) field("Waiting", timeline->value.waiting);
  if (processes->value.empty()) {
    context.out << "\nNo process yet.\n";
  } else {
    printProcesses(context, processes->value);
  }
  if (timeline && !timeline->value.events.empty()) {
    std::vector<std::vector<Cell>> rows;
    for (const TaskEvent& event : timeline->value.events)
      rows.push_back({{timeOrDash(context, event.time)}, {event.message}});
    context.out << "\n" << FormatTable({"TIME", "EVENT"}, rows, context.terminal);
  }
  return kExitOk;
}

// Checks and reads everything the command line gives before CreateTask is called, so a usage error
// leaves no task behind. On success the new id or JSON is printed, and with --wait the exit code
// is that of WaitForTasks.
int RunSubmit(Context& context, const ParsedArguments& arguments) {
  if (arguments.positionals.empty()) return UsageError(context.err, "submit needs a command to run");
  if (arguments.positionals.front().empty()) {
    return UsageError(context.err, "submit needs a command to run, not an empty word");
  }
  if (auto refused = firstTextNotUtf8(arguments)) {
    return UsageError(context.err,
                      fmt::format("{} is not valid UTF-8 (the service takes text as UTF-8 only)", *refused));
  }
  models::Task task;
  task.Cmd = arguments.positionals;
  // The default description is the quoted command, so the words a b and c read as 'a b' c and not
  // as three words.
  task.Description = arguments.value("description").value_or(shellWords(arguments.positionals));
  task.RequestorID = arguments.value("requestor").value_or("kestranectl");
  // Without --tag the field stays unset, which is not the same as an empty list.
  if (arguments.has("tag")) task.ConcurrencyRules = arguments.values("tag");
  if (auto text = arguments.value("timeout")) {
    auto duration = common::ParseDuration(*text);
    // The task holds whole seconds, so a remainder is refused instead of dropped: 1500 ms leaves
    // 500 ms and fails, 90 s leaves none and is stored as 90. Zero is accepted.
    if (!duration || duration->count() < 0 || *duration % std::chrono::seconds(1) != common::Duration::zero()) {
      return UsageError(context.err,
                        fmt::format("--timeout must be whole seconds such as 90s or 5m, not \"{}\"", *text));
    }
    task.Timeout = std::chrono::duration_cast<std::chrono::seconds>(*duration).count();
  }
  for (const std::string& assignment : arguments.values("env")) {
    // Splits at the first "=", so A=b=c sets A to "b=c" and A= sets it to an empty value. A
    // missing "=" or an empty name is refused.
    const std::size_t eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0) {
      return UsageError(context.err, fmt::format("--env takes NAME=VALUE, not \"{}\"", assignment));
    }
    // The map is made on the first assignment, so a task without --env carries none. When a name
    // is given twice, the later value replaces the earlier.
    if (!task.Env) task.Env.emplace();
    (*task.Env)[assignment.substr(0, eq)] = assignment.substr(eq + 1);
  }
  if (auto source = arguments.value("stdin")) {
    // "-" reads the client's own input up to its end, so nothing is submitted until that input
    // closes. A file with that name can be given as ./-.
    if (*source == "-") {
      task.Stdin = std::string(std::istreambuf_iterator<char>(context.in), {});
    } else {
      std::ifstream file(*source, std::ios::binary);
      if (!file) return UsageError(context.err, fmt::format("cannot read --stdin file {}", *source));
      task.Stdin = std::string(std::istreambuf_iterator<char>(file), {});
    }
  }
  auto created = context.api.CreateTask(task);
  if (!created) return ReportFailure(context, created.error());
  const bool wait = arguments.has("wait");
  // With both JSON and --wait nothing is printed here: WaitForTasks writes the finished task as an
  // array, and a second document before it would make the output invalid as one JSON text.
  if (!context.json) {
    context.out << created->value.ID << "\n";
  } else if (!wait) {
    context.out << created->json << "\n";
  }
  // The wait can be long; flushing lets a script that reads a pipe have the id at once.
  context.out.flush();
  if (!wait) return kExitOk;
  // No deadline is passed, so this returns only when the task has ended or a request fails.
  return WaitForTasks(context, {created->value.ID}, std::nullopt);
}

int RunStop(Context& context, const ParsedArguments& arguments) {
  auto id = singleId(arguments, "task id");
  if (!id) return UsageError(context.err, id.error().message);
  // The service marks any task it is asked to stop "failure", also one that has succeeded:
  // that needs to be meant.
  auto task = context.api.GetTask(*id);
  if (!task) return ReportFailure(context, task.error());
  const std::optional<models::TaskStatus> status = models::StatusOf(task->value);
  // A status that StatusOf cannot map compares unequal to kSuccess, so the stop is still sent. The
  // refusal returns before any stop is requested.
  if (status == models::TaskStatus::kSuccess && !arguments.has("force")) {
    context.err << fmt::format(
        "kestranectl: task {} has ended in success; nothing of it runs, and a stop would only mark it "
        "\"failure\". Add --force to do so.\n",
        *id);
    return kExitUsage;
  }
  if (auto posted = context.api.StopTask(*id); !posted) return ReportFailure(context, posted.error());
  if (context.json) return kExitOk;
  // A task that had already failed gets the request all the same; the note tells the user that it
  // was not this stop that ended it.
  context.out << fmt::format("task {}: stop requested{}\n", *id,
                             status == models::TaskStatus::kFailure ? " (it had already ended in failure)" : "");
  return kExitOk;
}

int RunRetry(Context& context, const ParsedArguments& arguments) {
  return simplePost(context, arguments, "task", &ApiClient::RetryTask, "retry requested");
}

int RunStopProcess(Context& context, const ParsedArguments& arguments) {
  // The id is that of a single try, as in the PROCESS column of show, not a task id.
  return simplePost(context, arguments, "process", &ApiClient::StopProcess, "stop requested");
}

namespace {

// Prints the JSON of an operations route as it came, or its one-line summary.
int printState(Context& context, const Call<ServiceState>& state, const std::string& summary) {
  // An answer that says the service is not healthy is still printed, but the exit code is then the
  // one for an API error, so a script can test the state without reading the text.
  if (!state) return ReportFailure(context, state.error());
  context.out << (context.json ? state->json : summary) << "\n";
  return state->healthy ? kExitOk : kExitApiError;
}

// The value of a string member of a JSON object text, or "" (what these summaries print).
std::string member(const std::string& json, const char* name) {
  // With exceptions turned off, text that is not JSON gives a discarded value, which is_object
  // rejects. contains has to come before the [] operator, because on a const object that operator
  // must not be used with a missing key.
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_object() || !parsed.contains(name) || !parsed[name].is_string()) return "";
  return parsed[name].get<std::string>();
}

// Shared by pause and resume, which differ only in the request the member pointer selects.
int queueCommand(Context& context, const ParsedArguments& arguments, Call<ServiceState> (ApiClient::*call)()) {
  if (!arguments.positionals.empty()) return UsageError(context.err, "this command takes no arguments");
  auto state = (context.api.*call)();
  // The body may be read only when the call succeeded; on failure the summary stays empty, and
  // printState reports the error without using it. A body with "claiming" set to "paused" prints
  // "claiming: paused".
  return printState(context, state, state ? "claiming: " + member(state->json, "claiming") : "");
}

}  // namespace

int RunPause(Context& context, const ParsedArguments& arguments) {
  return queueCommand(context, arguments, &ApiClient::PauseQueue);
}

int RunResume(Context& context, const ParsedArguments& arguments) {
  return queueCommand(context, arguments, &ApiClient::ResumeQueue);
}

int RunHealth(Context& context, const ParsedArguments& arguments) {
  if (!arguments.positionals.empty()) return UsageError(context.err, "health takes no arguments");
  auto state = context.api.Health();
  std::string summary;
  if (state) {
    summary = fmt::format("{} (claiming: {})", member(state->json, "status"), member(state->json, "claiming"));
    // Parsed again here because member returns strings only and "checks" is an object. The named
    // value also has to outlive the loop, as items() refers into it.
    const nlohmann::json parsed = nlohmann::json::parse(state->json, nullptr, false);
    if (parsed.is_object() && parsed.contains("checks") && parsed["checks"].is_object()) {
      for (const auto& [part, outcome] : parsed["checks"].items()) {
        // A string is printed bare; dump would put quotes around it. Any other kind of value is
        // shown as its JSON text.
        summary += fmt::format("\n  {}: {}", part, outcome.is_string() ? outcome.get<std::string>() : outcome.dump());
      }
    }
  }
  // Also reached when the request failed, with an empty summary: printState tests the call first.
  return printState(context, state, summary);
}

}  // namespace kestrane::ctl
