/*
 * Finds the one session that belongs to a source and conversation key, without passing over the
 * whole list each time. A lookup in the store maps each conversation to its session ids; it is
 * built on first use, kept current by `note_session_conversation` and checked against the entries
 * before an answer is taken from it. It is rebuilt when the number of sessions differs or a listed
 * id no longer fits. Cases the map cannot represent fall back to a scan.
 */
#include "trace/trace_index_lookup.hpp"

#include <algorithm>
#include <vector>

#include "base/json_members.hpp"
#include "trace/trace_index.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

// An entry's member as the writer's session lookup sees it: the classification
// overlay's when it has the member, else the entry's own (null when it has none).
const json &effective_member(const TraceStore &store, const json &own, const std::string &id, const char *name) {
  // The overlay wins as soon as it has the member, even when its value there is null. The result
  // refers into the overlay or to `own`, so it must not outlive either.
  auto overlay = store.classification_overlay.find(id);
  if (overlay != store.classification_overlay.end() && overlay->second.is_object() && overlay->second.contains(name)) {
    return overlay->second[name];
  }
  return own;
}

const json &effective_source(const TraceStore &store, const SessionEntryFields &fields) {
  return effective_member(store, fields.source, fields.id, "source");
}

const json &effective_key(const TraceStore &store, const SessionEntryFields &fields) {
  return effective_member(store, fields.conversation_key, fields.id, "clientConversationKey");
}

// The map key of a source and a conversation key; none for a source that is neither
// text nor null (such sources are answered by a scan, where JSON equality decides).
std::optional<std::string> conversation_key_of(const json &source, const json &key) {
  // The length prefix keeps pairs apart: source "a" with key "bc" gives "2:sabc", while "ab" with
  // "c" gives "3:sabc". The "s" or "n" separates a text source from null, so a null source with
  // key "k1" gives "1:nk1".
  if (!key.is_string() || !(source.is_string() || source.is_null())) return std::nullopt;
  const std::string source_text = source.is_string() ? "s" + source.get<std::string>() : "n";
  return std::to_string(source_text.size()) + ":" + source_text + key.get<std::string>();
}

std::string entry_conversation(const TraceStore &store, const SessionEntryFields &fields) {
  return conversation_key_of(effective_source(store, fields), effective_key(store, fields)).value_or("");
}

// The first two matching ids in list order, as a pass over every entry finds them.
std::vector<std::string> scan_matches(const TraceStore &store, const json &source, const std::string &session_key) {
  // Two matches are enough, as the caller only distinguishes exactly one from none or several.
  std::vector<std::string> matches;
  for (std::size_t i = 0; i < store.sessions.size(); ++i) {
    const SessionEntryFields &fields = store.sessions.fields(i);
    if (!fields.is_object || !fields.has_id) continue;
    if (effective_source(store, fields) == source && effective_key(store, fields) == session_key) {
      matches.push_back(fields.id);
      if (matches.size() == 2) break;
    }
  }
  return matches;
}

// Starts from an empty lookup. Entries that are not objects or have no id are not listed, yet they
// count in `sessions`, which is compared with the size of the whole list. A repeated id sets
// `duplicate_ids`, which sends lookups to the scan, since an id then no longer identifies one
// entry.
void build(TraceStore &store) {
  ConversationLookup &lookup = store.conversations;
  lookup = ConversationLookup();
  const SessionEntryList &sessions = store.sessions;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const SessionEntryFields &fields = sessions.fields(i);
    if (!fields.is_object || !fields.has_id) continue;
    std::string conversation = entry_conversation(store, fields);
    if (!lookup.conversation_of.emplace(fields.id, conversation).second) lookup.duplicate_ids = true;
    if (!conversation.empty()) lookup.ids[conversation].push_back(fields.id);
  }
  lookup.sessions = sessions.size();
  lookup.built = true;
}

// Every id listed under `conversation` still names an entry of that conversation.
bool still_fits(TraceStore &store, const std::string &conversation, const std::vector<std::string> &ids) {
  // This notices ids that have left the conversation or the list, but not an entry that has joined
  // it. Such a change must be reported through `note_session_conversation`.
  return std::all_of(ids.begin(), ids.end(), [&](const std::string &id) {
    auto position = session_position(store, id);
    return position && entry_conversation(store, store.sessions.fields(*position)) == conversation;
  });
}

void unlist(ConversationLookup &lookup, const std::string &conversation, const std::string &id) {
  auto listed = lookup.ids.find(conversation);
  if (listed == lookup.ids.end()) return;
  auto at = std::find(listed->second.begin(), listed->second.end(), id);
  if (at != listed->second.end()) listed->second.erase(at);
  // An emptied list is erased, so the map holds only conversations that have a session.
  if (listed->second.empty()) lookup.ids.erase(listed);
}

}  // namespace

std::optional<std::string> conversation_session(TraceStore &store, const json &source, const std::string &session_key) {
  auto conversation = conversation_key_of(source, json(session_key));
  ConversationLookup &lookup = store.conversations;
  if (!lookup.built || lookup.sessions != store.sessions.size()) build(store);
  std::vector<std::string> matches;
  // The scan also serves a source that has no map key, such as a number.
  if (!conversation || lookup.duplicate_ids) {
    matches = scan_matches(store, source, session_key);
  } else {
    auto listed = lookup.ids.find(*conversation);
    if (listed != lookup.ids.end() && !still_fits(store, *conversation, listed->second)) {
      build(store);
      listed = lookup.ids.find(*conversation);
    }
    if (listed != lookup.ids.end()) matches = listed->second;
  }
  // Several sessions sharing the conversation give no answer rather than an arbitrary one.
  if (matches.size() != 1) return std::nullopt;
  return matches.front();
}

void note_session_conversation(TraceStore &store, const json &entry) {
  ConversationLookup &lookup = store.conversations;
  const json &id = base::json_member_or_null(entry, "id");
  // Nothing is updated while there is no usable map. With duplicate ids the count stays unchanged
  // too, so an appended entry makes the next lookup rebuild.
  if (!lookup.built || lookup.duplicate_ids || !entry.is_object() || !id.is_string()) return;
  const std::string &text = id.get_ref<const std::string &>();
  SessionEntryFields fields;
  fields.id = text;
  fields.source = base::json_member_or_null(entry, "source");
  fields.conversation_key = base::json_member_or_null(entry, "clientConversationKey");
  std::string conversation = entry_conversation(store, fields);
  auto known = lookup.conversation_of.find(text);
  if (known == lookup.conversation_of.end()) {
    // A new session: its entry is appended to the list next.
    ++lookup.sessions;
    known = lookup.conversation_of.emplace(text, std::string()).first;
  } else if (known->second == conversation) {
    return;
  } else {
    unlist(lookup, known->second, text);
  }
  // An entry without a map key is remembered with an empty conversation but not listed, so it can
  // still be moved once it gains a key.
  known->second = conversation;
  if (!conversation.empty()) lookup.ids[conversation].push_back(text);
}

// Both are dropped together because `still_fits` reaches entries through `session_position`, and
// the two must describe the same session list.
void forget_session_lookups(TraceStore &store) {
  store.conversations = ConversationLookup();
  store.session_positions.clear();
}

}  // namespace tessary::trace
