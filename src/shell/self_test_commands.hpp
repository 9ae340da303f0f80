#pragma once
// The self-test commands of the command channel. A self-test run (an isolated root with
// "--smoke") drives the real window through a script that ends by handing its report to
// "pilot_smoke_report"; long scenarios record progress with "pilot_smoke_progress". Only
// the main window of such a run may call them, so ordinary runs never write the files.
//
// Payloads: pilot_smoke_report {"report": any JSON value}; pilot_smoke_progress
// {"checks": [text], "pending": text (optional)}; pilot_tray {"action", "report"}.
//
// Files in the data root, two-space JSON, replaced whole:
//   native-smoke.json            the report as received
//   native-smoke-progress.json   {"checks": [...], "pending": text|null, "passed": false}
#include <string>
#include <vector>

#include "core/pilot_state.hpp"
#include "shell/command_channel.hpp"
#include "shell/shell_app.hpp"
#include "shell/shell_messages.hpp"

namespace tessary::shell {

inline constexpr const char *kSmokeReportFile = "native-smoke.json";
inline constexpr const char *kSmokeProgressFile = "native-smoke-progress.json";

// Registers the three commands on `channel`; everything given outlives it.
void add_self_test_commands(CommandChannel &channel, ShellApp &app, core::SharedPilot &pilot,
                            const std::vector<std::string> &arguments);

}  // namespace tessary::shell
