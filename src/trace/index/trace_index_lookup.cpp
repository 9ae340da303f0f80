#include "trace/index/trace_index_lookup.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_members.hpp"
#include "trace/index/trace_index.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

// The classification overlay of the session `id`, when it is an object.
const json *lookup_overlay_of(const TraceStore &store, std::string_view id) {
  if (store.classification_overlay.empty()) return nullptr;
  auto overlay = store.classification_overlay.find(std::string(id));
  if (overlay == store.classification_overlay.end() || !overlay->second.is_object()) return nullptr;
  return &overlay->second;
}

const json *lookup_overlay_of(const TraceStore &store, const SessionEntryFields &fields) {
  return fields.has_id() ? lookup_overlay_of(store, fields.id()) : nullptr;
}

// An entry's source and key as the writer's session lookup sees them: the
// classification overlay's when it has the member, else the entry's own (null when it
// has none).
json effective_source(const json *overlay, const SessionEntryFields &fields) {
  if (overlay != nullptr && overlay->contains("source")) return (*overlay)["source"];
  return fields.source();
}

json effective_key(const json *overlay, const SessionEntryFields &fields) {
  if (overlay != nullptr && overlay->contains("clientConversationKey")) return (*overlay)["clientConversationKey"];
  return fields.conversation_key();
}

// The map key of a source and a conversation key; none for a source that is neither
// text nor null (such sources are answered by a scan, where JSON equality decides).
std::optional<std::string> conversation_key_of(const json &source, const json &key) {
  if (!key.is_string() || !(source.is_string() || source.is_null())) return std::nullopt;
  // "<length of the source part>:" then the source part ("s" and the source, or "n")
  // and the key, made in one buffer.
  const std::string_view source_text =
      source.is_string() ? std::string_view(source.get_ref<const std::string &>()) : "";
  const std::string &key_text = key.get_ref<const std::string &>();
  std::string conversation = std::to_string(source_text.size() + 1);
  conversation.reserve(conversation.size() + 2 + source_text.size() + key_text.size());
  conversation += ':';
  conversation += source.is_string() ? 's' : 'n';
  conversation += source_text;
  conversation += key_text;
  return conversation;
}

std::string entry_conversation(const TraceStore &store, const SessionEntryFields &fields) {
  const json *overlay = lookup_overlay_of(store, fields);
  return conversation_key_of(effective_source(overlay, fields), effective_key(overlay, fields)).value_or("");
}

// The digest a conversation is listed under; 0 for none.
std::uint32_t conversation_digest(const std::string &conversation) {
  if (conversation.empty()) return 0;
  const std::uint64_t digest = std::hash<std::string>{}(conversation);
  const auto folded = static_cast<std::uint32_t>(digest ^ digest >> 32);
  return folded == 0 ? 1 : folded;
}

void build(TraceStore &store) {
  ConversationLookup &lookup = store.conversations;
  lookup = ConversationLookup();
  const SessionEntryList &sessions = store.sessions;
  lookup.conversation_at.assign(sessions.size(), 0);
  // Ids seen, by digest: two entries with one digest are taken for one id listed twice.
  std::unordered_map<std::uint64_t, bool> seen;
  seen.reserve(sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const SessionEntryFields &fields = sessions.fields(i);
    if (!fields.is_object() || !fields.has_id()) continue;
    if (!seen.emplace(std::hash<std::string_view>{}(fields.id()), true).second) lookup.duplicate_ids = true;
    const std::uint32_t digest = conversation_digest(entry_conversation(store, fields));
    lookup.conversation_at[i] = digest;
    if (digest != 0) lookup.positions.add(digest, static_cast<std::uint32_t>(i));
  }
  lookup.sessions = sessions.size();
  lookup.built = true;
}

// Every position listed under `digest` still names an entry listed under it.
bool still_fits(TraceStore &store, std::uint32_t digest, const std::vector<std::uint32_t> &positions) {
  return std::all_of(positions.begin(), positions.end(), [&](std::uint32_t position) {
    if (position >= store.sessions.size()) return false;
    const SessionEntryFields &fields = store.sessions.fields(position);
    return fields.is_object() && fields.has_id() && conversation_digest(entry_conversation(store, fields)) == digest;
  });
}

void list_position(ConversationLookup &lookup, std::uint32_t digest, std::uint32_t position) {
  if (digest != 0) lookup.positions.add(digest, position);
}

