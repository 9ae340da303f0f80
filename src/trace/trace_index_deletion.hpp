#pragma once
// Deleting session details. The index is saved without the sessions before their files
// are removed, so a failed save never leaves the index listing logs that are gone; a
// failed removal leaves stray files that the next cleanup of all details removes.
#include <string>

#include "base/result.hpp"
#include "trace/trace_store.hpp"

namespace tessary::trace {

// Deletes the session and every session linked to it (same non-empty conversation key
// and source, and its title session). Unless `clear_usage`, their usage stays in
// "usageOnly". False when no listed session has that id.
Result<bool> delete_session_details(TraceStore &store, const std::string &session_id, bool clear_usage);
// Deletes the details of every session no capture holds, keeping their usage, and
// every stray "session-<24 hex>" log or content store in the trace root.
Status delete_session_files(TraceStore &store);

}  // namespace tessary::trace
