/*
 * Answers the commands a page sends during a self-test and keeps its results as JSON files in the
 * data root. add_self_test_commands puts three handlers on the channel: the tray command always
 * fails, and the two smoke commands require the main window and a run with --smoke. Progress is
 * checked for shape and size before it is written, while a report is stored as given and may then
 * end the application. Both take the data root from the shared state under its mutex.
 */
#include "shell/self_test_commands.hpp"

#include <chrono>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/utf8_text.hpp"
#include "platform/process_args.hpp"
#include "shell/shell_config.hpp"
#include "store/state_files.hpp"

namespace tessary::shell {

namespace fs = std::filesystem;
using platform::has_argument;

namespace {

constexpr std::size_t kMaxProgressChecks = 300;
// Counted in bytes, unlike the pending text, which is counted in code points.
constexpr std::size_t kMaxCheckBytes = 1024;
constexpr std::size_t kPendingCodePoints = 256;
// Long enough for the report's answer to reach the page before the process ends.
constexpr std::chrono::milliseconds kSmokeExitDelay{150};

Result<nlohmann::json> smoke_report(ShellApp &app, core::SharedPilot &pilot, const std::vector<std::string> &arguments,
                                    const std::string &window_label, const nlohmann::json &payload) {
  if (window_label != kMainWindowLabel || !has_argument(arguments, "--smoke")) return fail(kSmokeEvidenceRefused);
  // A payload without a report is not refused: null is stored in its place.
  const nlohmann::json *report = base::json_member(payload, "report");
  const nlohmann::json value = report != nullptr ? *report : nlohmann::json(nullptr);
  std::lock_guard lock(pilot.mutex);
  TSY_TRY(store::replace_file_atomically(pilot.state->data_root / kSmokeReportFile, base::stored_json(value)));
  // Reached only once the report is on disk, since a failed write returns above. A run that has a
  // gateway stays up. The posted call holds a reference to app, which must outlive the delay.
  if (has_argument(arguments, "--smoke-exit") && !pilot.state->gateway)
    app.post_after(kSmokeExitDelay, [&app] { app.request_exit(0); });
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> smoke_progress(core::SharedPilot &pilot, const std::vector<std::string> &arguments,
                                      const std::string &window_label, const nlohmann::json &payload) {
  if (window_label != kMainWindowLabel || !has_argument(arguments, "--smoke")) return fail(kSmokeProgressInvalid);
  const nlohmann::json *checks = base::json_member(payload, "checks");
  // The array test comes before the size test. Exactly 300 checks pass and 301 are refused.
  if (checks == nullptr || !checks->is_array() || checks->size() > kMaxProgressChecks)
    return fail(kSmokeProgressInvalid);
  for (const nlohmann::json &check : *checks)
    if (!check.is_string() || check.get_ref<const std::string &>().size() > kMaxCheckBytes)
      return fail(kSmokeProgressInvalid);
  // A missing pending member and a null one are treated alike; a number or an object is refused.
  const nlohmann::json *pending = base::json_member(payload, "pending");
  if (pending != nullptr && !pending->is_string() && !pending->is_null()) return fail(kSmokeProgressInvalid);
  fs::path data_root;
  {
    // Only the path is copied under the lock, so the file write below does not hold up other users
    // of the state.
    std::lock_guard lock(pilot.mutex);
    data_root = pilot.state->data_root;
  }
  // Passed is false whatever the page sent, so a progress file cannot be read as a finished,
  // successful run.
  nlohmann::json progress = {{"checks", *checks}, {"passed", false}, {"pending", nullptr}};
  // A long text is shortened, not refused: of 300 code points the first 256 are kept, and no
  // character is cut in the middle.
  if (pending != nullptr && pending->is_string())
    progress["pending"] =
        std::string(base::first_code_points(pending->get_ref<const std::string &>(), kPendingCodePoints));
  if (!store::replace_file_atomically(data_root / kSmokeProgressFile, base::stored_json(progress)).ok())
    return fail(kSmokeProgressUnsaved);
  return nlohmann::json(nullptr);
}

}  // namespace

// The handlers keep references to app, pilot and arguments, so all three must live as long as the
// channel can call them.
void add_self_test_commands(CommandChannel &channel, ShellApp &app, core::SharedPilot &pilot,
                            const std::vector<std::string> &arguments) {
  channel.add_command("pilot_tray", [](const std::string &, const nlohmann::json &) -> Result<nlohmann::json> {
    return fail(kTrayWindowRefused);
  });
  channel.add_command("pilot_smoke_report",
                      [&app, &pilot, &arguments](const std::string &label, const nlohmann::json &payload) {
                        return smoke_report(app, pilot, arguments, label, payload);
                      });
  channel.add_command("pilot_smoke_progress",
                      [&pilot, &arguments](const std::string &label, const nlohmann::json &payload) {
                        return smoke_progress(pilot, arguments, label, payload);
                      });
}

}  // namespace tessary::shell
