/*
 * Turns the query part of a request target into the page and filter values the store takes.
 * ParseQuery splits and unescapes the text into name and value pairs, and the readers pick out the
 * names they know and check the values, stopping at the first error with a message that names the
 * parameter. Names a reader does not know are ignored. No state is kept between calls.
 */
#include "handlers/list_filters.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "common/text.h"
#include "models/process.h"
#include "models/task.h"

namespace kestrane::handlers {

namespace {

// These names have to match those ReadTaskPage reads. A name read there but missing here would not
// make HasTaskFilter true when it is given alone.
constexpr std::string_view kTaskParams[] = {"status", "tag", "requestorId", "limit", "after", "before"};
constexpr std::string_view kProcessParams[] = {"status", "taskId", "limit", "after"};

// Returns -1 for a character that is no hex digit, which callers test before using the value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-style escapes: "a%2Fb+c" becomes "a/b c". A broken escape such as "%4" or "%zz"
// gives nullopt for the whole text, and no partly decoded string.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else if (i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      // For "%2F" this is 2*16+15=47, the slash. The size test above runs first, so neither digit
      // is read past the end.
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      // Skips the two digits; the loop's own step then passes the last one.
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Only names count, so "tag=" with an empty value is a filter too.
bool hasAny(const std::vector<QueryParam>& query, std::span<const std::string_view> names) {
  return std::ranges::any_of(query,
                             [&](const QueryParam& p) { return std::ranges::find(names, p.name) != names.end(); });
}

// The values given for `name`; more than one is an error unless `repeatable`.
Result<std::vector<std::string>> valuesOf(const std::vector<QueryParam>& query, std::string_view name,
                                          bool repeatable = false) {
  std::vector<std::string> values;
  for (const QueryParam& p : query) {
    if (p.name == name) values.push_back(p.value);
  }
  if (!repeatable && values.size() > 1) return Fail("{} in query may be given once, not {} times", name, values.size());
  return values;
}

// Keeps three cases apart: an error if the name is given twice, an empty optional if it is absent,
// and a string, perhaps empty, if it is given once.
Result<std::optional<std::string>> textOf(const std::vector<QueryParam>& query, std::string_view name) {
  auto values = valuesOf(query, name);
  if (!values) return std::unexpected(values.error());
  if (values->empty()) return std::optional<std::string>();
  return std::optional<std::string>(values->front());
}

// A whole number from `minimum` to `maximum`.
Result<std::optional<std::int64_t>> numberOf(const std::vector<QueryParam>& query, std::string_view name,
                                             std::int64_t minimum, std::int64_t maximum, std::string_view meaning) {
  auto text = textOf(query, name);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<std::int64_t>();
  std::int64_t value = 0;
  const std::string& s = **text;
  // from_chars accepts no leading space or plus sign and reports overflow through ec. It stops
  // quietly at the first character that does not fit, so "12x" is caught only by comparing end
  // with the end of the text.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || value < minimum || value > maximum) {
    return Fail("{} in query must be {}, not \"{}\"", name, meaning, s);
  }
  return std::optional<std::int64_t>(value);
}

// Status may be repeated, and the values keep their order and any duplicates. With none given the
// result is an empty list, not an error.
template <std::size_t N>
Result<std::vector<std::string>> statusesOf(const std::vector<QueryParam>& query,
                                            const std::array<std::string_view, N>& allowed) {
  auto values = valuesOf(query, "status", true);
  if (!values) return values;
  for (const std::string& status : *values) {
    if (std::ranges::find(allowed, status) == allowed.end()) {
      return Fail("status in query should be one of {}, not \"{}\"",
                  common::FormatList(std::vector<std::string>(allowed.begin(), allowed.end())), status);
    }
  }
  return values;
}

const std::string kLimitMeaning = fmt::format("a whole number from 1 to {}", kMaxPageSize);
constexpr std::string_view kIdMeaning = "a whole number of at least 0";
constexpr std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();

// `limit` and `after`, which both lists take.
template <typename Page>
Status readCursor(const std::vector<QueryParam>& query, Page& page) {
  auto limit = numberOf(query, "limit", 1, kMaxPageSize, kLimitMeaning);
  if (!limit) return std::unexpected(limit.error());
  auto after = numberOf(query, "after", 0, kMaxId, kIdMeaning);
  if (!after) return std::unexpected(after.error());
  page.limit = *limit;
  page.after = *after;
  return {};
}

}  // namespace

