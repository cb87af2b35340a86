/*
 * Reads environment files and applies variables to a command line. An environment is a plain
 * vector of NAME=value strings: ParseEnvironmentFile builds one by passing finished assignments
 * through IsValidEnvAssignment and MergeEnvironment, and ExpandArgv looks names up with FindEnv. A
 * word of the form $NAME goes through splitValue and may become several words or none, while other
 * words go through expandWord and stay one word.
 */
#include "systemd/environment.h"

#include <cstdint>

#include "common/executable.h"
#include "common/utf8.h"

namespace kestrane::systemd {
namespace {

bool isNewline(char c) { return c == '\n' || c == '\r'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Valid UTF-8 (no surrogates, no overlong forms) without control characters but tab and LF.
bool isValidEnvValue(std::string_view value) {
  for (std::size_t i = 0; i < value.size();) {
    const auto b0 = static_cast<unsigned char>(value[i]);
    if (b0 < 0x80) {
      // A carriage return is refused here, as is DEL; multi-byte sequences are left to DecodeRune.
      if ((b0 < 0x20 && b0 != '\t' && b0 != '\n') || b0 == 0x7f) return false;
      i++;
      continue;
    }
    const common::DecodedRune decoded = common::DecodeRune(value, i);
    if (!decoded.valid) return false;
    i += decoded.size;
  }
  return true;
}

// Splits a variable's value into words: blanks separate, single and double quotes group
// (and are removed), a backslash keeps the next character.
std::vector<std::string> splitValue(std::string_view value) {
  // A word starts at the first non-blank, so an empty pair of quotes gives an empty word, and
  // parts that touch are joined: "b c"'d' gives b cd. The backslash is tested before the quotes
  // and so works inside both kinds; one at the very end is kept, and an unclosed quote runs to the
  // end.
  std::vector<std::string> words;
  std::size_t i = 0;
  while (true) {
    while (i < value.size() && isBlank(value[i])) i++;
    if (i == value.size()) break;
    std::string word;
    char quote = 0;
    for (; i < value.size(); i++) {
      const char c = value[i];
      if (quote == 0 && isBlank(c)) break;
      if (c == '\\' && i + 1 < value.size()) {
        word += value[++i];
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else if (quote == 0 && (c == '\'' || c == '"')) {
        quote = c;
      } else {
        word += c;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

// "${NAME}" replaced by its value, "$$" by "$"; anything else kept, unterminated or
// extended forms ("${A:-x}") included.
std::string expandWord(std::string_view word, const std::vector<std::string>& env) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); i++) {
    if (word[i] != '$' || i + 1 >= word.size()) {
      out += word[i];
      continue;
    }
    if (word[i + 1] == '$') {
      out += '$';
      i++;
      continue;
    }
    if (word[i + 1] == '{') {
      // Stopping at a colon leaves forms such as ${A:-x} unmatched. The $ is then copied and the
      // scan goes on right behind it, so a ${B} nested inside is still replaced.
      std::size_t end = i + 2;
      while (end < word.size() && word[end] != '}' && word[end] != ':') end++;
      if (end < word.size() && word[end] == '}') {
        if (const auto value = FindEnv(env, word.substr(i + 2, end - i - 2))) out += *value;
        i = end;
        continue;
      }
    }
    out += word[i];
  }
  return out;
}

}  // namespace

bool IsValidEnvName(std::string_view name) { return common::IsValidEnvName(name); }

bool IsValidEnvAssignment(std::string_view assignment) {
  // The first = divides, so A=b=c is the name A with the value b=c.
  const auto eq = assignment.find('=');
  return eq != std::string_view::npos && IsValidEnvName(assignment.substr(0, eq)) &&
         isValidEnvValue(assignment.substr(eq + 1));
}

std::vector<std::string> ParseEnvironmentFile(std::string_view content) {
  enum class State { PreKey, Key, PreValue, Value, ValueEscape, Single, Double, DoubleEscape, Comment, CommentEscape };
  std::vector<std::string> out;
  State state = State::PreKey;
  std::string key, value;
  // For b c followed by two blanks, value grows to 5 characters while this stays at 3, and the end
  // of the line cuts the value back to it.
  std::size_t valueKeep = 0;  // length of `value` without its trailing unquoted blanks

  const auto push = [&] {
    while (!key.empty() && isBlank(key.back())) key.pop_back();
    std::string assignment = key + "=" + value;
    // A key such as "export A" is dropped here, since a blank inside the name survives the
    // trimming. Merging keeps a repeated name in its first position with its last value.
    if (IsValidEnvAssignment(assignment)) MergeEnvironment(out, {assignment});
    key.clear();
    value.clear();
    valueKeep = 0;
  };

  for (char c : content) {
    switch (state) {
      case State::PreKey:
        if (c == '#' || c == ';') {
          state = State::Comment;
        } else if (!isBlank(c)) {
          state = State::Key;
          key += c;
        }
        break;
      case State::Key:
        if (isNewline(c)) {
          state = State::PreKey;
          key.clear();
        } else if (c == '=') {
          state = State::PreValue;
        } else {
          key += c;
        }
        break;
      // Entered again after a closing quote, so parts join: "x" y gives xy. Quotes open only from
      // this state; within a bare value, as in it's, they are ordinary characters.
      case State::PreValue:
        if (isNewline(c)) {
          state = State::PreKey;
          push();
        } else if (c == '\'') {
          state = State::Single;
        } else if (c == '"') {
          state = State::Double;
        } else if (c == '\\') {
          state = State::ValueEscape;
        } else if (!isBlank(c)) {
          state = State::Value;
          value += c;
          valueKeep = value.size();
        }
        break;
      case State::Value:
        if (isNewline(c)) {
          state = State::PreKey;
          value.resize(valueKeep);
          push();
        } else if (c == '\\') {
          state = State::ValueEscape;
        } else {
          value += c;
          if (!isBlank(c)) valueKeep = value.size();
        }
        break;
      case State::ValueEscape:
        state = State::Value;
        if (!isNewline(c)) value += c;
        // Counts the blanks before the backslash as kept, so "a " continued on the next line by
        // "b" gives "a b".
        valueKeep = value.size();
        break;
      case State::Single:
        if (c == '\'') {
          state = State::PreValue;
          valueKeep = value.size();
        } else {
          value += c;
        }
        break;
      case State::Double:
        if (c == '"') {
          state = State::PreValue;
          valueKeep = value.size();
        } else if (c == '\\') {
          state = State::DoubleEscape;
        } else {
          value += c;
        }
        break;
      case State::DoubleEscape:
        state = State::Double;
        if (c == '"' || c == '\\' || c == '`' || c == '$') {
          value += c;
        } else if (c != '\n') {
          value += '\\';
          value += c;
        }
        break;
      case State::Comment:
        // The backslash takes the next character with it, line end included, so a comment can run
        // on into the next line.
        if (c == '\\') {
          state = State::CommentEscape;
        } else if (isNewline(c)) {
          state = State::PreKey;
        }
        break;
      case State::CommentEscape:
        state = State::Comment;
        break;
    }
  }
  // The last line may lack a line end. Text inside an open quote is still stored, a name without =
  // is dropped, and a bare value needs its trailing blanks cut first.
  switch (state) {
    case State::Value:
      value.resize(valueKeep);
      push();
      break;
    case State::PreValue:
    case State::ValueEscape:
    case State::Single:
    case State::Double:
    case State::DoubleEscape:
      push();
      break;
    default:
      break;
  }
  return out;
}

void MergeEnvironment(std::vector<std::string>& env, const std::vector<std::string>& updates) {
  for (const std::string& assignment : updates) {
    const std::string_view name = std::string_view(assignment).substr(0, assignment.find('='));
    bool replaced = false;
    for (std::string& existing : env) {
      // Testing for = right after the name keeps PATH from matching PATHX=1. Replacing in place
      // preserves the order of the list.
      if (existing.size() > name.size() && existing[name.size()] == '=' && existing.starts_with(name)) {
        existing = assignment;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(assignment);
  }
}

// A variable set to empty text gives an empty view, which is not the same as nullopt. The view is
// valid only while that string in env is left unchanged.
std::optional<std::string_view> FindEnv(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& assignment : env) {
    if (assignment.size() > name.size() && assignment[name.size()] == '=' && assignment.starts_with(name)) {
      return std::string_view(assignment).substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::vector<std::string> ExpandArgv(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const std::string& word : argv) {
    // The name is the whole rest of the word: $A/bin looks for a variable called A/bin, whereas
    // ${A}/bin is replaced in place. With ARGS holding -v "a b", $ARGS gives the two words -v and
    // a b, which are not expanded again.
    if (!word.empty() && word[0] == '$' && (word.size() == 1 || (word[1] != '{' && word[1] != '$'))) {
      if (const auto value = FindEnv(env, std::string_view(word).substr(1))) {
        for (std::string& w : splitValue(*value)) out.push_back(std::move(w));
      }
      continue;
    }
    out.push_back(expandWord(word, env));
  }
  return out;
}

}  // namespace kestrane::systemd
