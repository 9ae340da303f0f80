#pragma once
// What a start needs of the trace index, kept by this implementation beside the stored
// files: the index as a store holds it in memory (its session entries with their decoded
// members, its usage-only summaries in their compressed blocks, the rest of the
// document), the digest of index.json's text with what a fold in place needs of it, and
// the size of the sessions' files. index.json holds a kilobyte or so per session or
// usage-only record, and parsing it grows with the history; this file is taken up in a
// fraction of that time.
//
// It lives in the data root, as `trace-index.cache`, and is written when the write
// lease is released with the whole index in index.json (no change log). It is only ever
// a copy: a cache is used only when it names this trace root, its bytes check against
// the SHA-256 at its end, index.json is still the very file it describes (device, inode,
// size and modification time) and no change log stands beside it; anything else, and
// the store reads index.json as before. The size of the sessions' files is used only
// while the trace root's directory entry is unchanged since (no file created, removed
// or renamed in it).
//
// Layout (numbers in the machine's byte order, texts as a 64-bit length and the bytes;
// for the same build only):
//   "tessary trace index cache 2\n", the trace root, index.json's identity (device,
//   inode, size, seconds and nanoseconds of its modification), its text's size and raw
//   SHA-256, the index without its entries and summaries as compact JSON, the state of
//   the running digest of the text up to its last usage-only summary with where that
//   stands (or a flag for none), the summaries' image (`UsageSummaryList::write_image`),
//   the entries' image (`SessionEntryList::write_image`, whose records the store then
//   reads from this file, kept open, instead of copying them); the raw SHA-256 of all of
//   that; then the size part: a flag, the trace root directory's identity and the
//   sessions' bytes, and its own SHA-256, written again in place alone when only the
//   trace root changed (a lease came and went).
#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "trace/state/trace_store_state.hpp"

namespace tessary::trace {

inline constexpr const char *kTraceIndexCacheName = "trace-index.cache";

// Writes the cache for the store as it now stands, when its index is whole in
// index.json and the cache does not describe it already. Nothing is written for a store
// with a blocking error, a change log or changes not yet saved. Failures only mean the
// next start reads index.json.
void save_start_cache(TraceStore &store);

// Fills a store being loaded (its trace root and data root set) from the cache, when one
// is valid for index.json as it now is; false when there is none, in which case the
// store is left as it was.
bool load_start_cache(TraceStore &store);

// The identity of the trace root's directory entry now; none when it is not a
// directory.
std::optional<TraceRootIdentity> trace_root_identity(const std::filesystem::path &trace_root);

}  // namespace tessary::trace