std::vector<QueryParam> ParseQuery(std::string_view target) {
  std::vector<QueryParam> query;
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  // Cuts off a fragment; without a '#', find gives npos and substr keeps the whole text.
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Skips the empty pieces left by "&&" or a trailing '&'.
    if (pair.empty()) continue;
    // Splits at the first '=' only, so "tag=a=b" has the value "a=b", and "status" alone has an
    // empty one.
    const std::size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Unescaping comes after the splitting, so an escaped '&' or '=' stays part of its value. Text
    // with a broken escape is kept as it was sent.
    query.push_back({unescape(name).value_or(std::string(name)), unescape(value).value_or(std::string(value))});
  }
  return query;
}

bool HasTaskFilter(const std::vector<QueryParam>& query) { return hasAny(query, kTaskParams); }
bool HasProcessFilter(const std::vector<QueryParam>& query) { return hasAny(query, kProcessParams); }

Result<storage::TaskPage> ReadTaskPage(const std::vector<QueryParam>& query) {
  storage::TaskPage page;
  auto statuses = statusesOf(query, models::kTaskStatuses);
  if (!statuses) return std::unexpected(statuses.error());
  page.statuses = std::move(*statuses);
  auto tag = textOf(query, "tag");
  if (!tag) return std::unexpected(tag.error());
  page.tag = *tag;
  auto requestor = textOf(query, "requestorId");
  if (!requestor) return std::unexpected(requestor.error());
  page.requestorId = *requestor;
  if (auto read = readCursor(query, page); !read) return std::unexpected(read.error());
  auto before = numberOf(query, "before", 0, kMaxId, kIdMeaning);
  if (!before) return std::unexpected(before.error());
  page.before = *before;
  return page;
}

Result<storage::ProcessPage> ReadProcessPage(const std::vector<QueryParam>& query) {
  storage::ProcessPage page;
  auto statuses = statusesOf(query, models::kProcessStatuses);
  if (!statuses) return std::unexpected(statuses.error());
  page.statuses = std::move(*statuses);
  auto taskId = numberOf(query, "taskId", 0, kMaxId, kIdMeaning);
  if (!taskId) return std::unexpected(taskId.error());
  page.taskId = *taskId;
  if (auto read = readCursor(query, page); !read) return std::unexpected(read.error());
  return page;
}

// Reads status, tag, limit and after; requestorId and before have no effect here. The TaskPage
// only carries what readCursor fills in, and an absent limit becomes kDefaultChangePage.
Result<storage::ChangeQuery> ReadChangeQuery(const std::vector<QueryParam>& query) {
  storage::ChangeQuery changes;
  auto statuses = statusesOf(query, models::kTaskStatuses);
  if (!statuses) return std::unexpected(statuses.error());
  changes.statuses = std::move(*statuses);
  auto tag = textOf(query, "tag");
  if (!tag) return std::unexpected(tag.error());
  changes.tag = *tag;
  storage::TaskPage page;
  if (auto read = readCursor(query, page); !read) return std::unexpected(read.error());
  changes.after = page.after;
  changes.limit = page.limit.value_or(kDefaultChangePage);
  return changes;
}

// Looks at the name alone, so "wait=0" asks to wait as well. The first test spares targets without
// a query the parsing.
bool AsksToWait(std::string_view target) {
  if (target.find('?') == std::string_view::npos) return false;
  return std::ranges::any_of(ParseQuery(target), [](const QueryParam& param) { return param.name == "wait"; });
}

}  // namespace kestrane::handlers
