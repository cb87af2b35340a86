/*
 * Builds SQL conditions as text paired with an argument list, both in the same order, so that the
 * nth placeholder takes the nth argument. Callers nest the builders, WhereClause renders the
 * result after a statement, and BindAll then supplies the values. Empty text stands for no filter,
 * so a condition meant to match nothing needs text of its own.
 */
#include "storage/query.h"

namespace kestrane::storage {
namespace {

// `column` and `op` go into the text as they are, so they must be SQL from the program itself;
// only `value` is bound.
Condition binary(std::string_view column, std::string_view op, Argument value) {
  return Condition{std::string(column) + " " + std::string(op) + " ?", {std::move(value)}};
}

}  // namespace

Condition Equals(std::string_view column, Argument value) { return binary(column, "=", std::move(value)); }

Condition AtLeast(std::string_view column, Argument value) { return binary(column, ">=", std::move(value)); }

Condition In(std::string_view column, const std::vector<Argument>& values) {
  // The constant 0 is false for every row. Its text is not empty, so And keeps it instead of
  // dropping it as an absent filter.
  if (values.empty()) return Condition{"0", {}};
  std::string sql = std::string(column) + " IN (";
  // Three values give "IN (?,?,?)".
  for (std::size_t i = 0; i < values.size(); i++) sql += i == 0 ? "?" : ",?";
  sql += ")";
  return Condition{std::move(sql), values};
}

Condition And(const Condition& a, const Condition& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  // The parentheses keep an OR inside either side from regrouping with the AND. The arguments of
  // `a` go first because its placeholders do.
  Condition out{"(" + a.sql + ") AND (" + b.sql + ")", a.args};
  out.args.insert(out.args.end(), b.args.begin(), b.args.end());
  return out;
}

Condition Or(const std::vector<Condition>& conditions) {
  Condition out;
  for (const auto& c : conditions) {
    // Two conditions give "(x = ?) OR (y = ?)". An empty list leaves the text empty, which
    // WhereClause renders as no filter.
    out.sql += (out.sql.empty() ? "(" : " OR (") + c.sql + ")";
    out.args.insert(out.args.end(), c.args.begin(), c.args.end());
  }
  return out;
}

Condition Raw(std::string sql, std::vector<Argument> args) { return Condition{std::move(sql), std::move(args)}; }

std::string WhereClause(const Condition& condition) {
  return condition.empty() ? std::string() : " WHERE " + condition.sql;
}

// With `first` 2 and three arguments, indexes 2, 3 and 4 are bound and 5 is returned, ready for a
// placeholder that follows the condition, such as a LIMIT.
int BindAll(Statement& stmt, const std::vector<Argument>& args, int first) {
  int index = first;
  for (const auto& arg : args) {
    if (const auto* number = std::get_if<std::int64_t>(&arg)) {
      stmt.BindInt64(index++, *number);
    } else {
      stmt.BindText(index++, std::get<std::string>(arg));
    }
  }
  return index;
}

Status UpdateStatus(Connection& db, const std::string& update, std::string_view status, const Condition& where) {
  auto stmt = db.Prepare(update + WhereClause(where));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->BindText(1, status);
  // Index 1 is the status, so `update` must hold no other placeholder. An empty `where` updates
  // the whole table, and matching no row is still a success.
  BindAll(*stmt, where.args, 2);
  return stmt->Run();
}

// An iterator converts to neither alternative of Argument, so the braces pick the range
// constructor and each id becomes an integer argument.
std::vector<Argument> Ids(const std::vector<std::int64_t>& ids) { return {ids.begin(), ids.end()}; }

namespace {

template <typename StatusEnum>
std::vector<Argument> statusTexts(std::span<const StatusEnum> statuses) {
  std::vector<Argument> out;
  out.reserve(statuses.size());
  for (StatusEnum status : statuses) out.emplace_back(std::string(models::TextOf(status)));
  return out;
}

}  // namespace

std::vector<Argument> Statuses(std::span<const models::TaskStatus> statuses) { return statusTexts(statuses); }
std::vector<Argument> Statuses(std::span<const models::ProcessStatus> statuses) { return statusTexts(statuses); }
std::vector<Argument> Statuses(std::initializer_list<models::TaskStatus> statuses) {
  // The span views the caller's braced list, which lives until the call ends; the texts are copied
  // out before that.
  return statusTexts(std::span(statuses.begin(), statuses.size()));
}
std::vector<Argument> Statuses(std::initializer_list<models::ProcessStatus> statuses) {
  return statusTexts(std::span(statuses.begin(), statuses.size()));
}

}  // namespace kestrane::storage
