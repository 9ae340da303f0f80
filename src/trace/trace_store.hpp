#pragma once
// Opening the trace store of a trace root: the shared store with its index read, its
// prices, theme and language, and its storage policy; and a new store for changed
// storage settings. The parts it is made of stand in the rooms below:
//   record/  what one exchange becomes: the record, its usage, pricing and classification;
//   files/   the stored files: session logs, content stores, the crash journal, the lease;
//   state/   the store's state in memory: entries, summaries, overlays, the page index;
//   index/   the index's work on it: reading and saving, the change log and its fold, the
//            detail budget and deletion, the group commit, the usage refresh;
//   writer/  records on their way in: capture, the record queue, the trace writer,
//            session and write leases, recovery, and the shared store behind its mutex.
#include <cstdint>
#include <filesystem>

#include "base/result.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/writer/shared_trace_store.hpp"

namespace tessary::trace {

// A new store for `trace_root`. A corrupt index (not JSON, or without a "sessions"
// array) loads as the empty index with a blocking error; the file keeps its bytes.
Result<TraceStoreHandle> load_trace_index(const std::filesystem::path &trace_root, std::uint64_t detail_budget,
                                          bool auto_cleanup, const std::filesystem::path &data_root);

// The storage settings a reopened store is built for.
struct TraceStorageSettings {
  double trace_warning_gb = 0;
  bool auto_cleanup = false;
  bool usage_only = false;
};
// A new store for the current settings carrying over the theme and language of
// `current` (locked first, then the new store).
Result<TraceStoreHandle> reopen_trace_store(const TraceStoreHandle &current, const std::filesystem::path &trace_root,
                                            const std::filesystem::path &data_root,
                                            const TraceStorageSettings &settings);

}  // namespace tessary::trace
