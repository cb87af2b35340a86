/*
 * Parses media type values into a lower-case type with parameters, and picks the offer an Accept
 * header ranks highest. One parser serves both uses: ParseMediaType keeps just the type, while
 * parseAccept runs it on each comma-separated item and skips the items that fail.
 * NegotiateContentType then ranks every pair of entry and offer, and AcceptsType is the same
 * negotiation with a single offer. The take functions consume a view from the front, so the parser
 * reads strictly left to right. No state is kept between calls.
 */
#include "restapi/media_type.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <tuple>

#include "common/text.h"

namespace kestrane::restapi {
namespace {

bool isTokenChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7F) return false;
  return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) == std::string_view::npos;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Consumes a token from the front of `text`.
std::string_view takeToken(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && isTokenChar(text[n])) n++;
  // An empty token means the first character is no token character, and `text` is then left as it
  // was. Callers treat that as a syntax error.
  std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// Consumes a quoted string (with backslash escapes) from the front of `text`.
std::optional<std::string> takeQuoted(std::string_view& text) {
  // `text` is advanced only when the closing quote is found. After an unclosed quote, parse tries
  // takeToken, which stops at the quote with an empty token, so the parameter is refused.
  if (text.empty() || text.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < text.size(); i++) {
    // An escaped character is taken literally, so "a\"b" in quotes gives a"b and the inner quote
    // does not end the string.
    if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (text[i] == '"') {
      text.remove_prefix(i + 1);
      return out;
    } else {
      out += text[i];
    }
  }
  return std::nullopt;
}

struct Parsed {
  std::string type;                                         // "type/subtype", lower case
  std::vector<std::pair<std::string, std::string>> params;  // names lower case
};

Result<Parsed> parse(std::string_view value) {
  std::string_view rest = common::TrimSpace(value);
  const std::size_t semicolon = rest.find(';');
  std::string_view base = common::TrimSpace(rest.substr(0, semicolon));
  // The semicolon stays at the front of `rest`, because each turn of the parameter loop starts by
  // removing one.
  rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon);

  std::string_view cursor = base;
  std::string_view major = takeToken(cursor);
  if (major.empty()) return Fail(Error{"no media type", ErrorKind::kValue});
  if (cursor.empty() || cursor.front() != '/')
    return Fail(Error{"expected slash after first token", ErrorKind::kValue});
  cursor.remove_prefix(1);
  std::string_view minor = takeToken(cursor);
  if (minor.empty()) return Fail(Error{"expected token after slash", ErrorKind::kValue});
  // `base` is already trimmed, so anything left here is inside the type, as in "text/plain x".
  if (!cursor.empty()) return Fail(Error{"unexpected content after media subtype", ErrorKind::kValue});

  Parsed parsed{lower(base), {}};
  std::set<std::string> seen;
  while (!rest.empty()) {
    // `rest` always starts with a semicolon here: the first turn gets it from the split above,
    // later turns from the check at the end of the loop.
    rest.remove_prefix(1);  // ';'
    rest = common::TrimSpace(rest);
    if (rest.empty()) break;  // a trailing ';' is tolerated
    std::string_view name = takeToken(rest);
    // The equals sign must follow the name directly: "q=1" passes, "q =1" is refused.
    if (name.empty() || rest.empty() || rest.front() != '=') {
      return Fail(Error{"invalid media parameter", ErrorKind::kValue});
    }
    rest.remove_prefix(1);
    std::string paramValue;
    if (auto quoted = takeQuoted(rest)) {
      paramValue = std::move(*quoted);
    } else {
      std::string_view token = takeToken(rest);
      if (token.empty()) return Fail(Error{"invalid media parameter", ErrorKind::kValue});
      paramValue = std::string(token);
    }
    rest = common::TrimSpace(rest);
    if (!rest.empty() && rest.front() != ';') return Fail(Error{"invalid media parameter", ErrorKind::kValue});
    std::string key = lower(name);
    // Names are compared in lower case, so "Q=1;q=0.5" is a duplicate and fails the whole value,
    // not just the second parameter.
    if (!seen.insert(key).second) return Fail(Error{"duplicate parameter name", ErrorKind::kValue});
    parsed.params.emplace_back(std::move(key), std::move(paramValue));
  }
  return parsed;
}

// One usable item of an Accept header. "text/html;level=1;q=0.5" becomes type "text/html", value
// "text/html;level=1", hasParams true and quality 0.5.
struct AcceptEntry {
  std::string type;   // "type/subtype", "type/*" or "*/*"
  std::string value;  // type with its parameters other than q, as written after parsing
  bool hasParams = false;
  double quality = 1.0;
};

