// The end-of-run checks of the reliability tests, made once the service has settled: reads the
// tasks and processes through the API, the runtime files and the evidence files of every run,
// and reports every breach of the service's promises as a line of text, with figures for the
// report. Test-only; one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reliability/ledger.h"
#include "reliability/service_under_test.h"

namespace kestrane::testing {

struct CheckOptions {
  std::string evidenceDir;
  // Kills of the service, to count the runs that spanned one.
  std::vector<std::int64_t> killsNs;
  // When systemd itself died: runs without an end line ended then, and their processes may
  // have been recorded as "stopped" without an exit code.
  std::optional<std::int64_t> unitsDiedNs;
};

struct Figures {
  std::size_t submitted = 0, answered = 0, stored = 0, final = 0;
  std::size_t processes = 0, runs = 0, runsAcrossKills = 0, startFailures = 0;
  std::size_t duplicates = 0;  // runs no process recorded, and overlapping runs of one task
  // Runs that systemd took with it when it died before the service recorded their PID.
  std::size_t runsDiedUnrecorded = 0;
};

struct Outcome {
  std::vector<std::string> problems;
  Figures figures;
  std::vector<std::int64_t> storedTaskIds;
};

// The JSON of a 200 answer to GET `target`; nothing for another answer or none.
std::optional<nlohmann::json> GetJson(const ServiceUnderTest& service, const std::string& target);
// The statuses of the tasks the service reports, by id; nothing when it does not answer.
std::optional<std::vector<std::pair<std::int64_t, std::string>>> TaskStatuses(const ServiceUnderTest& service);
bool IsFinal(const std::string& taskStatus);
// How many processes the service reports "new" or "started"; nothing when it does not answer.
std::optional<std::size_t> OpenProcesses(const ServiceUnderTest& service);

// Every check: tasks answered 201 are stored; every stored task and process is final (no
// process left "new" or "started", whatever its task's status); each run matches exactly one
// process of its task through the recorded PID, with its exit code, status and output; runs of
// one task never overlap; tag limits held over the units' whole running times (a stopped
// task's unit counts until it really ended); each task's standard input file is intact. The
// service must be running and settled.
Outcome CheckOutcome(const ServiceUnderTest& service, const std::vector<Submission>& submissions,
                     const CheckOptions& options);

// "ok", or the problems PRAGMA integrity_check reports for the database under `dataDir`.
std::string IntegrityCheck(const std::string& dataDir);

// Entries of the runtime root that belong to no task of `taskIds`.
std::vector<std::string> OrphanRuntimeEntries(const std::string& dataDir, const std::vector<std::int64_t>& taskIds);

}  // namespace kestrane::testing
