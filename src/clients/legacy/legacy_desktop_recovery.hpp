#pragma once
// Converting the record an older generation kept about its Claude Desktop changes into
// this application's desktop ledger (claude_desktop_ledger.hpp), once, inside one
// desktop transaction, so the regular restore and sync take over from there.
//
// Older record: <data>/claude-desktop-sync-state.json
//   {"version": 1, "mode": "official" | "direct" | "local" (missing = "local"),
//    "root" (the "3p" directory), "profilePath", "metaPath",
//    "configFiles": [{"path", "previousDeploymentMode": {"present", "value"}, "fileExisted"}],
//    "metaFileExisted", "writtenProfileContent", "previousProfileContent" (text or null),
//    "previousAppliedId": {"present", "value"}, "previousEntry": {"present", "value"},
//    "directFallbackProfileContent"?}
// Archive copies, written once before anything else changes ({} = SHA-256 of the
// older record's text):
//   legacy-recovery-desktop-{}.json        the older record's text
//   legacy-recovery-desktop-files-{}.json  {"files": [{"content", "path"}], "version": 1}
//                                          with the files' texts as they were found
// The desktop ledger written carries `legacySourceSha256`, the SHA-256 of the older
// record's text, so a run cut short after the conversion only removes the older record.
#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"

namespace tessary::clients {

Status recover_legacy_desktop_state(const ClientWiringState &state);

}  // namespace tessary::clients
