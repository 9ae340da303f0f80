/*
 * Plans a full reset of the data root and hands the plan to a worker process. reset_application
 * checks the request, prepare_application_reset refuses or builds a job of stamped moves and
 * client files, and launch_reset_worker records the job and waits for the worker's ready line. The
 * entries themselves are not moved here; this side only creates the backup folders and writes the
 * job and its records. Preparing must come first, because the launch validates and rewrites the
 * job that preparing made.
 */
#include "core/application_reset.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "accounts/claude_sign_in.hpp"
#include "accounts/copilot_sign_in.hpp"
#include "accounts/cursor_sign_in.hpp"
#include "accounts/grok_sign_in.hpp"
#include "accounts/native_auth.hpp"
#include "accounts/sign_in_flows.hpp"
#include "base/ascii_text.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/lexical_paths.hpp"
#include "base/utf8_text.hpp"
#include "clients/claude_desktop/claude_desktop_restore.hpp"
#include "clients/client_repair.hpp"
#include "clients/client_restore.hpp"
#include "clients/codex/codex_config.hpp"
#include "core/core_messages.hpp"
#include "core/gateway_control.hpp"
#include "core/operation_gate.hpp"
#include "platform/announcing_child.hpp"
#include "platform/full_sync.hpp"
#include "platform/paths.hpp"
#include "platform/process_args.hpp"
#include "platform/random.hpp"
#include "store/credential_store.hpp"
#include "store/state_files.hpp"

namespace tessary::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The worker's first line must be exactly this text once ASCII white space around it is trimmed.
constexpr const char *kReadyLine = "tessary-reset-ready";

// A kind that was never tried has no entry and counts as settled. A cancelled flow still counts as
// unsettled.
bool unsettled_flow(const accounts::SignInFlows &flows, std::string_view kind) {
  auto flow = flows.by_kind.find(kind);
  if (flow == flows.by_kind.end()) return false;
  const std::string &status = flow->second.status;
  return status == "waiting" || status == "exchanging" || status == "cancelled";
}

// What must be finished before a reset; nothing is changed.
Status check_reset_allowed(const Dadod &state) {
  if (state.sign_in_flows) {
    const accounts::SignInFlows &flows = *state.sign_in_flows;
    std::lock_guard lock(flows.mutex);
    // The last kind used is tested first so that it gets its own message; the loop then catches a
    // flow of another kind that is still open.
    if (!flows.last_kind.empty() && unsettled_flow(flows, flows.last_kind)) return fail(kResetAuthorizationPending);
    for (std::string_view kind : {accounts::kOfficialKind, accounts::kGrokKind, accounts::kClaudeKind,
                                  accounts::kCopilotKind, accounts::kCursorKind})
      if (unsettled_flow(flows, kind)) return fail(kResetAuthorizationProcessAlive);
  }
  {
    std::lock_guard lock(state.update_state->mutex);
    const std::string_view status = base::json_text_member(state.update_state->document, "status");
    if (status == "downloading" || status == "installing") return fail(kResetUpdateRunning);
  }
  if (const auto &failure = state.settings.load_failure()) return fail(*failure);
  if (state.startup_recovery_error) return fail(*state.startup_recovery_error);
  // A reset record that already exists means an earlier reset has not been completed or cleaned
  // up, so a second one must not be planned over it.
  TSY_ASSIGN_OR_RETURN(auto record, store::reset_record_path(state.data_root));
  TSY_ASSIGN_OR_RETURN(auto present, store::path_present(record));
  if (present) return fail(kResetRecoveryPending);
  return ok_status();
}

