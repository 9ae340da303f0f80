/*
 * Runs the recovery steps in a fixed order and stops at the first that fails, handing back its
 * error text. Client files come first, then the gateway takeover ledger, the old helper and the
 * Copilot model list. Clients that had to be left alone are not failures: they come back as
 * reports, which are gathered in the state's `restore_reports`.
 */
#include "core/startup_recovery.hpp"

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "clients/claude/claude_settings.hpp"
#include "clients/claude_desktop/claude_desktop_restore.hpp"
#include "clients/claude_desktop/claude_desktop_sync.hpp"
#include "clients/claude_desktop/claude_desktop_transaction.hpp"
#include "clients/client_restore.hpp"
#include "clients/clients_messages.hpp"
#include "clients/copilot_direct.hpp"
#include "clients/gateway_wiring.hpp"
#include "clients/legacy/legacy_client_recovery.hpp"
#include "core/legacy_helper_cleanup.hpp"
#include "core/restore_reports.hpp"
#include "store/state_files.hpp"

namespace tessary::core {

namespace fs = std::filesystem;

namespace {

Result<clients::RestoreReport> recover_clients(const clients::ClientWiringState &wiring) {
  TSY_TRY(clients::recover_claude_desktop_transaction(wiring));
  // Called for its failure alone: the resolved path is dropped, but an error ends the recovery
  // before any later step.
  TSY_TRY(clients::resolve_claude_settings_path(wiring.data_dir, wiring.claude_dir, false));
  TSY_TRY(clients::recover_legacy_client_fields(wiring));
  // One client whose file cannot be read never keeps the others on a gateway that no
  // longer runs: it is left as it is and reported.
  return clients::restore_managed_client_blocks(wiring, std::nullopt, clients::DamagedFiles::keep_aside);
}

// The fields the restore reads, checked before anything is written.
Status check_ledger_fields(const nlohmann::json &ledger) {
  if (!ledger.is_object()) return fail(clients::kEvidenceFieldDamaged);
  // An absent `codexManaged` reads as null, which differs from false, so the two texts are
  // demanded then as well. Only an explicit false waives them.
  if (base::json_member_or_null(ledger, "codexManaged") != false) {
    const nlohmann::json *before = base::json_member(ledger, "before");
    const nlohmann::json *managed = base::json_member(ledger, "managed");
    if (before == nullptr || !before->is_string() || managed == nullptr || !managed->is_string())
      return fail(clients::kEvidenceFieldDamaged);
  }
  // A `claude` member that is no array passes unchecked. An array must begin with two texts: ["a"]
  // fails, ["a", "b", 3] passes.
  if (const nlohmann::json *claude = base::json_member(ledger, "claude"); claude != nullptr && claude->is_array()) {
    if (claude->size() < 2 || !(*claude)[0].is_string() || !(*claude)[1].is_string())
      return fail(clients::kEvidenceFieldDamaged);
  }
  return ok_status();
}

// Reading, parsing and checking all come before the first change, so a damaged ledger ends the
// function with the ledger still in its place. Without a ledger there is no takeover to undo and
// the report is empty.
Result<clients::RestoreReport> recover_gateway_takeover(const clients::ClientWiringState &wiring) {
  const fs::path ledger_path = clients::gateway_recovery_ledger_path(wiring.data_dir);
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(ledger_path));
  if (!text.has_value()) return clients::RestoreReport();
  auto ledger = base::try_parse_json(*text);
  if (!ledger) return fail(clients::kGatewayLedgerDamaged);
  TSY_TRY(clients::resolve_claude_settings_path(wiring.data_dir, wiring.claude_dir, false));
  TSY_TRY(check_ledger_fields(*ledger));
  // A Claude Desktop configuration that cannot be read stays as it is, with its ledger,
  // and is reported; Codex and Claude Code are put back all the same.
  std::optional<std::string> desktop_damage;
  // A failed plan is tolerated only when a damaged Claude Desktop file explains it; any other
  // failure ends the recovery here.
  if (Status planned = clients::claude_desktop_step_status(clients::plan_claude_desktop_restore(wiring)); !planned) {
    desktop_damage = clients::damaged_claude_desktop_file(wiring);
    if (!desktop_damage) return fail(planned.error());
  }
  TSY_TRY(clients::keep_gateway_ledger_aside(wiring.data_dir));
  TSY_ASSIGN_OR_RETURN(auto report, clients::restore_gateway_wiring(wiring, clients::DamagedFiles::keep_aside));
  // With a damaged file both the restore and the sync are skipped, and the reason goes into the
  // report instead.
  if (desktop_damage) {
    report.emplace(clients::kClaudeDesktopClientId, *desktop_damage);
  } else {
    TSY_TRY(clients::claude_desktop_step_status(clients::restore_claude_desktop_commit(wiring)));
    TSY_TRY(clients::claude_desktop_step_status(clients::sync_claude_desktop(wiring, false, 0)));
  }
  std::error_code ec;
  // Comes last, so a step that fails above returns without reaching it. A path that no longer
  // exists sets no error.
  fs::remove(ledger_path, ec);
  if (ec) return fail(ec.message());
  return report;
}

}  // namespace

// Reports are stored after each step, so those of the client restore remain when the takeover step
// fails. A newer reason for a client replaces the recalled one.
std::optional<std::string> run_startup_recovery(Dadod &state) {
  // What the end of the last run reported, then what this recovery finds.
  recall_restore_reports(state);
  const clients::ClientWiringState wiring = client_wiring_state(state);
  auto clients_back = recover_clients(wiring);
  if (!clients_back) return clients_back.error();
  for (auto &[client, reason] : *clients_back) state.restore_reports.insert_or_assign(client, std::move(reason));
  auto takeover_back = recover_gateway_takeover(wiring);
  if (!takeover_back) return takeover_back.error();
  for (auto &[client, reason] : *takeover_back) state.restore_reports.insert_or_assign(client, std::move(reason));
  if (auto cleaned = clean_up_legacy_gateway_helper(wiring); !cleaned) return cleaned.error();
  if (auto synced = clients::sync_copilot_direct_models(wiring, false); !synced) return synced.error();
  return std::nullopt;
}

}  // namespace tessary::core
