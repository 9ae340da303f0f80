#pragma once
// Points Codex and Claude Code at the running gateway in one step and records both
// changes in gateway-recovery.json, from which the clients' files are put back when
// the gateway stops. The ledger is written before either file.
//
// gateway-recovery.json (two-space JSON, keys sorted):
//   before, managed      config.toml text before the change ("" = no file) and written
//   claude               [settings text before, text written], or null when Claude Code
//                        was not wired
//   claudeConfigPath     the Claude Code settings path used
//   codexManaged         a Codex connection was wired
//   codexOfficial        it was wired through Codex's own configuration
//   port                 the gateway port
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "clients/client_restore.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients {

// Written where the gateway supplies the credential itself, so no secret of the user
// is left in a client's file while it runs through the gateway.
inline constexpr const char *kCodexPlaceholderToken = "xyw-nzuhe-daimllpjckmu";
inline constexpr const char *kClaudePlaceholderToken = "vtaezhj-flnyt-laogyddjvaix";

// How the gateway start routes Codex.
struct CodexRoutePlan {
  std::optional<store::Provider> connection;  // none: Codex is not routed through the gateway
  // Served through Codex's own configuration (its login, or the provider its file
  // already names, connection id "client-codex").
  bool official = false;
  bool chatgpt_login = false;  // Codex's own login is a ChatGPT login
};

std::filesystem::path gateway_recovery_ledger_path(const std::filesystem::path &data_dir);

// Clients left as they were, with the reason: client id ("codex", "claude") -> message.
using SkippedClients = std::map<std::string, std::string, std::less<>>;

// Wires Codex (when the plan routes it) and Claude Code (when enabled and selected or
// taken over, and not among `left_out`). A client whose file is refused (a link,
// read-only, unreadable, changed outside...) is left untouched and answered with its
// reason, as are those in `left_out`; the other is wired all the same. Only a failure
// of the ledger or of a write fails the whole call.
Result<SkippedClients> wire_codex_and_claude_to_gateway(const ClientWiringState &state, std::uint16_t port,
                                                        const CodexRoutePlan &plan,
                                                        const SkippedClients &left_out = {});

// What the running gateway's ledger records of its takeover.
struct GatewayTakeoverTexts {
  bool codex_managed = false;
  // Only the two URL fields of Codex's file are the gateway's (Codex's own login).
  bool codex_url_only = false;
  // config.toml before the change and as written; set when `codex_managed`.
  std::string codex_before;
  std::string codex_written;
  // Claude Code's settings text before the change and as written, when it was wired.
  std::optional<std::pair<std::string, std::string>> claude;
  // The Claude Code settings path the ledger records.
  std::string claude_config_path;
};

// Nothing without a ledger; kGatewayLedgerDamaged when it is not one.
Result<std::optional<GatewayTakeoverTexts>> read_gateway_takeover_texts(const std::filesystem::path &data_dir);

// Puts back what the ledger records as wired: each file gets its earlier values where
// it still holds the written ones, and a value changed since refuses the whole restore
// without writing. Codex's file is written first; when Claude Code's write then fails,
// Codex's goes back to the text it had. A file that did not exist before is removed
// again when nothing else was added to it. A file that existed before and that the user
// has deleted since is left deleted and reported ("codex", "claude"); the other file is
// restored all the same. A file that cannot be read or parsed refuses, naming it, or,
// kept aside, is left as it is and reported as a deleted one is. Does nothing without a
// ledger; the ledger itself stays (the caller removes it, or keeps it aside with
// `keep_gateway_ledger_aside`, as it must when a client was reported).
Result<RestoreReport> restore_gateway_wiring(const ClientWiringState &state,
                                             DamagedFiles damaged = DamagedFiles::refuse);

// The same for a takeover record already read. Both files are checked and their
// restored texts computed first; `before_writes`, when given, runs only once that
// passed, and its failure stops the restore with nothing of the two files written.
Result<RestoreReport> restore_gateway_takeover(const ClientWiringState &state, const GatewayTakeoverTexts &texts,
                                               const std::function<Status()> &before_writes,
                                               DamagedFiles damaged = DamagedFiles::refuse);

// Copies the takeover ledger, its bytes unchanged, to `gateway-recovered-<Unix ms>.json`
// beside it; nothing without a ledger.
Status keep_gateway_ledger_aside(const std::filesystem::path &data_dir);

}  // namespace tessary::clients
