/*
 * Picks the process role from the command line, runs it and answers the exit code. The tests in
 * run_process are tried top to bottom and the first matching role returns, so the order of the
 * blocks decides what a command line with several flags does. Raising the file limit, a passed
 * health handshake and satisfied guards fall through to the next test. Update work is called
 * through the hooks in UpdateRoles, and an empty hook is refused. The data root for the token
 * helper and the desktop is chosen only after the guards.
 */
#include "shell/process_entry.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/release_stamp.hpp"
#include "core/pilot_state.hpp"
#include "platform/open_file_limit.hpp"
#include "platform/paths.hpp"
#include "platform/process_args.hpp"
#include "shell/credential_backup_export.hpp"
#include "shell/desktop_startup.hpp"
#include "shell/legacy_renderer_worker.hpp"
#include "shell/native_auth_token.hpp"
#include "shell/reset_worker.hpp"
#include "shell/shell_messages.hpp"
#include "shell/subscription_url_catcher.hpp"
#include "store/credential_diagnostics.hpp"
#include "store/state_files.hpp"

namespace tessary::shell {

namespace fs = std::filesystem;
using platform::argument_value;
using platform::has_argument;

// The assertion subtracts the terminating zero that sizeof counts. Changing true to false makes
// the text 65 bytes, so the build stops until the number is changed with it.
const char kReadinessRecord[] = "{\n  \"version\": 1,\n  \"productionReady\": true,\n  \"blockers\": []\n}\n";
static_assert(sizeof(kReadinessRecord) - 1 == 64);

namespace {

// A role whose work this build does not carry: refused rather than mistaken for a start
// of the application.
int refuse_role(const char *flag, int code) {
  std::cerr << "tessary: " << flag << " is not available in this build\n";
  return code;
}

// The report is printed whether or not the archive passed, so a caller gets the details from
// standard output and the verdict from the exit code.
int verify_update_archive(const std::vector<std::string> &arguments, const UpdateRoles &roles) {
  if (!roles.verify_update) return refuse_role("--verify-linux-update", 1);
  nlohmann::json report;
  const bool verified = roles.verify_update(arguments, &report);
  std::cout << base::wire_json(report) << "\n";
  return verified ? 0 : 1;
}

int run_update_helper_role(const std::vector<std::string> &arguments, const UpdateRoles &roles) {
  if (!roles.apply_update) return refuse_role("--apply-linux-update", 1);
  // The caller has already found the flag, so the search cannot end at end(). The hook gets the
  // flag's index: 1 for {"tessary", "--apply-linux-update", ...}.
  const auto at = std::find(arguments.begin(), arguments.end(), "--apply-linux-update");
  Status done = roles.apply_update(arguments, static_cast<std::size_t>(at - arguments.begin()));
  if (done.ok()) return 0;
  std::cerr << done.error() << "\n";
  return 1;
}

// The credential-store diagnostic: one operation on the data root's store, then exit. The
// self-test runs this same executable as its child.
int run_credential_diagnostic(const std::vector<std::string> &arguments, const std::string &operation) {
  const fs::path root = choose_data_root(arguments);
  // A relative root would name a different directory for each working directory, so it is refused
  // before the store is touched.
  if (root.empty() || !root.is_absolute()) {
    std::cerr << "The data root must be an absolute path.\n";
    return 2;
  }
  const fs::path self = platform::own_executable();
  Status done = store::run_credential_store_diagnostic(root,
                                                       {operation, argument_value(arguments, "--probe-id").value_or(""),
                                                        argument_value(arguments, "--probe-challenge").value_or("")},
                                                       self, [](std::string_view line) {
                                                         // Each line is flushed at once, since output to a
                                                         // pipe is otherwise held back until a buffer fills.
                                                         std::cout << line << "\n" << std::flush;
                                                       });
  if (done.ok()) return 0;
  std::cerr << done.error() << "\n";
  return 2;
}

// Keeps an unset variable (no value) apart from one set to an empty text, and copies the text
// because getenv's pointer may not survive a later change of the environment.
std::optional<std::string> environment_value(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Anything doubtful answers false: text that does not parse, a missing member, or a value such as
// 1 or "true" that is not a JSON boolean. The type test must come before get<bool>, which throws
// on other types.
bool readiness_allows_start(const char *record) {
  auto value = base::try_parse_json(record);
  if (!value) return false;
  const nlohmann::json *ready = base::json_member(*value, "productionReady");
  return ready != nullptr && ready->is_boolean() && ready->get<bool>();
}

// With both flags given, "--data-root /a --pilot-root /b" yields /b. The guards in run_process ask
// for --pilot-root itself, so --data-root alone does not satisfy them.
fs::path choose_data_root(const std::vector<std::string> &arguments) {
  if (auto root = argument_value(arguments, "--pilot-root")) return *root;
  if (auto root = argument_value(arguments, "--data-root")) return *root;
  return platform::default_data_root();
}

int run_process(const std::vector<std::string> &arguments, const UpdateRoles &roles) {
  if (has_argument(arguments, "--version")) {
    std::cout << base::release_version_line(base::release_version()) << "\n";
    return 0;
  }
  // Connections and trace files must not run into a desktop's low default soft limit.
  platform::raise_open_file_limit();
  // Only a failed handshake ends the process here. After a good one the same process goes on
  // through the tests below and can become the running application.
  if (has_argument(arguments, "--update-health-socket")) {
    if (!roles.health_handshake) return refuse_role("--update-health-socket", 2);
    if (Status healthy = roles.health_handshake(arguments); !healthy) {
      std::cerr << healthy.error() << "\n";
      return 2;
    }
  }
  // The worker writes its ready line to the stream passed here, so nothing else should be printed
  // to standard output before it.
  if (auto job = argument_value(arguments, "--application-reset-worker")) {
    Status done = run_reset_worker(*job, std::cout);
    if (done.ok()) return 0;
    std::cerr << done.error() << "\n";
    return 2;
  }
  if (auto dir = argument_value(arguments, "--legacy-renderer-worker"))
    return run_legacy_renderer_worker(*dir, argument_value(arguments, "--renderer-keys"));
  if (auto operation = argument_value(arguments, "--credential-store-diagnostic"))
    return run_credential_diagnostic(arguments, *operation);
  // This guard must stay above the export block, which returns. "--pilot-os-credentials
  // --export-credential-backup b --export-isolated-test" passes without a pilot root; without the
  // last flag it ends with 2.
  if (has_argument(arguments, "--pilot-os-credentials")) {
    const bool isolated_export = argument_value(arguments, "--export-credential-backup").has_value() &&
                                 has_argument(arguments, "--export-isolated-test");
    if (!argument_value(arguments, "--pilot-root") && !isolated_export) {
      std::cerr << kOsCredentialsGuard << "\n";
      return 2;
    }
  }
  if (auto source = argument_value(arguments, "--export-credential-backup")) {
    // The fields are filled by position: source, optional destination, original, isolated test.
    // The last two are both bool, so swapping them would still compile.
    auto line = export_credential_backup({*source, argument_value(arguments, "--export-destination"),
                                          has_argument(arguments, "--export-original"),
                                          has_argument(arguments, "--export-isolated-test")});
    if (!line.ok()) {
      std::cerr << line.error() << "\n";
      return 2;
    }
    std::cout << *line << "\n" << std::flush;
    return 0;
  }
  if (auto url = argument_value(arguments, "--subscription-url"))
    return catch_subscription_url(*url, environment_value("TSY_AUTH_URL_FILE"));
  if (has_argument(arguments, "--apply-linux-update")) return run_update_helper_role(arguments, roles);
  if (argument_value(arguments, "--verify-linux-update")) return verify_update_archive(arguments, roles);
  // Roles handled above have already returned and are not held to this rule. "--smoke --data-root
  // /a" ends with 2, because only --pilot-root counts.
  for (const char *flag : {"--smoke", "--rpc", "--pilot-webview-persistent", "--pilot-remove-webview-store"}) {
    if (has_argument(arguments, flag) && !argument_value(arguments, "--pilot-root")) {
      std::cerr << kPilotRootGuard << "\n";
      return 2;
    }
  }
  // The record compiled in above says true, so this lets every start through. With false, only a
  // run with --pilot-root would get past it.
  if (!readiness_allows_start(kReadinessRecord) && !argument_value(arguments, "--pilot-root")) {
    std::cerr << kVerificationBuildNoStart;
    return 2;
  }
  const fs::path data_root = choose_data_root(arguments);
  if (auto binding = argument_value(arguments, "--native-auth-token")) {
    const bool isolated = argument_value(arguments, "--pilot-root").has_value();
    auto token = run_native_auth_token_helper(data_root, *binding, isolated, arguments);
    if (!token) {
      std::cerr << token.error() << "\n";
      return 2;
    }
    // Standard output gets the token line and failures go to standard error, so a caller cannot
    // mistake an error text for a token.
    std::cout << *token << "\n" << std::flush;
    return 0;
  }
  // Reached when no role above matched, so an unknown flag also leads to a desktop start.
  return start_desktop(arguments, data_root, roles);
}

}  // namespace tessary::shell
