#pragma once
// Undoing a takeover of a client's configuration from its evidence: exactly what the
// takeover changed goes back, whatever the user changed since stays, and a value the
// takeover wrote that someone else changed refuses the whole restore. The restore runs
// in two phases: every record of every client is checked and its restored text
// computed first; only when all pass are files written and evidence files removed, so
// a refusal writes nothing.
//
// A file the user deleted since the takeover needs nothing put back and is never made
// again: its records are kept aside in `client-wiring-<client id>-kept-<Unix ms>.json`,
// the client's other files are restored as usual, and the client is reported. Such a
// client never holds up the others. A file that cannot be read or parsed (an unfinished
// edit, a file made unreadable) refuses the restore, naming the file, or, where the
// caller asks for it (`DamagedFiles::keep_aside`), is handled as a deleted one is, only
// left as it is.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients {

// <data dir>/client-wiring-<client id>.json, the evidence of a client's takeover.
std::filesystem::path client_wiring_evidence_path(const std::filesystem::path &data_dir, std::string_view client_id);
// <data dir>/client-direct-vscode.json, the evidence of the VS Code direct connection.
std::filesystem::path copilot_direct_evidence_path(const std::filesystem::path &data_dir);

// Clients whose restore kept evidence aside instead of putting a file back: client id
// -> the reason shown to the user.
using RestoreReport = std::map<std::string, std::string, std::less<>>;

// What a restore does with a client's file it cannot read or parse. `refuse`: the whole
// restore refuses with the file's reason and writes nothing. `keep_aside`: that file stays
// as it is, its records (or ledger) are kept aside and the client is reported with the
// reason, while everything else is restored: for the end of the process and the
// start-up's recovery, so that one file never keeps the other clients on a gateway that
// no longer runs.
enum class DamagedFiles { refuse, keep_aside };

// The reason given for such a file: what happened, what was kept, the file and why.
std::string damaged_file_reason(const std::filesystem::path &file, std::string_view cause);

// Restores one client, or with no id every client that has a configuration writer;
// answers the clients whose deleted (or, kept aside, damaged) files were reported.
Result<RestoreReport> restore_managed_client_blocks(const ClientWiringState &state,
                                                    std::optional<std::string_view> client_id,
                                                    DamagedFiles damaged = DamagedFiles::refuse);

// Undoes the VS Code direct connection.
Status restore_copilot_direct_models(const ClientWiringState &state);

}  // namespace tessary::clients
