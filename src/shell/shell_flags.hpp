#pragma once
// What the process arguments change in the window shell before it is built: the
// self-test flags, the boot script every page runs before its own scripts, and the main
// window's configuration. All of the self-test switches matter only in isolated
// self-test runs ("--pilot-root" with "--smoke").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shell/shell_config.hpp"

namespace tessary::shell {

struct SelfTestFlags {
  bool smoke = false;
  // The value of "--smoke-renderer-restart" when it is a number from 1 to 9.
  std::optional<int> restart_stage;
  // "--smoke-application-reset", a restart stage, or "--smoke-renderer-preferences".
  bool preference_self_test = false;
  // "--smoke-storage-sentinel" with the preference self-test on.
  bool storage_sentinel = false;
};

// Without "--smoke" every flag is off.
SelfTestFlags read_self_test_flags(const std::vector<std::string> &arguments);

// A decimal number from 0 to 255 with an optional leading "+"; nothing otherwise.
std::optional<int> parse_small_unsigned(std::string_view text);

// The preference boot script of `migration` (the outcome of carrying over the older
// front end's preferences) followed by the self-test additions the flags ask for.
std::string build_boot_script(const nlohmann::json &migration, const SelfTestFlags &flags);

// Where the main window keeps its website data.
enum class MainWindowStore {
  persistent,  // the user's store
  ephemeral,   // nothing outlives the process (isolated runs)
  isolated,    // the isolated root's own named store ("--pilot-webview-persistent")
};

// Applies the start-up's changes to the main window's configuration, in order: background
// throttling off in self-test runs; private data in isolated runs, or the isolated root's
// own store with "--pilot-webview-persistent" (whose window the setup step creates
// instead of the shell); the guided tour page in self-test runs without the preference
// self-test; hidden with "--launch-hidden". Fails with the text the start-up prints
// (exit code 2) when a persistent store is asked for and this system cannot keep one.
Result<MainWindowStore> adjust_main_window(WindowConfig &main, const std::vector<std::string> &arguments,
                                           const SelfTestFlags &flags);

}  // namespace tessary::shell
