// The lists of kestranectl's commands kept outside its own table: the bash completion, the
// manual page and the operator's page must name every command the client has and no other,
// and the completion must offer each command's options. The completion is run in bash as a
// shell runs it.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "common/child_process.h"
#include "ctl/cli.h"
#include "test_util.h"

#ifndef KESTRANE_SOURCE_DIR
#error "KESTRANE_SOURCE_DIR must name the source tree"
#endif

namespace kestrane::ctl {
namespace {

using Words = std::set<std::string>;

std::string readSource(const std::string& path) {
  std::ifstream file(std::string(KESTRANE_SOURCE_DIR) + "/" + path);
  EXPECT_TRUE(file) << path;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

Words commandNames() {
  Words names;
  for (const Subcommand& sub : Subcommands()) names.emplace(sub.name);
  return names;
}

Words longForms(std::span<const OptionDefinition> options) {
  Words forms;
  for (const OptionDefinition& option : options) forms.insert("--" + std::string(option.name));
  return forms;
}

Words joined(Words a, const Words& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// What the completion offers for the command line `words`, the last one being completed.
Words complete(const std::vector<std::string>& words) {
  std::string script = "source " + std::string(KESTRANE_SOURCE_DIR) + "/src/ctl/kestranectl.bash\nCOMP_WORDS=(";
  for (const std::string& word : words) script += "'" + word + "' ";
  script += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
            "\n_kestranectl\n[ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  // No kestranectl on PATH: completing task ids finds no service and offers nothing.
  auto result = RunProcess({"/bin/bash", "--norc", "-c", script}, {.extraEnv = {"PATH=/nonexistent"}});
  EXPECT_TRUE(result.has_value() && result->succeeded()) << (result ? result->err : result.error().message);
  Words offered;
  std::istringstream lines(result ? result->out : "");
  for (std::string line; std::getline(lines, line);) offered.insert(line);
  return offered;
}

TEST(CommandLists, CompletionOffersEveryCommandAndItsOptions) {
  const Words global = longForms(GlobalOptions());
  EXPECT_EQ(complete({"kestranectl", ""}), joined(commandNames(), global));
  for (const Subcommand& sub : Subcommands()) {
    SCOPED_TRACE(sub.name);
    Words expected = joined(longForms(sub.options), global);
    if (sub.rules.stopAtFirstPositional) expected.insert("--");
    EXPECT_EQ(complete({"kestranectl", std::string(sub.name), "--"}), expected);
    // After an option that takes a value, the value is completed, never another option.
    for (const OptionDefinition& option : sub.options) {
      if (option.valueName.empty()) continue;
      for (const std::string& offered :
           complete({"kestranectl", std::string(sub.name), "--" + std::string(option.name), ""})) {
        EXPECT_FALSE(offered.starts_with("-")) << "--" << option.name << " is followed by " << offered;
      }
    }
  }
}

// The first word of each `...` span in the first cell of the rows of the table under `header`.
Words firstWordsOfTable(const std::string& markdown, const std::string& header) {
  Words words;
  const std::size_t at = markdown.find(header);
  EXPECT_NE(at, std::string::npos) << header;
  if (at == std::string::npos) return words;
  std::istringstream lines(markdown.substr(at));
  std::string line;
  std::getline(lines, line);  // the header
  std::getline(lines, line);  // |---|---|
  const std::regex code("`([a-z-]+)[^`]*`");
  while (std::getline(lines, line) && line.starts_with("|")) {
    const std::string cell = line.substr(1, line.find(" | ", 1));
    for (std::sregex_iterator it(cell.begin(), cell.end(), code), end; it != end; ++it) words.insert((*it)[1]);
  }
  return words;
}

TEST(CommandLists, TheOperatorsPageAndTheManualPageNameEveryCommand) {
  EXPECT_EQ(firstWordsOfTable(readSource("docs/operations.md"), "| Command | Does |"), commandNames());

  // The manual page: each command is a tagged paragraph of its section COMMANDS.
  const std::string manual = readSource("src/ctl/kestranectl.1");
  const std::size_t section = manual.find(".SH COMMANDS\n");
  ASSERT_NE(section, std::string::npos);
  const std::string commands = manual.substr(section, manual.find("\n.SH ", section + 1) - section);
  Words described;
  const std::regex tagged("\n\\.TP\n\\\\fB([a-z-]+)\\\\fR");
  for (std::sregex_iterator it(commands.begin(), commands.end(), tagged), end; it != end; ++it) {
    described.insert((*it)[1]);
  }
  EXPECT_EQ(described, commandNames());
}

}  // namespace
}  // namespace kestrane::ctl
