#pragma once
// The self-test scenarios of "--smoke" runs: plain scripts compiled into the executable,
// one of which the page-load handler evaluates in the main page after every finished
// load. The process arguments choose it; the first switch of the table present wins,
// and without any the comprehensive scenario runs.
//
// Every script runs after a shared prelude (prelude.js) that waits for the main page,
// counts the passed checks, records progress and always ends with one report
// {"suite", "passed", "checks", "error", "elapsedMs", "pageErrors", ...}.
#include <string>
#include <string_view>
#include <vector>

namespace tessary::shell {

struct SelfTestScenario {
  std::string_view name;    // "tray", the report's "suite"
  std::string_view script;  // without the prelude
};

// The scenario the arguments select.
SelfTestScenario select_self_test_scenario(const std::vector<std::string> &arguments);

// The text to evaluate for `scenario`: the prelude, the suite name, the script.
std::string self_test_script(const SelfTestScenario &scenario);

}  // namespace tessary::shell
