#pragma once
// Process entry: one executable serves every process role. The role is chosen from the
// command line in a fixed order, the first matching test deciding:
//   --version (prints "tessary <version>"), --update-health-socket (the post-update
//   handshake, which then goes on with the later tests), --application-reset-worker,
//   --legacy-renderer-worker, --credential-store-diagnostic, guard G1
//   (--pilot-os-credentials), --export-credential-backup, --subscription-url,
//   --apply-linux-update (the update helper), --verify-linux-update, guard G2
//   (--smoke/--rpc/--pilot-webview-persistent/
//   --pilot-remove-webview-store need --pilot-root), guard G3 (readiness record), the
//   data root, --native-auth-token, and otherwise the application.
// Exit codes: 0 success (also a start handed over to a running instance); 1 a refused
// sign-in URL, a failed update helper, an unverified image, a failed gateway stop at the
// end of an "--rpc" run; 2 an argument, validation or start-up failure (text on
// standard error); 101 the application could not be built.
//
// A value option is the argument after the first occurrence of its flag (absent when
// the flag is last); a switch matches only an argument equal to it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell_messages.hpp"
#include "shell/update_roles.hpp"

namespace tessary::shell {

// The record shipped with the executable; only "productionReady" is read.
extern const char kReadinessRecord[];
// Whether a readiness record text says the build may start without an isolated root.
bool readiness_allows_start(const char *record);

// `--pilot-root`, else `--data-root`, else the platform's default data root.
std::filesystem::path choose_data_root(const std::vector<std::string> &arguments);

// Runs the role the arguments select; answers the exit code. The update roles and the
// update service come from `roles`.
int run_process(const std::vector<std::string> &arguments, const UpdateRoles &roles);

}  // namespace tessary::shell
