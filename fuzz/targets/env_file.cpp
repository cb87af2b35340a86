// Fuzz target: the environment-file parser of the systemd stand-in, and "$" expansion of the
// input's lines as an argument vector against what it parsed. Every assignment it keeps must
// be valid, a merged environment holds each name once, and an environment written in the form
// of the task's "env.txt" (NAME="value", backslashes doubled, double quotes escaped) reads back
// unchanged, the whole input included as one value when it makes a valid assignment.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "systemd/environment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane::systemd;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> parsed = ParseEnvironmentFile(text);
  for (const std::string& assignment : parsed) KESTRANE_FUZZ_CHECK(IsValidEnvAssignment(assignment));

  std::vector<std::string> env;
  MergeEnvironment(env, parsed);
  std::set<std::string_view> names;
  for (const std::string& assignment : env) {
    const std::string_view name = std::string_view(assignment).substr(0, assignment.find('='));
    KESTRANE_FUZZ_CHECK(names.insert(name).second);
    KESTRANE_FUZZ_CHECK(FindEnv(env, name).has_value());
  }

  std::map<std::string, std::string> variables;
  for (const std::string& assignment : env) {
    const std::size_t equals = assignment.find('=');
    variables[assignment.substr(0, equals)] = assignment.substr(equals + 1);
  }
  if (IsValidEnvAssignment(std::string("INPUT=").append(text))) variables["INPUT"] = std::string(text);
  std::string file;
  std::vector<std::string> written;
  for (const auto& [name, value] : variables) {
    file += name + "=\"";
    for (char c : value) {
      if (c == '\\' || c == '"') file += '\\';
      file += c;
    }
    file += "\"\n";
    written.push_back(name + "=" + value);
  }
  KESTRANE_FUZZ_CHECK(ParseEnvironmentFile(file) == written);

  std::vector<std::string> argv;
  for (std::size_t start = 0; start <= text.size() && argv.size() < 64;) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    argv.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  static_cast<void>(ExpandArgv(argv, env));
  return 0;
}
