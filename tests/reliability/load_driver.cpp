/*
 * Turns random draws into requests against the service and keeps the ledger in step with the
 * answers. A task enters the ledger first and gets its id from the 201; later stops, retries and
 * reads pick from entries that have an id. Ledger indexes stay valid because entries are only
 * appended. Settle repeats the stop and retry steps itself and belongs after Stop, since running
 * load threads would keep adding tasks.
 */
#include "reliability/load_driver.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "reliability/outcome_check.h"

namespace kestrane::testing {

// Keeps references to the service and the ledger, so both must outlive the driver, whose
// destructor still waits for threads that use them.
LoadDriver::LoadDriver(const ServiceUnderTest& service, Ledger& ledger, std::string evidenceDir, std::string keyPrefix)
    : service_(service), ledger_(ledger), evidenceDir_(std::move(evidenceDir)), keyPrefix_(std::move(keyPrefix)) {}

LoadDriver::~LoadDriver() { Stop(); }

void LoadDriver::Submit(TaskKind kind) {
  // Seeds from the number of tasks created so far, so successive calls draw different tasks: 0
  // gives seed 17, 1 gives 7936.
  std::mt19937_64 rng(static_cast<std::uint64_t>(sequence_.load()) * 7919u + 17u);
  submit(rng, kind);
}

void LoadDriver::Start(int clients, std::uint64_t seed) {
  stopping_ = false;
  for (int i = 0; i < clients; ++i) {
    threads_.emplace_back([this, seed, i] { client(seed * 1000003u + static_cast<std::uint64_t>(i)); });
  }
}

void LoadDriver::Stop() {
  // The flag has to be set before the joins, or they would wait for loops that do not end. It
  // stays set until the next Start, so a Submit made in between sends no stop during the launch.
  stopping_ = true;
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void LoadDriver::client(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  while (!stopping_) {
    // About 55 draws in 100 create a task and 15 each stop, retry or read; a draw of 60 goes to
    // stopSome.
    const int action = std::uniform_int_distribution<int>(0, 99)(rng);
    if (action < 55) {
      submit(rng, std::nullopt);
    } else if (action < 70) {
      stopSome(rng);
    } else if (action < 85) {
      retrySome(rng);
    } else {
      readSome(rng);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 350)(rng)));
  }
}

void LoadDriver::submit(std::mt19937_64& rng, std::optional<TaskKind> kind) {
  PlannedTask task = RandomTask(rng, keyPrefix_, ++sequence_);
  if (kind) {
    task.kind = *kind;
    task.sleepSeconds = *kind == TaskKind::kLong ? 3 : *kind == TaskKind::kStopped ? 8 : 0;
    task.timeout.reset();
  }
  const std::string body = CreateBody(task, evidenceDir_);
  Submission submission;
  submission.task = std::move(task);
  // Recorded before the request: when a kill cuts the answer, the task may be stored all the same,
  // and the check then finds its submission by key.
  const std::size_t index = ledger_.Add(std::move(submission));
  auto answer = service_.Request("POST", "/tasks", body);
  if (!answer || answer->status != 201) return;
  auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("id")) return;
  const auto id = parsed["id"].get<std::int64_t>();
  const TaskKind planned = ledger_.Snapshot()[index].task.kind;
  ledger_.Update(index, [&](Submission& s) {
    s.answered = true;
    s.id = id;
  });
  // Half of the stop kind is stopped during its launch, which can hold this client for about three
  // seconds; the rest wait for stopSome.
  if (planned == TaskKind::kStopped && std::uniform_int_distribution<int>(0, 1)(rng) == 0) {
    stopDuringLaunch(index, id);
  }
}

std::optional<std::size_t> LoadDriver::pick(std::mt19937_64& rng, std::optional<TaskKind> kind) {
  const std::vector<Submission> all = ledger_.Snapshot();
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].id && (!kind || all[i].task.kind == *kind)) candidates.push_back(i);
  }
  if (candidates.empty()) return std::nullopt;
  // Mostly the recent ones: they are the ones still running.
  const std::size_t recent = std::min<std::size_t>(candidates.size(), 8);
  // With 20 candidates the draw of 0 to 7 gives positions 19 down to 12; with 3 it covers them
  // all.
  return candidates[candidates.size() - 1 - std::uniform_int_distribution<std::size_t>(0, recent - 1)(rng)];
}

namespace {

// No answer, another status code and unreadable JSON all give nothing, which equals no status, so
// callers send no stop or retry on it.
std::optional<std::string> StatusOf(const ServiceUnderTest& service, std::int64_t taskId) {
  auto answer = service.Request("GET", "/tasks/" + std::to_string(taskId));
  if (!answer || answer->status != 200) return std::nullopt;
  auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed.value("status", "");
}

}  // namespace

