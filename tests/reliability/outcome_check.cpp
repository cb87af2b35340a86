/*
 * Compares three views of one campaign: what the clients submitted, what the service reports, and
 * what the commands wrote down while they ran. CheckOutcome joins processes to tasks, matches
 * submissions to tasks and runs to processes, and gathers running times for the overlap and limit
 * checks at its end. A breach becomes a line in problems and the check goes on, unless the service
 * does not list its data at all. TaskStatuses and OpenProcesses serve the settling that has to
 * come first; IntegrityCheck and OrphanRuntimeEntries read the data directory directly.
 */
#include "reliability/outcome_check.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "reliability/unit_runs.h"

namespace kestrane::testing {

namespace {

// A file that cannot be opened gives nothing, an empty one an empty string; the checks on input
// and output rely on that difference.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// CheckOutcome fills this by position, so the order of the fields has to match the braces there.
struct StoredProcess {
  std::int64_t id = 0, taskId = 0;
  std::string status;
  std::optional<std::int64_t> pid, exitCode;
};

struct StoredTask {
  std::int64_t id = 0;
  std::string status, description;
  std::vector<std::string> tags;
  std::vector<StoredProcess> processes;
};

std::optional<std::int64_t> OptionalInt(const nlohmann::json& j, const char* name) {
  if (!j.contains(name) || j[name].is_null()) return std::nullopt;
  return j[name].get<std::int64_t>();
}

// The key of a task of the mix, from its description "reliability <key> <kind>".
std::string KeyOf(const std::string& description) {
  // In "reliability a12 x" the spaces are at 11 and 15, so three characters from position 12 give
  // a12. With fewer than two spaces the key is empty.
  const auto first = description.find(' ');
  const auto second = description.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return {};
  return description.substr(first + 1, second - first - 1);
}

// A run that ran to its end wrote all of its output. One that a SIGTERM ended (a stop, a
// time-out) may have been cut before it wrote some or any of it: systemd signals every process
// of the unit, `cat` as well. What it wrote is still the beginning of its output, in the file
// its launch made.
bool OutputAsExpected(const std::optional<std::string>& out, const std::string& expected, const UnitRun& run) {
  // For the expected text abc, a terminated run may have left ab or an empty file, but not abd and
  // not a missing file; other runs need abc in full.
  if (out == expected) return true;
  return run.terminated && out && expected.starts_with(*out);
}

// Processes have two ends that tasks lack, timeout and stopped. A status not listed here, an empty
// one included, counts as open.
bool IsFinalProcess(const std::string& status) {
  return status == "success" || status == "failure" || status == "timeout" || status == "stopped";
}

}  // namespace

std::optional<nlohmann::json> GetJson(const ServiceUnderTest& service, const std::string& target) {
  auto answer = service.Request("GET", target);
  if (!answer || answer->status != 200) return std::nullopt;
  auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

bool IsFinal(const std::string& taskStatus) { return taskStatus == "success" || taskStatus == "failure"; }

std::optional<std::vector<std::pair<std::int64_t, std::string>>> TaskStatuses(const ServiceUnderTest& service) {
  auto tasks = GetJson(service, "/tasks");
  if (!tasks) return std::nullopt;
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const auto& t : *tasks) out.emplace_back(t.at("id").get<std::int64_t>(), t.value("status", ""));
  return out;
}

std::optional<std::size_t> OpenProcesses(const ServiceUnderTest& service) {
  auto processes = GetJson(service, "/proc");
  if (!processes) return std::nullopt;
  return static_cast<std::size_t>(std::count_if(processes->begin(), processes->end(), [](const nlohmann::json& p) {
    return !IsFinalProcess(p.value("status", ""));
  }));
}

Outcome CheckOutcome(const ServiceUnderTest& service, const std::vector<Submission>& submissions,
                     const CheckOptions& options) {
  Outcome outcome;
  auto& problems = outcome.problems;
  Figures& figures = outcome.figures;
  auto tasksJson = GetJson(service, "/tasks");
  auto processesJson = GetJson(service, "/proc");
  if (!tasksJson || !processesJson) {
    problems.push_back("the service does not list its tasks and processes");
    return outcome;
  }
  std::map<std::int64_t, StoredTask> tasks;
  for (const auto& t : *tasksJson) {
    StoredTask task;
    task.id = t.at("id").get<std::int64_t>();
    task.status = t.value("status", "");
    task.description = t.value("description", "");
    if (t.contains("concurrencyRules") && t["concurrencyRules"].is_array()) {
      task.tags = t["concurrencyRules"].get<std::vector<std::string>>();
    }
    tasks[task.id] = std::move(task);
  }
  for (const auto& p : *processesJson) {
    StoredProcess process{p.at("id").get<std::int64_t>(), p.at("taskId").get<std::int64_t>(), p.value("status", ""),
                          OptionalInt(p, "pid"), OptionalInt(p, "exitCode")};
    // The test also keeps the lookup below from creating an empty task for an unknown id.
    if (!tasks.contains(process.taskId)) {
      problems.push_back(fmt::format("process={} belongs to no stored task={}", process.id, process.taskId));
      continue;
    }
    tasks[process.taskId].processes.push_back(process);
  }

  // Submissions against the store.
  std::map<std::string, const Submission*> byKey;
  for (const Submission& s : submissions) {
    // Keys have to be unique, as a later submission with the same key would replace the earlier
    // one. The pointers refer into submissions, which must not change meanwhile.
    byKey[s.task.key] = &s;
    ++figures.submitted;
    if (!s.answered) continue;
    ++figures.answered;
    if (!s.id || !tasks.contains(*s.id)) {
      problems.push_back(
          fmt::format("task {} was answered 201 with id {} but is not in the store", s.task.key, s.id.value_or(0)));
    } else if (KeyOf(tasks[*s.id].description) != s.task.key) {
      problems.push_back(fmt::format("task={} holds '{}', not the task {} answered with its id", *s.id,
                                     tasks[*s.id].description, s.task.key));
    }
  }

  std::vector<RunInterval> intervals;
  const std::string runtime = service.dataDir() + "/runtime";
  for (auto& [id, task] : tasks) {
    outcome.storedTaskIds.push_back(id);
    ++figures.stored;
    const std::string key = KeyOf(task.description);
    // Looked up by key, not by id: a create whose answer was cut has no id in the ledger but may
    // well be stored.
    auto submitted = byKey.find(key);
    if (submitted == byKey.end()) {
      problems.push_back(fmt::format("task={} '{}' was never submitted", id, task.description));
      continue;
    }
    const Submission& s = *submitted->second;
    if (IsFinal(task.status)) {
      ++figures.final;
    } else {
      problems.push_back(fmt::format("task={} ({}) did not end: status '{}'", id, key, task.status));
    }
    // A missing file differs from an empty one here, so a task planned without input still needs
    // its file.
    const auto stdinFile = ReadFile(fmt::format("{}/{}/stdin.txt", runtime, id));
    // The input is durable before the row commits: every stored task has its input, whether or
    // not a kill cut its create's answer.
    if (stdinFile != s.task.stdin.value_or("")) {
      problems.push_back(fmt::format("task={} ({}) standard input file is {} ({})", id, key,
                                     stdinFile ? "'" + *stdinFile + "'" : "missing",
                                     s.answered ? "answered 201" : "its create had no answer"));
    }

    std::vector<std::string> evidenceProblems;
    const std::vector<UnitRun> runs =
        ParseRuns(ReadFile(EvidencePath(options.evidenceDir, key)).value_or(""), evidenceProblems);
    for (const std::string& p : evidenceProblems) problems.push_back(fmt::format("task={} ({}): {}", id, key, p));
    figures.runs += runs.size();
    figures.processes += task.processes.size();

    std::set<std::int64_t> matchedProcesses;
    for (const UnitRun& run : runs) {
      auto process = std::find_if(task.processes.begin(), task.processes.end(),
                                  [&](const StoredProcess& p) { return p.pid == run.pid; });
      // This case has to come before the next one, which would count the run as a duplicate. With
      // a death at 400, an unmatched run from 100 without an end line is taken as 100 to 400,
      // while one from 500 is a duplicate.
      if (process == task.processes.end() && options.unitsDiedNs && !run.endNs && run.startNs < *options.unitsDiedNs) {
        // Started just before systemd died, which took the unit along before the service could
        // record its PID; the process was released and the task tried again.
        ++figures.runsDiedUnrecorded;
        intervals.push_back(RunInterval{id, task.tags, run.startNs, *options.unitsDiedNs});
        continue;
      }
      if (process == task.processes.end()) {
        ++figures.duplicates;
        problems.push_back(
            fmt::format("task={} ({}): a unit with PID {} ran that no process recorded", id, key, run.pid));
        continue;
      }
      // The insert reports false when an earlier run already matched this process. The run is
      // still checked further and its interval kept.
      if (!matchedProcesses.insert(process->id).second) {
        ++figures.duplicates;
        problems.push_back(fmt::format("task={} process={} ({}) ran twice", id, process->id, key));
      }
      // The end comes from the run's own end line, else from the death of systemd. With neither,
      // the run is reported and its interval shrinks to its start, as its real length is unknown.
      std::int64_t endNs = 0;
      if (run.endNs) {
        endNs = *run.endNs;
      } else if (options.unitsDiedNs && run.startNs < *options.unitsDiedNs) {
        endNs = *options.unitsDiedNs;
      } else {
        problems.push_back(fmt::format("task={} process={} ({}): the run never ended", id, process->id, key));
        endNs = run.startNs;
      }
      for (std::int64_t killNs : options.killsNs) {
        // A run from 100 to 400 with kills at 200 and 300 counts once; a kill exactly at its start
        // or end does not count.
        if (run.startNs < killNs && killNs < endNs) {
          ++figures.runsAcrossKills;
          break;
        }
      }
      // A unit counts for the limits of its tags for as long as it really ran, also after a
      // stop request has ended its task.
      intervals.push_back(RunInterval{id, task.tags, run.startNs, endNs});

      const std::string where = fmt::format("task={} process={} ({} {})", id, process->id, key, KindName(s.task.kind));
      const bool died = !run.endNs && options.unitsDiedNs;
      // Without an end line, or with a stop recorded without an exit code when systemd died, exit
      // code and output are not compared; only a final status is asked for.
      if (died || (options.unitsDiedNs && process->status == "stopped" && !process->exitCode)) {
        if (!IsFinalProcess(process->status)) problems.push_back(where + " did not end: '" + process->status + "'");
        continue;
      }
      if (run.exitCode) {
        const int code = *run.exitCode;
        // A stop can arrive just as the command finishes by itself, so a process recorded as
        // stopped is accepted whatever the command's exit code was.
        const bool stoppedAsItEnded = s.task.kind == TaskKind::kStopped && process->status == "stopped";
        if (!stoppedAsItEnded) {
          const std::string expected = code == 0 ? "success" : "failure";
          if (process->status != expected || process->exitCode != code) {
            problems.push_back(fmt::format("{} exited {} but is recorded as '{}' with exit code {}", where, code,
                                           process->status,
                                           process->exitCode ? std::to_string(*process->exitCode) : "none"));
          }
        }
      } else if (run.terminated) {
        // SIGTERM is signal 15, recorded as -15; a missing exit code is accepted as well.
        if ((process->status != "timeout" && process->status != "stopped") ||
            (process->exitCode && *process->exitCode != -15)) {
          problems.push_back(fmt::format("{} was terminated but is recorded as '{}' with exit code {}", where,
                                         process->status,
                                         process->exitCode ? std::to_string(*process->exitCode) : "none"));
        }
      }
      const auto out = ReadFile(fmt::format("{}/{}/{}/stdout.txt", runtime, id, process->id));
      if (!OutputAsExpected(out, ExpectedStdout(s.task), run)) {
        problems.push_back(fmt::format("{} output is {}", where, out ? "'" + *out + "'" : "missing"));
      }
    }
    for (const StoredProcess& process : task.processes) {
      if (!IsFinalProcess(process.status)) {
        problems.push_back(fmt::format("task={} process={} ({}) is left '{}' with its task '{}' after the load ended",
                                       id, process.id, key, process.status, task.status));
      }
      // Counted for the report and not a problem in itself: a process can fail before it has a
      // PID.
      if (process.status == "failure" && !process.pid) ++figures.startFailures;
      // Finds the reverse of an unrecorded run: a PID with no run in the evidence. Stopped
      // processes are left out, as a stop can come before the command writes its first line.
      if (process.pid && !matchedProcesses.contains(process.id) && process.status != "stopped") {
        problems.push_back(fmt::format("task={} process={} ({}) is '{}' with PID {} but its command never ran", id,
                                       process.id, key, process.status, *process.pid));
      }
    }
  }
  for (std::string& line : OverlapsWithinTasks(intervals)) {
    ++figures.duplicates;
    problems.push_back(std::move(line));
  }
  // Tag limits hold between tasks, so this check needs the intervals gathered by the whole loop
  // above.
  for (std::string& line : LimitViolations(intervals, EffectiveRules(intervals))) problems.push_back(std::move(line));
  return outcome;
}

std::string IntegrityCheck(const std::string& dataDir) {
  sqlite3* db = nullptr;
  const std::string path = dataDir + "/db/db.sqlite3";
  // Read-only, so a missing database is an error instead of being created. SQLite can hand out a
  // handle even when opening fails, hence the close on that path; closing a null handle does
  // nothing.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string error = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return "cannot open " + path + ": " + error;
  }
  std::string result;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (!result.empty()) result += "\n";
      result += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
  } else {
    result = sqlite3_errmsg(db);
  }
  // The statement goes first, because sqlite3_close refuses a connection that still has an
  // unfinalized one. The error text was copied before, as it belongs to the connection.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return result;
}

std::vector<std::string> OrphanRuntimeEntries(const std::string& dataDir, const std::vector<std::int64_t>& taskIds) {
  // Names are compared as text: for id 7 only an entry called 7 belongs, and 7.tmp is an orphan.
  const std::set<std::string> names = [&] {
    std::set<std::string> n;
    for (std::int64_t id : taskIds) n.insert(std::to_string(id));
    return n;
  }();
  std::vector<std::string> orphans;
  std::error_code ec;
  // With the error code, a runtime directory that is missing or cannot be opened gives an empty
  // walk and so no orphans, instead of an exception. Subdirectories are not entered.
  for (const auto& entry : std::filesystem::directory_iterator(dataDir + "/runtime", ec)) {
    const std::string name = entry.path().filename().string();
    if (!names.contains(name)) orphans.push_back(name);
  }
  return orphans;
}

}  // namespace kestrane::testing