// The trace and log roots that lie outside the data root, each once, none inside
// another.
Result<std::vector<fs::path>> external_roots(const Dadod &state, const std::vector<fs::path> &client_dirs) {
  const fs::path &root = state.data_root;
  const fs::path home = platform::home_dir();
  std::vector<fs::path> collected;
  for (const fs::path &r :
       {store::trace_root_dir(root, state.settings.settings), store::log_root_dir(root, state.settings.settings)}) {
    // Overlap is refused in both directions: a trace root inside a client folder would take client
    // files along, and a client folder inside a trace root would be moved with it.
    for (const fs::path &client : client_dirs)
      if (base::path_is_at_or_under(r, client) || base::path_is_at_or_under(client, r))
        return fail(kResetTraceOverlapsClients);
    if (base::path_is_at_or_under(root, r)) return fail(kResetTraceCoversApp);
    TSY_ASSIGN_OR_RETURN(auto present, store::path_present(r));
    // A root below the data root moves with the data root's own entries, and a missing one has
    // nothing to move.
    if (base::path_lies_under(r, root) || !present) continue;
    TSY_TRY(store::check_reset_dir(r));
    // Refuses a root whose entries would be far more than traces or logs: the top of the file
    // system, a path without a parent, the home folder or a folder above it.
    if (r.parent_path() == r || r.parent_path().empty() || (!home.empty() && base::path_is_at_or_under(home, r)))
      return fail(kResetDataDirTooBroad);
    // Together with the erase below this keeps only outermost roots, whichever comes first. With
    // /t and then /t/logs the second is skipped; with /t/logs and then /t the first is dropped, so
    // no entry is planned twice.
    if (std::any_of(collected.begin(), collected.end(),
                    [&](const fs::path &kept) { return base::path_is_at_or_under(r, kept); }))
      continue;
    std::erase_if(collected, [&](const fs::path &kept) { return base::path_lies_under(kept, r); });
    collected.push_back(r);
  }
  return collected;
}

// Directory iteration has no defined order, so the paths are sorted to give the plan a repeatable
// one.
Result<std::vector<fs::path>> list_entries(const fs::path &dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return platform::os_error(ec.value());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The stamp describes the source as it stands at planning time and travels in the job with the
// move.
Status plan_move(store::ResetJob &job, const fs::path &source, const fs::path &destination) {
  TSY_ASSIGN_OR_RETURN(auto stamp, store::stamp_path(source));
  job.moves.push_back({source, destination, std::move(stamp)});
  return ok_status();
}

// The clients' configuration files, each kept first in a repair record.
Status plan_client_files(store::ResetJob &job, const clients::ClientWiringState &wiring) {
  const std::array<std::pair<const char *, fs::path>, 4> files = {{
      {"codex-config", clients::codex_config_path(wiring.codex_home)},
      {"codex-auth", wiring.codex_home / "auth.json"},
      {"claude-settings", wiring.claude_dir / "settings.json"},
      {"claude-legacy", wiring.claude_dir / "claude.json"},
  }};
  for (const auto &[label, path] : files) {
    TSY_ASSIGN_OR_RETURN(auto present, store::path_present(path));
    if (!present) continue;
    const fs::path parent = path.parent_path();
    TSY_ASSIGN_OR_RETURN(auto parent_present, store::path_present(parent));
    if (parent.empty() || !parent_present) return fail(kInvalidClientDir);
    TSY_TRY(store::check_reset_dir(parent));
    TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(path));
    // The file was present a moment ago, so an empty optional means that it vanished in between.
    if (!text.has_value()) return fail(kClientFileChanged);
    TSY_TRY(clients::prepare_client_repair_backup(job.root, label, *text));
    TSY_ASSIGN_OR_RETURN(auto stamp, store::stamp_path(path));
    // The backup was made from `text` and the stamp from a later read of the file. Unequal hashes
    // mean an edit fell between the two, and the job would then list a file whose saved copy is
    // out of date.
    if (stamp.sha256 != base::sha256_hex(*text)) return fail(kClientConfigChangedDuringBackup);
    job.client_files.emplace_back(path, std::move(stamp));
  }
  return ok_status();
}

