#pragma once
// What the last restore reported of the clients (a file deleted or unreadable, left as it
// is) outlives the process that found it: the end of a run keeps the reports in the data
// root, the next start shows them again, and they go once the gateway wires the clients
// anew.
//
// client-restore-reports.json (two-space JSON): one object, client id -> the reason.
#include <filesystem>

#include "base/result.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

std::filesystem::path restore_reports_path(const std::filesystem::path &data_root);

// At the end of a run: the state's reports go to the file, which is removed when there
// are none.
Status keep_restore_reports(const Dadod &state);
// At a start: the kept reports join the state's; a file that cannot be read is ignored.
void recall_restore_reports(Dadod &state);
// The clients are wired anew: the reports go, from the state and from the data root.
void clear_restore_reports(Dadod &state);

}  // namespace tessary::core
