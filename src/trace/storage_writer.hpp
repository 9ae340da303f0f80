#pragma once
// The trace writer: turns each finalized trace record into durable history.
//
// Session log `session-<id>.jsonl` (mode 600, append only): one compact JSON record
// per line, ended by "\n", each line flushed to stable storage before anything else
// changes. Bodies of 1,024 bytes or more are moved into the session's content store
// (see trace_content.hpp) and the line carries "_traceContent". After the line is on
// disk the session's summary in the index is updated and saved, the detail budget is
// applied and the record's summary is announced as "event: trace".
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/result.hpp"
#include "trace/trace_store.hpp"

namespace tessary::trace {

// The entry point for finalized records: takes a temporary write lease when the store
// holds none, checks the lease and the index file, then writes. With the
// block-on-error flag set, a failure becomes the store's blocking error.
Status write_record_with_lease(TraceStore &store, nlohmann::json record, const std::string &session_key);
Status write_trace_record(TraceStore &store, nlohmann::json record, const std::string &session_key);

}  // namespace tessary::trace