// Every entry that moves, in the order the worker moves them.
Status plan_moves(store::ResetJob &job, const std::vector<fs::path> &client_dirs, const std::vector<fs::path> &external,
                  const std::string &id) {
  const fs::path &root = job.root;
  const fs::path data = job.backup / "data";
  std::vector<fs::path> exclusions;
  // The whole top-level folder that leads to a client is left out, not just the client folder: for
  // a root /d and a client /d/codex/home the exclusion is /d/codex.
  for (const fs::path &client : client_dirs)
    if (base::path_lies_under(client, root)) exclusions.push_back(root / *client.lexically_relative(root).begin());

  TSY_ASSIGN_OR_RETURN(auto entries, list_entries(root));
  for (const fs::path &entry : entries) {
    const std::string name = entry.filename().string();
    if (name == kIsolationMarker || name == "pilot.lock") continue;
    // The running application's sign-in rendezvous: it removes the file itself on its
    // way out, before the worker moves anything, so a planned move would find it gone.
    if (name == accounts::kNativeAuthSessionFile) continue;
    if (std::find(exclusions.begin(), exclusions.end(), entry) != exclusions.end()) continue;
    TSY_TRY(plan_move(job, entry, data / name));
  }

  // An isolated root keeps its Codex home in place; only the logins in it go.
  if (std::find(exclusions.begin(), exclusions.end(), root / "codex") != exclusions.end()) {
    TSY_ASSIGN_OR_RETURN(auto codex_entries, list_entries(root / "codex"));
    bool created = false;
    for (const fs::path &entry : codex_entries) {
      const std::string name = entry.filename().string();
      // The test expects a path relative to the data root, hence the "codex/" in front of the bare
      // name.
      if (!store::is_credential_path("codex/" + name)) continue;
      // The target folder is created only at the first login found, so a Codex home without any
      // leaves no empty folder in the backup.
      if (!created) TSY_TRY(store::create_private_dir(data / "codex"));
      created = true;
      TSY_TRY(plan_move(job, entry, data / "codex" / name));
    }
  }

  // The external root itself stays and only its entries move. The index keeps archives apart when
  // two roots share a parent: they end in <id>-0 and <id>-1.
  for (std::size_t i = 0; i < external.size(); ++i) {
    const fs::path archive =
        external[i].parent_path() / (std::string(store::kResetArchivePrefix) + id + "-" + std::to_string(i));
    TSY_TRY(store::create_private_dir(archive));
    TSY_ASSIGN_OR_RETURN(auto outside, list_entries(external[i]));
    for (const fs::path &entry : outside) TSY_TRY(plan_move(job, entry, archive / entry.filename()));
  }
  return ok_status();
}

}  // namespace

Result<store::ResetJob> prepare_application_reset(Dadod &state, bool reset_client_configs) {
  TSY_TRY(check_reset_allowed(state));

  TSY_TRY(stop_idle_gateway(state));
  const clients::ClientWiringState wiring = client_wiring_state(state);
  // The clients' files are put back before anything is stamped, so the plan describes them in
  // their restored state. Restoring later would make the stamps stale.
  TSY_TRY(clients::restore_copilot_direct_models(wiring));
  if (auto restored = clients::restore_claude_desktop_commit(wiring); !restored.ok())
    return std::move(restored).take_error();

  const fs::path &root = state.data_root;
  const std::vector<fs::path> client_dirs = {wiring.codex_home, wiring.claude_dir, root / "clients", root / "desktop"};
  // A client folder that equals or contains the data root could not be left in place while the
  // data root is emptied.
  for (const fs::path &client : client_dirs)
    if (base::path_is_at_or_under(root, client)) return fail(kResetClientsCoverApp);
  TSY_ASSIGN_OR_RETURN(auto external, external_roots(state, client_dirs));

  TSY_ASSIGN_OR_RETURN(auto random, platform::random_bytes(16));
  // 16 random bytes give 32 hex digits, shared by the backup folder and the archives so that the
  // pieces of one reset can be matched.
  const std::string id = base::hex_encode(random);
  const fs::path parent = root.parent_path();
  if (parent.empty() || parent == root) return fail(kInvalidDataDir);

  store::ResetJob job;
  job.root = root;
  // The backup stands beside the data root, so listing the root's entries does not pick up the
  // backup itself.
  job.backup = parent / (std::string(store::kResetBackupPrefix) + id);
  TSY_TRY(store::create_private_dir(job.backup));
  TSY_TRY(store::create_private_dir(job.backup / "data"));
  job.manager_pid = static_cast<std::uint32_t>(::getpid());
  job.isolated = state.isolated;
  TSY_ASSIGN_OR_RETURN(auto identity, store::stamp_path(root));
  job.root_identity = std::move(identity);
  job.executable = platform::own_executable().string();
  const std::vector<std::string> arguments = platform::process_arguments();  // the program first
  // The program name is dropped because the job keeps the executable separately.
  if (!arguments.empty()) job.relaunch_args.assign(arguments.begin() + 1, arguments.end());
  const bool isolated_rpc = state.isolated && platform::has_argument(arguments, "--rpc");
  // The two test switches count only in an isolated "--rpc" run; in any other run the job asks for
  // a relaunch and no pause.
  job.relaunch = !(isolated_rpc && platform::has_argument(arguments, "--reset-test-no-relaunch"));
  job.test_pause = isolated_rpc && platform::has_argument(arguments, "--reset-test-pause-after-first-move");
  job.stage = "prepared";
  job.result = nullptr;

  // This must run before plan_moves: it writes repair records into the data root, and the listing
  // made afterwards then includes them in the moves.
  if (reset_client_configs) TSY_TRY(plan_client_files(job, wiring));
  TSY_TRY(plan_moves(job, client_dirs, external, id));

  const fs::path data = job.backup / "data";
  // plan_moves leaves the marker and the lock in the data root, so the backup gets its own fresh
  // ones here.
  TSY_TRY(store::replace_file_atomically(data / kIsolationMarker, kIsolationMarkerText));
  TSY_TRY(store::replace_file_atomically(data / "pilot.lock", ""));
  TSY_TRY(store::validate_reset_job(job));
  TSY_TRY(store::write_reset_job(job));
  return job;
}