// The number std::from_chars reads in its general format, through strtod, which every standard
// library has for double: strtod also takes leading white space, a plus sign and hexadecimal
// numbers, which are refused first, and reports denormal results as out of range too, which
// from_chars accepts (it refuses only what rounds to zero or overflows). strtod follows
// LC_NUMERIC, which the service leaves at "C".
std::optional<double> parseDecimal(std::string_view text) {
  // The minus sign is skipped for these checks only, so that "-0x1" and "--1" are refused too;
  // strtod still reads the whole text.
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || std::isspace(static_cast<unsigned char>(digits.front())) != 0 || digits.front() == '+' ||
      digits.front() == '-' || digits.starts_with("0x") || digits.starts_with("0X"))
    return std::nullopt;
  // strtod needs a terminating null, which a string_view does not promise.
  const std::string terminated(text);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it otherwise, so an old ERANGE would
  // make a plain "0" fail the check below.
  errno = 0;
  const double value = std::strtod(terminated.c_str(), &end);
  // The number must fill the whole text: "0.5x" gives nothing.
  if (end != terminated.c_str() + terminated.size()) return std::nullopt;
  // "1e-400" rounds to zero and "1e400" overflows, so both are refused; "1e-310" is denormal and
  // is kept even if ERANGE is set.
  if (errno == ERANGE && (value == 0 || std::isinf(value))) return std::nullopt;
  return value;
}

std::optional<double> parseQuality(std::string_view text) {
  const std::optional<double> q = parseDecimal(text);
  // "1.5" and "-0.1" give nothing, which makes parseAccept drop the entry.
  if (!q || *q < 0 || *q > 1) return std::nullopt;
  return q;
}

std::vector<AcceptEntry> parseAccept(std::string_view header) {
  std::vector<AcceptEntry> entries;
  while (!header.empty()) {
    // Commas inside quoted parameter values are rare enough in Accept to split plainly.
    const std::size_t comma = header.find(',');
    std::string_view item = common::TrimSpace(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (item.empty()) continue;
    auto parsed = parse(item == "*" ? std::string_view("*/*") : item);
    if (!parsed) continue;
    AcceptEntry entry{parsed->type, parsed->type, false, 1.0};
    bool valid = true;
    for (const auto& [name, value] : parsed->params) {
      if (name == "q") {
        auto q = parseQuality(value);
        // An unreadable q drops the entry instead of counting as 1 or 0; the quality set next is
        // then not used.
        if (!q) valid = false;
        entry.quality = q.value_or(0);
        continue;
      }
      entry.hasParams = true;
      entry.value += ";" + name + "=" + value;
    }
    if (valid) entries.push_back(std::move(entry));
  }
  return entries;
}

// How specific an entry is: 3 with parameters, 2 a plain type, 1 type/*, 0 */*.
int specificity(const AcceptEntry& entry) {
  if (entry.type == "*/*") return 0;
  if (entry.type.ends_with("/*")) return 1;
  return entry.hasParams ? 3 : 2;
}

bool matches(const AcceptEntry& entry, std::string_view offer) {
  if (entry.type == "*/*") return true;
  if (entry.type.ends_with("/*"))
    return offer.starts_with(std::string_view(entry.type).substr(0, entry.type.size() - 1));
  return entry.type == offer;
}

}  // namespace

// The parameters are dropped but must still be well formed: "application/json; charset" is an
// error.
Result<std::string> ParseMediaType(std::string_view value) {
  auto parsed = parse(value);
  if (!parsed) return Fail(parsed.error());
  return std::move(parsed->type);
}

bool IsAllowedMediaType(std::string_view mediaType, const std::vector<std::string>& allowed) {
  return std::ranges::any_of(allowed, [&](const std::string& a) { return a == "*/*" || equalFold(a, mediaType); });
}

std::string NegotiateContentType(std::optional<std::string_view> accept, const std::vector<std::string>& offers,
                                 std::string_view fallback) {
  // A blank header must be handled before parsing, since no entries would lead to the fallback. A
  // header of just "," is not blank and does end there.
  if (!accept || common::TrimSpace(*accept).empty()) return offers.empty() ? std::string(fallback) : offers.front();
  const std::vector<AcceptEntry> entries = parseAccept(*accept);

  using Rank = std::tuple<double, int, bool, int>;  // quality, specificity, exact, earlier offer
  std::optional<Rank> best;
  std::string winner(fallback);
  for (std::size_t i = 0; i < offers.size(); i++) {
    const std::string offer = lower(offers[i]);
    for (const AcceptEntry& entry : entries) {
      if (entry.quality <= 0 || !matches(entry, offer)) continue;
      const Rank rank{entry.quality, specificity(entry), entry.value == offer, -static_cast<int>(i)};
      if (!best || rank > *best) {
        best = rank;
        // The winner keeps the spelling of the offer list, not the lower-case copy used for
        // matching.
        winner = offers[i];
      }
    }
  }
  return winner;
}

bool AcceptsType(std::optional<std::string_view> accept, const std::string& type) {
  // An empty result stands for no match, so `type` itself must not be empty.
  return !NegotiateContentType(accept, {type}, "").empty();
}

}  // namespace kestrane::restapi
