#pragma once
// Folding index.log into index.json in place. In usage-only mode every record adds a
// usage summary, and index.json grows with the history (about a kilobyte a record);
// writing it whole again to take in the log would cost in proportion to the history.
// The summaries are the last list of the file's text: after the last one stands only a
// short tail (the list's and "usageOnly"'s closing brackets, "usageResetAt", "version").
// When everything the log adds since index.json was written is summaries, the fold
// writes the new summaries and the tail over the old tail, so it costs what the log
// holds, whatever the size of the history. Anything else (an entry changed, a deletion,
// a new price rule) is written whole as before.
//
// A fold first appends to index.log whatever the commit has not yet put there, and a
// last line {"fold": {"at": N, "tail": text}}: index.json's text is its first N bytes
// followed by `tail`. Only then is index.json written from byte N on and synced, and the
// log removed. A kill in the middle leaves an index.json that does not parse; whoever
// reads it next takes its first N bytes and the tail, which is again the text the log
// continues, and replays the log (`restore_unfolded_index`). The next save then writes
// index.json whole.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "trace/state/trace_store_state.hpp"

namespace tessary::trace {

// Folds the log into index.json in place; false when the change cannot be folded (the
// caller writes index.json whole). Called with the lease verified, the pending files
// synced and index.json known unchanged.
Result<bool> fold_index_log(TraceStore &store);

// Notes the text of index.json just read (or written): how far its usage-only summaries
// reach and a running digest up to there, for the next fold. `index` is the index parsed
// from it and `summaries` the number of summaries it lists. Answers the text's digest.
IndexTextDigest note_index_text(TraceStore &store, std::string_view text, const nlohmann::json &index,
                                std::size_t summaries);

// After a kill in the middle of a fold: when `text` (the bytes of index.json, which did
// not parse) is the text index.log continues with its tail cut off and replaced, puts
// that text back into `text` and answers true.
bool restore_unfolded_index(const std::filesystem::path &trace_root, std::string &text);

// For tests: called at the stages of a fold (1: the log holds the fold, index.json is
// untouched; 2: part of the new text is written; 3: all of it is written and synced,
// the log not yet removed). Empty: none.
void set_index_fold_stage_hook_for_tests(std::function<void(int stage)> hook);

}  // namespace tessary::trace