Result<json> launch_reset_worker(Dadod &state, const store::ResetJob &prepared, const ResetWorkerStart &start) {
  store::ResetJob job = prepared;
  TSY_TRY(store::validate_reset_job(job));
  job.stage = "waiting-for-exit";
  TSY_TRY(store::write_reset_job(job));

  TSY_ASSIGN_OR_RETURN(auto record_path, store::reset_record_path(job.root));
  const std::string record = store::reset_record_text(job);
  {
    // O_EXCL makes the creation the deciding step: if a record already exists, the launch fails
    // instead of overwriting it. O_NOFOLLOW refuses a symbolic link at that path, and mode 0600
    // limits the file to its owner.
    platform::UniqueFd fd(::open(record_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(kResetRecoveryExists);
    TSY_TRY(platform::write_all(fd.get(), record));
    // The record is flushed to disk before the worker starts, so a crash after that point still
    // finds it.
    if (::fsync(fd.get()) != 0) return platform::os_error(errno);
  }

  // The start runs inside a lambda so that each of its early returns reaches the single place
  // below that removes the record.
  auto launched = [&]() -> Result<json> {
    const fs::path job_file = store::reset_job_path(job.backup);
    if (!base::is_valid_utf8(job_file.string())) return fail(kResetPathEncodingInvalid);
    std::vector<std::string> argv = {job.executable, "--application-reset-worker", job_file.string()};
    if (job.isolated) argv.insert(argv.end(), {"--pilot-root", job.root.string()});
    if (platform::process_has_argument("--pilot-os-credentials")) argv.push_back("--pilot-os-credentials");
    // The worker is this very program, whatever the job file or the environment say.
    auto child = platform::start_announcing_child(start.program.string(), argv);
    if (!child.ok()) return fail(kResetWorkerStartFailed);
    if (!child->output) return fail(kResetWorkerNotReady);
    const std::optional<std::string> line = platform::read_announcement(child->output.get(), start.ready_wait);
    if (!line || base::trim_ascii(*line) != kReadyLine) {
      // The child is killed and reaped before the record is removed, so it cannot go on with the
      // job after the failure has been reported.
      platform::kill_and_reap(child->pid);
      return fail(kResetWorkerStartIncomplete);
    }
    return json{{"backupPath", job.backup.string()}, {"restarting", true}};
  }();
  if (!launched.ok()) {
    TSY_TRY(store::remove_reset_record(job));
    return launched;
  }
  // Set only after the worker has answered; after a failed start the application stays usable and
  // a reset can be tried again.
  state.resetting = true;
  mark_reset_launched();
  return launched;
}

Result<json> reset_application(Dadod &state, const json &params) {
  if (!(state.isolated && state.rpc)) return fail(kResetNeedsMainWindow);
  const json *flag = params.is_object() ? base::json_member(params, "resetClientConfigs") : nullptr;
  // The option has no default: a missing flag or a value such as "true" in quotes is refused,
  // since it decides whether client files are removed.
  if (flag == nullptr || !flag->is_boolean()) return fail(kInvalidResetOption);
  TSY_ASSIGN_OR_RETURN(auto job, prepare_application_reset(state, flag->get<bool>()));
  return launch_reset_worker(state, job);
}

}  // namespace tessary::core
