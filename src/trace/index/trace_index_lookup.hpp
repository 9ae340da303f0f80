#pragma once
// Finding the session a conversation continues in: the sessions of the index by the
// source and conversation key they were written under, without a pass over the whole
// list for every new session (`ConversationLookup` in trace_store_state.hpp holds the state).
//
// The writer keeps the lookup, and the map of session positions beside it, in step
// with the entries it writes (`note_session_conversation`). Whatever else changes the
// list, an entry's "id", "source" or "clientConversationKey", or the classification
// overlay calls `forget_session_lookups`, and the next question builds them again. A
// list whose length differs from the one the lookup accounts for, or an answer naming
// an entry that no longer fits, also builds it again.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "trace/state/trace_store_state.hpp"

namespace tessary::trace {

// The id of the one session whose source and conversation key (each taken from the
// classification overlay when it has the member, else from the entry) equal `source`
// (JSON equality) and `session_key`; none when no session or more than one does.
std::optional<std::string> conversation_session(TraceStore &store, const nlohmann::json &source,
                                                const std::string &session_key);
// The writer counted a record in `entry`, which is listed in "sessions" or is about to
// be appended to it: the lookup lists it under its source and key as they now are.
void note_session_conversation(TraceStore &store, const nlohmann::json &entry);
// The positions of every session whose source and conversation key (each taken as
// `conversation_session` takes them) equal `source` (JSON equality) and `session_key`,
// in list order.
std::vector<std::size_t> conversation_positions(TraceStore &store, const nlohmann::json &source,
                                                const std::string &session_key);
// The entries at `removed` (ascending, their positions before the removal) left
// "sessions": the conversation lookup and the session positions follow the entries that
// moved down, without reading any entry.
void note_lookups_removed(TraceStore &store, const std::vector<std::size_t> &removed);
// Something other than the writer changed the list, an entry's id, source or key, or
// the classification overlay: the conversation lookup and the session positions are
// built again when next needed.
void forget_session_lookups(TraceStore &store);

}  // namespace tessary::trace