void LoadDriver::stopSome(std::mt19937_64& rng) {
  auto index = pick(rng, TaskKind::kStopped);
  if (!index) return;
  const Submission s = ledger_.Snapshot()[*index];
  if (StatusOf(service_, *s.id) != "processing") return;
  stop(*index, *s.id, std::uniform_int_distribution<int>(0, 1)(rng) == 0);
}

void LoadDriver::stop(std::size_t index, std::int64_t taskId, bool wholeTask) {
  std::string target = "/tasks/" + std::to_string(taskId) + "/stop";
  if (!wholeTask) {
    auto answer = service_.Request("GET", "/tasks/" + std::to_string(taskId) + "/proc");
    if (!answer || answer->status != 200) return;
    auto processes = nlohmann::json::parse(answer->body, nullptr, false);
    if (processes.is_discarded()) return;
    std::optional<std::int64_t> started;
    for (const auto& p : processes) {
      if (p.value("status", "") == "started") started = p.at("id").get<std::int64_t>();
    }
    if (!started) return;
    target = "/proc/" + std::to_string(*started) + "/stop";
  }
  // Noted before sending, so that a stop whose answer is lost still counts; Settle repeats stops
  // only for entries that have one.
  ledger_.Update(index, [](Submission& s) { s.stopsNs.push_back(NowNs()); });
  (void)service_.Request("POST", target);
}

void LoadDriver::stopDuringLaunch(std::size_t index, std::int64_t taskId) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    const std::optional<std::string> status = StatusOf(service_, taskId);
    // The claimed state can pass between two reads, so processing is accepted too. While the
    // service gives no answer, the loop polls on.
    if (status == "claimed" || status == "processing") {
      stop(index, taskId, true);
      return;
    }
    if (status && IsFinal(*status)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void LoadDriver::retrySome(std::mt19937_64& rng) {
  auto index = pick(rng, TaskKind::kRetried);
  if (!index) return;
  const Submission s = ledger_.Snapshot()[*index];
  if (s.retries >= kMaxRetries || StatusOf(service_, *s.id) != "failure") return;
  retry(*index, *s.id);
}

void LoadDriver::retry(std::size_t index, std::int64_t taskId) {
  auto answer = service_.Request("POST", "/tasks/" + std::to_string(taskId) + "/retry");
  // Only a confirmed retry counts towards kMaxRetries; after a lost answer another may be sent if
  // the task is still failed.
  if (answer && answer->status == 204) ledger_.Update(index, [](Submission& s) { ++s.retries; });
}

void LoadDriver::readSome(std::mt19937_64& rng) {
  auto index = pick(rng, std::nullopt);
  if (!index) return;
  const Submission s = ledger_.Snapshot()[*index];
  auto answer = service_.Request("GET", "/tasks/" + std::to_string(*s.id) + "/proc");
  if (!answer || answer->status != 200) return;
  auto processes = nlohmann::json::parse(answer->body, nullptr, false);
  if (processes.is_discarded() || processes.empty()) return;
  const auto processId = processes.back().at("id").get<std::int64_t>();
  (void)service_.Request("GET", "/proc/" + std::to_string(processId) + "/stdout");
}

// Works in rounds until one finds all tasks final, no retry due and no open process. The deadline
// is checked between rounds, so a slow round can overrun it. When OpenProcesses gets no answer,
// its result does not equal 0 and another round follows.
bool LoadDriver::Settle(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    auto statuses = TaskStatuses(service_);
    if (!statuses) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    std::map<std::int64_t, std::string> byId(statuses->begin(), statuses->end());
    bool settled = std::all_of(statuses->begin(), statuses->end(), [](const auto& s) { return IsFinal(s.second); });
    const std::vector<Submission> all = ledger_.Snapshot();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (!all[i].id || !byId.contains(*all[i].id)) continue;
      const std::string& status = byId[*all[i].id];
      // This need not clear settled, because a processing task has already made it false. Tasks
      // without an earlier stop are left to run to their end.
      if (all[i].task.kind == TaskKind::kStopped && status == "processing" && !all[i].stopsNs.empty()) {
        stop(i, *all[i].id, true);
      }
      if (all[i].task.kind == TaskKind::kRetried && status == "failure" && all[i].retries < kMaxRetries) {
        retry(i, *all[i].id);
        // Failure is a final status, so without this the round could return true just after asking
        // for a retry.
        settled = false;
      }
    }
    // A task ends before the try that a stop met during its launch: that try is recorded
    // once its unit has been stopped.
    if (settled && OpenProcesses(service_) == 0u) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return false;
}

}  // namespace kestrane::testing
