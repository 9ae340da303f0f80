#include "trace/session_entry_list.hpp"

#include <algorithm>

#include "base/ascii_text.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "trace/trace_classification.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

// Past this many changed positions the reader rebuilds anyway: listing them would only
// grow while nobody takes them.
constexpr std::size_t kSessionChangesListed = 4096;

std::optional<std::string> session_text_of(const json &value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

SessionListingFields decode_listing_fields(const json &entry) {
  SessionListingFields out;
  if (auto hidden = entry.find("hidden"); hidden != entry.end()) {
    out.has_hidden = true;
    out.hidden = *hidden == true;
  }
  if (auto tokens = entry.find("totalTokens"); tokens != entry.end()) {
    out.has_tokens = true;
    if (tokens->is_number()) out.tokens = tokens->get<double>();
  }
  if (auto usage = entry.find("usageByModel"); usage != entry.end()) {
    out.has_usage = true;
    out.cost = session_cost_usd(*usage);
  }
  if (auto hash = entry.find("titlePromptHash"); hash != entry.end()) {
    out.has_title_hash = true;
    out.title_hash = session_text_of(*hash);
  }
  if (auto prompt = entry.find("firstPrompt"); prompt != entry.end()) {
    out.has_prompt = true;
    if (prompt->is_string()) {
      std::string_view trimmed = base::trim_ascii(prompt->get_ref<const std::string &>());
      if (!trimmed.empty()) out.prompt_digest = base::sha256_hex(trimmed);
    }
  }
  if (auto whole = entry.find("firstPromptHash"); whole != entry.end()) {
    out.has_whole_prompt_hash = true;
    out.whole_prompt_hash = session_text_of(*whole);
  }
  if (auto started = entry.find("startedAt"); started != entry.end()) {
    out.has_started = true;
    if (started->is_string()) out.started_ms = base::rfc3339_to_unix_ms(started->get_ref<const std::string &>());
  }
  return out;
}

SessionEntryFields decode_session_fields(const json &entry) {
  SessionEntryFields fields;
  if (!entry.is_object()) return fields;
  fields.is_object = true;
  if (auto id = entry.find("id"); id != entry.end() && id->is_string()) {
    fields.id = id->get<std::string>();
    fields.has_id = true;
  }
  if (auto source = entry.find("source"); source != entry.end()) {
    fields.source = *source;
    fields.has_source = true;
  }
  if (auto key = entry.find("clientConversationKey"); key != entry.end()) {
    fields.conversation_key = *key;
    fields.has_conversation_key = true;
  }
  if (auto log = entry.find("jsonlPath"); log != entry.end() && log->is_string()) {
    fields.log = log->get<std::string>();
    fields.has_log = true;
  }
  if (auto updated = entry.find("updatedAt"); updated != entry.end() && updated->is_string())
    fields.updated_at = updated->get<std::string>();
  fields.trace_count = base::json_unsigned(base::json_member(entry, "traceCount")).value_or(0);
  fields.listing = decode_listing_fields(entry);
  fields.id.shrink_to_fit();
  fields.log.shrink_to_fit();
  return fields;
}

std::string compact_session_text(const json &entry) {
  std::string text = base::wire_json(entry);
  text.shrink_to_fit();
  return text;
}

}  // namespace

json SessionEntryList::at(std::size_t position) const {
  // Texts written here from trees: they always parse.
  return base::try_parse_json(texts_[position]).value_or(json());
}

void SessionEntryList::set(std::size_t position, const json &entry) {
  total_traces_ -= fields_[position].trace_count;
  texts_[position] = compact_session_text(entry);
  fields_[position] = decode_session_fields(entry);
  total_traces_ += fields_[position].trace_count;
  note_changed(position);
}

void SessionEntryList::push_back(const json &entry) {
  texts_.push_back(compact_session_text(entry));
  fields_.push_back(decode_session_fields(entry));
  total_traces_ += fields_.back().trace_count;
  note_changed(texts_.size() - 1);
}

void SessionEntryList::insert(std::size_t position, const json &entry) {
  position = std::min(position, texts_.size());
  texts_.insert(texts_.begin() + static_cast<std::ptrdiff_t>(position), compact_session_text(entry));
  fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(position), decode_session_fields(entry));
  total_traces_ += fields_[position].trace_count;
  note_moved();
}

void SessionEntryList::erase_positions(const std::vector<std::size_t> &positions) {
  if (positions.empty()) return;
  std::size_t kept = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    if (next < positions.size() && positions[next] == i) {
      ++next;
      total_traces_ -= fields_[i].trace_count;
      continue;
    }
    if (kept != i) {
      texts_[kept] = std::move(texts_[i]);
      fields_[kept] = std::move(fields_[i]);
    }
    ++kept;
  }
  texts_.resize(kept);
  fields_.resize(kept);
  note_moved();
}

void SessionEntryList::clear() {
  texts_ = {};
  fields_ = {};
  total_traces_ = 0;
  note_moved();
}

json SessionEntryList::to_json() const {
  json list = json::array();
  for (std::size_t i = 0; i < texts_.size(); ++i) list.push_back(at(i));
  return list;
}

void SessionEntryList::assign(const json &entries) {
  clear();
  if (!entries.is_array()) return;
  texts_.reserve(entries.size());
  fields_.reserve(entries.size());
  for (const json &entry : entries) push_back(entry);
  note_moved();
}

std::uint64_t SessionEntryList::total_trace_count() const { return total_traces_; }

std::size_t SessionEntryList::bytes_held() const {
  // A string's own buffer lies on the heap only past its inline capacity.
  auto heap = [](const std::string &text) { return text.capacity() > 15 ? text.capacity() + 1 : 0; };
  auto json_heap = [&](const json &value) -> std::size_t {
    if (value.is_string()) return sizeof(std::string) + heap(value.get_ref<const std::string &>());
    // Sources and keys are text or null; anything else is counted at its text's size.
    return value.is_primitive() ? 0 : base::wire_json(value).size();
  };
  std::size_t bytes = texts_.capacity() * sizeof(std::string) + fields_.capacity() * sizeof(SessionEntryFields) +
                      changed_.capacity() * sizeof(std::size_t);
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    const SessionEntryFields &fields = fields_[i];
    const SessionListingFields &listing = fields.listing;
    bytes += heap(texts_[i]) + heap(fields.id) + heap(fields.log) + heap(fields.updated_at) + json_heap(fields.source) +
             json_heap(fields.conversation_key);
    for (const auto *text : {&listing.title_hash, &listing.prompt_digest, &listing.whole_prompt_hash}) {
      if (*text) bytes += heap(**text);
    }
  }
  return bytes;
}

SessionEntryList::Changes SessionEntryList::take_changes() {
  Changes changes;
  changes.all = moved_;
  if (!moved_) {
    std::sort(changed_.begin(), changed_.end());
    changed_.erase(std::unique(changed_.begin(), changed_.end()), changed_.end());
    changes.positions = std::move(changed_);
  }
  changed_ = {};
  moved_ = false;
  return changes;
}

void SessionEntryList::note_changed(std::size_t position) {
  if (moved_) return;
  if (changed_.size() >= kSessionChangesListed) {
    note_moved();
    return;
  }
  changed_.push_back(position);
}

void SessionEntryList::note_moved() {
  moved_ = true;
  changed_ = {};
}

}  // namespace tessary::trace
