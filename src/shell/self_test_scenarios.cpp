/*
 * Picks one embedded script by the process arguments and wraps it into text that a page can
 * evaluate. The selection walks a fixed table and falls back to the comprehensive scenario; its
 * result then goes to self_test_script, which joins the shared prelude and the scenario in one
 * function called at once. Scenarios hold views, so the text behind them must outlive them.
 */
#include "shell/self_test_scenarios.hpp"

#include <nlohmann/json.hpp>

#include "platform/process_args.hpp"

namespace tessary::shell {

// Generated from src/shell/self_test_scenarios/*.js.
std::string_view self_test_prelude_script();
std::string_view self_test_comprehensive_script();
std::string_view self_test_setup_update_script();
std::string_view self_test_reminders_script();
std::string_view self_test_tray_script();
std::string_view self_test_performance_script();
std::string_view self_test_window_lifecycle_script();
std::string_view self_test_theme_script();
std::string_view self_test_application_reset_script();
std::string_view self_test_renderer_restart_script();
std::string_view self_test_provider_switch_script();
std::string_view self_test_routing_script();
std::string_view self_test_universal_script();

namespace {

// Any one of the switches selects the row. The script is a function, so its text is fetched for
// the chosen row alone.
struct Row {
  std::vector<std::string_view> switches;
  std::string_view name;
  std::string_view (*script)();
};

const std::vector<Row> &rows() {
  // Built once, on the first call. The order is the priority: "--smoke-theme --smoke-tray" selects
  // "tray", because that row comes first, whatever the order of the arguments.
  static const std::vector<Row> table = {
      {{"--smoke-setup-update", "--smoke-setup-restart"}, "setup-update", self_test_setup_update_script},
      {{"--smoke-reminders"}, "reminders", self_test_reminders_script},
      {{"--smoke-tray"}, "tray", self_test_tray_script},
      {{"--smoke-performance"}, "performance", self_test_performance_script},
      {{"--smoke-window-lifecycle"}, "window-lifecycle", self_test_window_lifecycle_script},
      {{"--smoke-theme"}, "theme", self_test_theme_script},
      {{"--smoke-application-reset"}, "application-reset", self_test_application_reset_script},
      {{"--smoke-renderer-restart"}, "renderer-restart", self_test_renderer_restart_script},
      {{"--smoke-provider-switch"}, "provider-switch", self_test_provider_switch_script},
      {{"--smoke-routing"}, "routing", self_test_routing_script},
      {{"--smoke-universal"}, "universal", self_test_universal_script},
  };
  return table;
}

}  // namespace

SelfTestScenario select_self_test_scenario(const std::vector<std::string> &arguments) {
  for (const Row &row : rows())
    for (std::string_view flag : row.switches)
      if (platform::has_argument(arguments, flag)) return {row.name, row.script()};
  return {"comprehensive", self_test_comprehensive_script()};
}

std::string self_test_script(const SelfTestScenario &scenario) {
  // The scenario runs inside the prelude's function, where `suite` and the helpers are.
  std::string script = "(function (suite) {\n";
  script += self_test_prelude_script();
  script += "\nrunScenario(async () => {\n";
  script += scenario.script;
  // dump() writes the name as a quoted literal, so "tray" ends the text with })("tray"); and
  // becomes `suite`. The line break before the brackets keeps a trailing line comment in the
  // script from swallowing them.
  script += "\n});\n})(" + nlohmann::json(std::string(scenario.name)).dump() + ");\n";
  return script;
}

}  // namespace tessary::shell
