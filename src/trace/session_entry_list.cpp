#include "trace/session_entry_list.hpp"

#include <algorithm>

#include <zstd.h>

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

// A packed entry's text starts with this byte, which no JSON text starts with.
constexpr char kPackedMark = '\0';
// The dictionary is made of the texts of the first entries packed, up to this size.
constexpr std::size_t kSessionDictionaryBytes = 16 * 1024;
constexpr int kSessionPackLevel = 3;

bool is_packed_text(const std::string &text) { return !text.empty() && text.front() == kPackedMark; }

}  // namespace

struct SessionEntryList::Packing {
  std::string dictionary;
  ZSTD_CDict *compress = nullptr;
  ZSTD_DDict *decompress = nullptr;

  explicit Packing(std::string texts) : dictionary(std::move(texts)) {
    compress = ZSTD_createCDict(dictionary.data(), dictionary.size(), kSessionPackLevel);
    decompress = ZSTD_createDDict(dictionary.data(), dictionary.size());
  }
  ~Packing() {
    ZSTD_freeCDict(compress);
    ZSTD_freeDDict(decompress);
  }
  Packing(const Packing &) = delete;
  Packing &operator=(const Packing &) = delete;

  // The packed form of `text`, or nothing when packing fails or saves nothing.
  std::optional<std::string> pack(const std::string &text) const {
    struct ContextFree {
      void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
    };
    thread_local std::unique_ptr<ZSTD_CCtx, ContextFree> session_pack_context(ZSTD_createCCtx());
    if (!session_pack_context || compress == nullptr) return std::nullopt;
    std::string out(1 + ZSTD_compressBound(text.size()), kPackedMark);
    const std::size_t n = ZSTD_compress_usingCDict(session_pack_context.get(), out.data() + 1, out.size() - 1,
                                                   text.data(), text.size(), compress);
    if (ZSTD_isError(n) || n + 1 >= text.size()) return std::nullopt;
    out.resize(n + 1);
    out.shrink_to_fit();
    return out;
  }

  // The text a packed entry was made from (entries are packed here only: it unpacks).
  std::string unpack(const std::string &packed) const {
    struct ContextFree {
      void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
    };
    thread_local std::unique_ptr<ZSTD_DCtx, ContextFree> session_unpack_context(ZSTD_createDCtx());
    const char *frame = packed.data() + 1;
    const std::size_t frame_size = packed.size() - 1;
    const unsigned long long size = ZSTD_getFrameContentSize(frame, frame_size);
    if (!session_unpack_context || decompress == nullptr || size == ZSTD_CONTENTSIZE_ERROR ||
        size == ZSTD_CONTENTSIZE_UNKNOWN) {
      return "null";
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    const std::size_t n = ZSTD_decompress_usingDDict(session_unpack_context.get(), text.data(), text.size(), frame,
                                                     frame_size, decompress);
    if (ZSTD_isError(n) || n != text.size()) return "null";
    return text;
  }
};

std::string SessionEntryList::text(std::size_t position) const {
  const std::string &stored = texts_[position];
  if (!is_packed_text(stored) || !packing_) return stored;
  return packing_->unpack(stored);
}

json SessionEntryList::at(std::size_t position) const {
  // Texts written here from trees: they always parse.
  return base::try_parse_json(text(position)).value_or(json());
}

bool SessionEntryList::operator==(const SessionEntryList &other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    if (texts_[i] == other.texts_[i] && !is_packed_text(texts_[i])) continue;
    if (text(i) != other.text(i)) return false;
  }
  return true;
}

std::size_t SessionEntryList::packed_count() const {
  return static_cast<std::size_t>(std::count_if(texts_.begin(), texts_.end(), is_packed_text));
}

void SessionEntryList::set(std::size_t position, const json &entry) {
  total_traces_ -= fields_[position].trace_count;
  if (is_packed_text(texts_[position])) ++plain_;
  texts_[position] = compact_session_text(entry);
  fields_[position] = decode_session_fields(entry);
  total_traces_ += fields_[position].trace_count;
  note_changed(position);
  note_set(position);
}

void SessionEntryList::push_back(const json &entry) {
  texts_.push_back(compact_session_text(entry));
  fields_.push_back(decode_session_fields(entry));
  set_at_.push_back(0);
  ++plain_;
  total_traces_ += fields_.back().trace_count;
  note_changed(texts_.size() - 1);
  note_set(texts_.size() - 1);
}

void SessionEntryList::insert(std::size_t position, const json &entry) {
  position = std::min(position, texts_.size());
  texts_.insert(texts_.begin() + static_cast<std::ptrdiff_t>(position), compact_session_text(entry));
  fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(position), decode_session_fields(entry));
  set_at_.insert(set_at_.begin() + static_cast<std::ptrdiff_t>(position), 0);
  ++plain_;
  total_traces_ += fields_[position].trace_count;
  note_moved();
  note_set(position);
}

void SessionEntryList::note_set(std::size_t position) {
  set_at_[position] = ++sets_;
  if (plain_ > 2 * kPlainRecent) pack_old_entries();
}

void SessionEntryList::pack_old_entries() {
  auto is_old = [&](std::size_t i) { return !is_packed_text(texts_[i]) && sets_ - set_at_[i] >= kPlainRecent; };
  if (!packing_) {
    std::string dictionary;
    for (std::size_t i = 0; i < texts_.size() && dictionary.size() < kSessionDictionaryBytes; ++i)
      if (is_old(i)) dictionary += texts_[i];
    packing_ = std::make_shared<const Packing>(std::move(dictionary));
  }
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    if (!is_old(i)) continue;
    std::optional<std::string> packed = packing_->pack(texts_[i]);
    // A text that does not pack stays plain; it is set apart as if set now, so that it
    // is not tried again at every packing.
    if (!packed) {
      set_at_[i] = sets_;
      continue;
    }
    texts_[i] = std::move(*packed);
    --plain_;
  }
}

void SessionEntryList::erase_positions(const std::vector<std::size_t> &positions) {
  if (positions.empty()) return;
  std::size_t kept = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    if (next < positions.size() && positions[next] == i) {
      ++next;
      total_traces_ -= fields_[i].trace_count;
      if (!is_packed_text(texts_[i])) --plain_;
      continue;
    }
    if (kept != i) {
      texts_[kept] = std::move(texts_[i]);
      fields_[kept] = std::move(fields_[i]);
      set_at_[kept] = set_at_[i];
    }
    ++kept;
  }
  texts_.resize(kept);
  fields_.resize(kept);
  set_at_.resize(kept);
  note_moved();
}

void SessionEntryList::clear() {
  texts_ = {};
  fields_ = {};
  set_at_ = {};
  plain_ = 0;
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
  set_at_.reserve(entries.size());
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
                      changed_.capacity() * sizeof(std::size_t) + set_at_.capacity() * sizeof(std::uint32_t) +
                      (packing_ ? packing_->dictionary.capacity() : 0);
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
