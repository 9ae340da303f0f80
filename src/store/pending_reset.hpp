#pragma once
// Whether a reset of the data root was interrupted after the application had exited:
// its record (reset_job.hpp) still stands beside the root. The start-up asks before it
// takes the root, so that a resumed worker can take the data-directory lock itself.
#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace tessary::store {

// Nothing when no reset is pending, else the job file to resume; a message when the
// record or its job cannot be trusted or the reset needs the user. Never changes a file.
Result<std::optional<std::filesystem::path>> check_pending_reset(const std::filesystem::path &root);

}  // namespace tessary::store