// The positions whose source and key equal these, in list order, at most `most`.
std::vector<std::size_t> matching_positions(TraceStore &store, const json &source, const std::string &session_key,
                                            std::size_t most) {
  auto conversation = conversation_key_of(source, json(session_key));
  ConversationLookup &lookup = store.conversations;
  if (!lookup.built || lookup.sessions != store.sessions.size()) build(store);
  std::vector<std::size_t> matches;
  if (!conversation || lookup.duplicate_ids) {
    const json key(session_key);
    for (std::size_t i = 0; i < store.sessions.size() && matches.size() < most; ++i) {
      const SessionEntryFields &fields = store.sessions.fields(i);
      if (!fields.is_object() || !fields.has_id()) continue;
      const json *overlay = lookup_overlay_of(store, fields);
      if (effective_source(overlay, fields) == source && effective_key(overlay, fields) == key) matches.push_back(i);
    }
    return matches;
  }
  const std::uint32_t digest = conversation_digest(*conversation);
  std::vector<std::uint32_t> listed = lookup.positions.positions(digest);
  if (!listed.empty() && !still_fits(store, digest, listed)) {
    build(store);
    listed = lookup.positions.positions(digest);
  }
  // In list order; an entry of another conversation with the same digest is passed.
  for (std::uint32_t position : listed) {
    const SessionEntryFields &fields = store.sessions.fields(position);
    if (entry_conversation(store, fields) != *conversation) continue;
    matches.push_back(position);
    if (matches.size() == most) break;
  }
  return matches;
}

}  // namespace

std::optional<std::string> conversation_session(TraceStore &store, const json &source, const std::string &session_key) {
  const std::vector<std::size_t> matches = matching_positions(store, source, session_key, 2);
  if (matches.size() != 1) return std::nullopt;
  return std::string(store.sessions.fields(matches.front()).id());
}

std::vector<std::size_t> conversation_positions(TraceStore &store, const json &source, const std::string &session_key) {
  return matching_positions(store, source, session_key, store.sessions.size());
}

void note_lookups_removed(TraceStore &store, const std::vector<std::size_t> &removed) {
  if (removed.empty()) return;
  store.session_positions.remove_positions(removed);
  ConversationLookup &lookup = store.conversations;
  if (!lookup.built) return;
  if (lookup.sessions != lookup.conversation_at.size() || removed.back() >= lookup.conversation_at.size()) {
    lookup = ConversationLookup();
    return;
  }
  std::size_t kept = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < lookup.conversation_at.size(); ++i) {
    if (next < removed.size() && removed[next] == i) {
      ++next;
      continue;
    }
    lookup.conversation_at[kept++] = lookup.conversation_at[i];
  }
  lookup.conversation_at.resize(kept);
  lookup.sessions = kept;
  lookup.positions = PositionLists();
  for (std::size_t i = 0; i < kept; ++i)
    list_position(lookup, lookup.conversation_at[i], static_cast<std::uint32_t>(i));
}

void note_session_conversation(TraceStore &store, const json &entry) {
  ConversationLookup &lookup = store.conversations;
  const json &id = base::json_member_or_null(entry, "id");
  if (!lookup.built || lookup.duplicate_ids || !entry.is_object() || !id.is_string()) return;
  const json *overlay = lookup_overlay_of(store, id.get_ref<const std::string &>());
  auto member = [&](const char *name) -> const json & {
    return overlay != nullptr && overlay->contains(name) ? (*overlay)[name] : base::json_member_or_null(entry, name);
  };
  const std::uint32_t digest =
      conversation_digest(conversation_key_of(member("source"), member("clientConversationKey")).value_or(""));
  auto position = session_position(store, id.get_ref<const std::string &>());
  if (!position) {
    // A new session: its entry is appended to the list next.
    const auto appended = static_cast<std::uint32_t>(lookup.sessions++);
    if (lookup.conversation_at.size() != appended) {
      lookup = ConversationLookup();
      return;
    }
    lookup.conversation_at.push_back(digest);
    list_position(lookup, digest, appended);
    return;
  }
  if (*position >= lookup.conversation_at.size()) {
    lookup = ConversationLookup();
    return;
  }
  const std::uint32_t listed = lookup.conversation_at[*position];
  if (listed == digest) return;
  if (listed != 0) lookup.positions.remove(listed, static_cast<std::uint32_t>(*position));
  lookup.conversation_at[*position] = digest;
  list_position(lookup, digest, static_cast<std::uint32_t>(*position));
}

void forget_session_lookups(TraceStore &store) {
  store.conversations = ConversationLookup();
  store.session_positions.clear();
}

}  // namespace tessary::trace
