// The example configuration shipped with the package (packaging/kestrane.yml) must stay true to
// the code: it names every key, each with its built-in default, and loading it gives exactly the
// defaults plus the example's concurrency rules, without a line in the log.
#include <yaml-cpp/yaml.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "config/config.h"
#include "config/rule_view.h"
#include "log_capture.h"

namespace kestrane::config {
namespace {

using common::FormatDuration;

// One configuration key: its path in the YAML file and its value in a record, as text.
struct Key {
  std::string path;
  std::function<std::string(const Config&)> value;
};

std::string flag(bool on) { return on ? "true" : "false"; }

// Every key of the file. A key added to the configuration belongs here and in the example.
const std::vector<Key> kKeys = {
    {"concurrency.limits.total", [](const Config& c) { return std::to_string(c.Concurrency.Limits.Total); }},
    {"timeouts.gc.successful", [](const Config& c) { return FormatDuration(c.Timeouts.GC.Successful); }},
    {"timeouts.gc.failed", [](const Config& c) { return FormatDuration(c.Timeouts.GC.Failed); }},
    {"timeouts.gc.incomplete", [](const Config& c) { return FormatDuration(c.Timeouts.GC.Incomplete); }},
    {"timeouts.gc.cleanupPeriod", [](const Config& c) { return FormatDuration(c.Timeouts.GC.CleanupPeriod); }},
    {"timeouts.process.stop", [](const Config& c) { return FormatDuration(c.Timeouts.Process.Stop); }},
    {"timeouts.process.execution", [](const Config& c) { return FormatDuration(c.Timeouts.Process.Execution); }},
    {"timeouts.process.probePeriod", [](const Config& c) { return FormatDuration(c.Timeouts.Process.ProbePeriod); }},
    {"disable.api", [](const Config& c) { return flag(c.Disable.API); }},
    {"disable.execution", [](const Config& c) { return flag(c.Disable.Execution); }},
    {"disable.probing", [](const Config& c) { return flag(c.Disable.Probing); }},
    {"disable.gc", [](const Config& c) { return flag(c.Disable.GC); }},
    {"log.level", [](const Config& c) { return c.Log.Level; }},
    {"tools.dir", [](const Config& c) { return c.Tools.Dir; }},
    {"metrics.listen", [](const Config& c) { return c.Metrics.Listen; }},
    {"docs.bundled", [](const Config& c) { return flag(c.Docs.Bundled); }},
};

using kestrane::testing::RuleView;
using kestrane::testing::view;

// The node at a dotted path, or an undefined node. Lookups go through const nodes: yaml-cpp
// neither adds keys nor rebinds handles then.
YAML::Node at(const YAML::Node& node, std::string_view path) {
  const std::size_t dot = path.find('.');
  if (!node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  const YAML::Node child = node[std::string(path.substr(0, dot))];
  if (!child) return YAML::Node(YAML::NodeType::Undefined);
  return dot == std::string_view::npos ? child : at(child, path.substr(dot + 1));
}

class ExampleConfigTest : public ::testing::Test {
 protected:
  const YAML::Node example_ = YAML::LoadFile(KESTRANE_EXAMPLE_CONFIG);
};

TEST_F(ExampleConfigTest, NamesEveryKey) {
  for (const Key& key : kKeys) {
    EXPECT_TRUE(at(example_, key.path).IsScalar()) << key.path << " is missing from the example";
  }
  EXPECT_TRUE(at(example_, "concurrency.tags").IsMap()) << "the example shows concurrency tags";
}

TEST_F(ExampleConfigTest, LoadsAsTheDefaultsPlusItsRulesWithoutALogLine) {
  kestrane::testing::LogCapture log;
  const Config conf = Load(KESTRANE_EXAMPLE_CONFIG);
  EXPECT_EQ(log.text(), "") << "the example must load cleanly";

  const Config defaults = Defaults();
  for (const Key& key : kKeys) {
    EXPECT_EQ(key.value(conf), key.value(defaults)) << key.path << " differs from its built-in default";
  }

  // The built-in rules in their order, each with its default limit, then one rule per further
  // tag of the example.
  std::vector<RuleView> expected = view(defaults.Concurrency.Rules);
  bool wildcard = false;
  for (const auto& entry : example_["concurrency"]["tags"]) {
    const std::string tag = entry.first.as<std::string>();
    const std::int64_t limit = entry.second.as<std::int64_t>();
    auto same = std::find_if(expected.begin(), expected.end(), [&](const RuleView& r) { return r.tag == tag; });
    if (same != expected.end()) {
      EXPECT_EQ(limit, same->limit) << "the example changes the built-in rule " << tag;
    } else {
      bool star = tag.find('*') != std::string::npos;
      wildcard = wildcard || star;
      expected.push_back({tag, limit, star});
    }
  }
  EXPECT_TRUE(wildcard) << "the example shows a wildcard rule";
  EXPECT_EQ(view(conf.Concurrency.Rules), expected);
}

}  // namespace
}  // namespace kestrane::config
