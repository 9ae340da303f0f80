/*
 * Turns the process arguments into self-test flags, a boot script and changes to the main window's
 * configuration. The flags are read first, because the script builder and the window adjustment
 * both take them as input. No state is kept between calls; the one object changed in place is the
 * configuration handed to adjust_main_window.
 */
#include "shell/shell_flags.hpp"

#include <charconv>

#include "base/json_members.hpp"
#include "base/script_json.hpp"
#include "core/renderer_preferences.hpp"
#include "platform/process_args.hpp"
#include "platform/webview_stores.hpp"

namespace tessary::shell {

using platform::argument_value;
using platform::has_argument;

namespace {

// Runs only on the front end's own pages (and plain http pages, where the self-test
// serves copies of them): what the migration carried over and what the page found in
// its storage when it started.
std::string preference_probe_script(const nlohmann::json &values) {
  nlohmann::json keys = nlohmann::json::array();
  for (const auto &[key, value] : values.items()) keys.push_back(key);  // ascending: the object is sorted
  // The leading semicolon ends whatever statement the script before it left open. Each storage
  // read has its own try, so one that throws gives null for that key and the rest are still read;
  // a key that was never stored also reads as null.
  return ";(function () {\n"
         "  var protocol = window.location.protocol;\n"
         "  if (protocol !== \"" +
         std::string(kAssetScheme) +
         ":\" && protocol !== \"http:\") return;\n"
         "  var expected = " +
         base::script_safe_json(values) +
         ";\n"
         "  var keys = " +
         base::script_safe_json(keys) +
         ";\n"
         "  var boot = {};\n"
         "  keys.forEach(function (key) {\n"
         "    try { boot[key] = window.localStorage.getItem(key); } catch (error) { boot[key] = null; }\n"
         "  });\n"
         "  window.__nativeRendererPreferencesExpected = expected;\n"
         "  window.__nativeRendererPreferencesBoot = boot;\n"
         "})();\n";
}

}  // namespace

// One "+" is removed by hand because from_chars accepts no plus sign, and for an unsigned type no
// minus either. So "+7" gives 7, while "+", "++7" and "-7" give nothing. Comparing `end` with the
// end of the text rejects "12a", and the last test rejects 256, which still fits in `unsigned`.
std::optional<int> parse_small_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return static_cast<int>(value);
}

SelfTestFlags read_self_test_flags(const std::vector<std::string> &arguments) {
  SelfTestFlags flags;
  flags.smoke = has_argument(arguments, "--smoke");
  if (!flags.smoke) return flags;
  if (auto value = argument_value(arguments, "--smoke-renderer-restart")) {
    // A stage such as "0", "10" or "x" leaves restart_stage empty, so this argument alone then
    // does not turn on the preference self-test below.
    auto stage = parse_small_unsigned(*value);
    if (stage && *stage >= 1 && *stage <= 9) flags.restart_stage = stage;
  }
  // Must follow the stage parsing, whose result it reads, and precede the sentinel, which depends
  // on it.
  flags.preference_self_test = has_argument(arguments, "--smoke-application-reset") ||
                               flags.restart_stage.has_value() ||
                               has_argument(arguments, "--smoke-renderer-preferences");
  flags.storage_sentinel = flags.preference_self_test && has_argument(arguments, "--smoke-storage-sentinel");
  return flags;
}

std::string build_boot_script(const nlohmann::json &migration, const SelfTestFlags &flags) {
  std::string script = core::renderer_preferences_boot_script(migration);
  if (flags.preference_self_test) {
    // Missing or non-object values become an empty object, so the probe still defines both of its
    // globals, just without keys.
    const nlohmann::json *values = base::json_member(migration, "values");
    script += preference_probe_script(values != nullptr && values->is_object() ? *values : nlohmann::json::object());
  }
  if (flags.restart_stage)
    script += ";window.__nativeRendererRestartStage=" + std::to_string(*flags.restart_stage) + ";";
  if (flags.storage_sentinel) script += ";window.__nativeRendererPreferencesSentinel=true;";
  return script;
}

Result<MainWindowStore> adjust_main_window(WindowConfig &main, const std::vector<std::string> &arguments,
                                           const SelfTestFlags &flags) {
  // The steps edit `main` directly, so when the store check fails the earlier changes, such as
  // incognito, remain in it. "--pilot-webview-persistent" has no effect without "--pilot-root".
  MainWindowStore store = MainWindowStore::persistent;
  if (flags.smoke) main.background_throttling = false;
  const bool pilot_root = argument_value(arguments, "--pilot-root").has_value();
  if (pilot_root) {
    main.incognito = true;
    store = MainWindowStore::ephemeral;
    if (has_argument(arguments, "--pilot-webview-persistent")) {
      TSY_TRY(platform::check_persistent_webview_support());
      main.create = false;
      store = MainWindowStore::isolated;
    }
  }
  if (pilot_root && flags.smoke && !flags.preference_self_test) main.page = "index.html?tour=1";
  if (has_argument(arguments, "--launch-hidden")) main.visible = false;
  return store;
}

}  // namespace tessary::shell
