#pragma once
// One download of a release archive: the manifest is fetched again and must equal the
// one the check stored; the archive is streamed to updates/download-<generation>.part,
// hashed as it arrives, stopped before the first byte beyond the announced size, and
// renamed to updates/Tessary-<version>.tar.zst only when size and SHA-256 match. It is
// never held in memory. Progress (transferred, total, percent, bytesPerSecond) goes into
// the state with every piece.
#include <stop_token>

#include "core/pilot_state.hpp"
#include "maintenance/update_source.hpp"
#include "maintenance/update_state.hpp"

namespace tessary::maintenance {

// Runs the download to its end (blocking). A stop request ends it like a cancelled
// generation; the outcome lands in the state only while the generation is the job's.
void run_update_download(core::UpdateState &state, const UpdateContext &context, const DownloadJob &job,
                         std::stop_token stop = {});

}  // namespace tessary::maintenance
