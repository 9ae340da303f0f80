#pragma once
// Undoing, at start-up, what an older generation that ran its own local trace proxy
// changed in the clients' configuration files. It runs on every start until its
// ledgers are gone, in this order (the first refusal ends it):
//   1. the client field ledgers, Claude Code then Codex;
//   2. the older Claude Desktop state (legacy_desktop_recovery.hpp);
//   3. the Codex local-proxy suspension record, 4. the Codex image-generation switch
//      record (legacy_codex_records.hpp);
//   5. the older Codex direct-connection ledgers (legacy_codex_recovery.hpp).
// Nothing is guessed: a field goes back only while it holds exactly what the older proxy
// wrote, and a ledger is deleted only after it was archived and while it still holds
// the text read. Work finished before a refusal stays done; the next start goes on.
//
// Client field ledger: <data>/trace-client-backups/<client>.json (client "claude" or
// "codex", at most 16 MiB):
//   {"client", "version": 1 | 2, "configPath", "writtenLocalUrl",
//    "originalContent" (version 1: the file's text before the edit),
//    "fields": [field record, at most 256], "fileExisted", "writtenContent" (version 2)}
// Field records: legacy_field_edits.hpp.
// Archive copy: <data>/legacy-recovery-<client>-<sha256 of the ledger's text>.json,
// the ledger's bytes, written once.
// Result file: <data>/legacy-recovery-result.json, compact JSON, keys sorted:
//   {"clients": [{"archive": {"Unix": [bytes of the archive's file name]}, "client",
//                 "conflicts": [text], "unresolvedLocal": bool}], "version": 1}
// listing the ledgers handled by the latest run that handled one.
#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients {

Status recover_legacy_client_fields(const ClientWiringState &state);

}  // namespace tessary::clients
