// A small statement builder for the store's queries: conditions with question-mark
// placeholders and their arguments, so no value is ever spliced into SQL text.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "models/status.h"
#include "storage/sqlite.h"

namespace kestrane::storage {

using Argument = std::variant<std::int64_t, std::string>;

struct Condition {
  std::string sql;  // empty: no condition
  std::vector<Argument> args;

  bool empty() const { return sql.empty(); }
};

// column = value
Condition Equals(std::string_view column, Argument value);
// column >= value
Condition AtLeast(std::string_view column, Argument value);
// column IN (values...); with no values, a condition that matches no row.
Condition In(std::string_view column, const std::vector<Argument>& values);
// (a) AND (b)
Condition And(const Condition& a, const Condition& b);
// (a) OR (b) OR ...
Condition Or(const std::vector<Condition>& conditions);
// Raw SQL with its own placeholders.
Condition Raw(std::string sql, std::vector<Argument> args);

// " WHERE ..." or nothing.
std::string WhereClause(const Condition& condition);

// Binds `args` to the statement's placeholders from `first` on; returns the next free index.
int BindAll(Statement& stmt, const std::vector<Argument>& args, int first = 1);

// Runs "<update> WHERE <where>" where `update` sets "status = ?" as its first placeholder,
// for example "UPDATE tasks SET status = ?, updated = DATETIME('now')".
[[nodiscard]] Status UpdateStatus(Connection& db, const std::string& update, std::string_view status,
                                  const Condition& where);

// The status texts as statement arguments.
std::vector<Argument> Statuses(std::span<const models::TaskStatus> statuses);
std::vector<Argument> Statuses(std::span<const models::ProcessStatus> statuses);
std::vector<Argument> Statuses(std::initializer_list<models::TaskStatus> statuses);
std::vector<Argument> Statuses(std::initializer_list<models::ProcessStatus> statuses);
std::vector<Argument> Ids(const std::vector<std::int64_t>& ids);

}  // namespace kestrane::storage
