// Builds and stores tasks for store tests. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "models/process.h"
#include "models/task.h"
#include "storage/processes.h"
#include "storage/storage.h"
#include "storage/tasks.h"

namespace kestrane::testing {

inline models::Task NewTask(std::optional<std::vector<std::string>> tags = std::nullopt) {
  models::Task task;
  task.RequestorID = "trace-1";
  task.Description = "test task";
  task.Cmd = std::vector<std::string>{"/bin/true"};
  task.ConcurrencyRules = std::move(tags);
  return task;
}

// Stores a task with the given tags and status and returns its id.
inline std::int64_t StoreTask(storage::Storage& store, std::optional<std::vector<std::string>> tags = std::nullopt,
                              models::TaskStatus status = models::TaskStatus::kNew) {
  models::Task task = NewTask(std::move(tags));
  auto created = storage::CreateTask(store, task);
  EXPECT_TRUE(created.has_value()) << created.error().message;
  if (status != models::TaskStatus::kNew) {
    EXPECT_TRUE(storage::UpdateTaskStatusById(store, task.ID, status).has_value());
  }
  return task.ID;
}

// The same with the status written as in the store, for tables of cases in the store's words.
inline std::int64_t StoreTask(storage::Storage& store, std::optional<std::vector<std::string>> tags,
                              std::string_view statusText) {
  const std::optional<models::TaskStatus> status = models::ParseTaskStatus(statusText);
  EXPECT_TRUE(status.has_value()) << statusText;
  return StoreTask(store, std::move(tags), status.value_or(models::TaskStatus::kNew));
}

// Stores a new process of the task and returns it with its id.
inline models::Process StoreProcess(storage::Storage& store, std::int64_t taskId) {
  models::Process process;
  process.TaskID = taskId;
  auto created = storage::CreateProcess(store, process);
  EXPECT_TRUE(created.has_value()) << created.error().message;
  return process;
}

}  // namespace kestrane::testing
