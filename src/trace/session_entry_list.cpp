/*
 * Holds a list of session entries in memory as compact JSON text, with the members that are read
 * often decoded beside each text. Every write goes through a decode step and then a bookkeeping
 * step, which keeps the trace total, the count of plain texts and the list of changed positions in
 * line with the entries. Once enough plain texts gather, older ones are compressed against a
 * shared dictionary, and reading by position unpacks them again. A reader collects the changes
 * since its last call, either as positions or as a sign that everything may have moved.
 */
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

// The spare capacity left from writing is given back, since the text may be held as long as its
// entry.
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

// The empty check comes first because front() needs at least one character.
bool is_packed_text(const std::string &text) { return !text.empty() && text.front() == kPackedMark; }

// The 32 bytes of a SHA-256 digest written as 64 lower-case hex digits; none for any
// other text (which is kept as it is, so that it reads back the same).
std::optional<std::string> digest_hex_bytes(const std::string &text) {
  // Upper-case digits are refused too, because hex_encode could not give them back. For the pair
  // "a3" the byte is 10 * 16 + 3 = 163.
  if (text.size() != 64) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes(32, '\0');
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<char>(high * 16 + low);
  }
  return bytes;
}

}  // namespace

// Gathers the text members in parts, then joins them into the single string texts_ with one end
// offset each. Most members have two flags: one says that the member is there, the other that its
// value has the usable type. So a missing member and a malformed one stay distinct.
SessionEntryFields::SessionEntryFields(const json &entry, const std::shared_ptr<const std::string> &log_prefix) {
  if (!entry.is_object()) return;
  flags_ |= kObject;
  std::string parts[kPartCount];
  // Keeps a member of any JSON type: a string goes in as its characters, other values as JSON
  // text, and the returned kind tells member_value how to read the part back. Null and absent need
  // no text.
  auto held_member = [&](const char *name, Part which) -> std::uint8_t {
    auto member = entry.find(name);
    if (member == entry.end()) return kAbsent;
    if (member->is_null()) return kNull;
    if (member->is_string()) {
      parts[which] = member->get<std::string>();
      return kText;
    }
    parts[which] = base::wire_json(*member);
    return kOtherJson;
  };
  // The id has to be read before the log path, which is compared with it below.
  if (auto id = entry.find("id"); id != entry.end() && id->is_string()) {
    parts[kIdText] = id->get<std::string>();
    flags_ |= kId;
  }
  source_kind_ = held_member("source", kSourceText);
  key_kind_ = held_member("clientConversationKey", kKeyText);
  if (auto log = entry.find("jsonlPath"); log != entry.end() && log->is_string()) {
    flags_ |= kLog;
    const std::string &path = log->get_ref<const std::string &>();
    const std::string &id = parts[kIdText];
    constexpr std::string_view kLogSuffix = ".jsonl";
    // The sizes are compared first, so the three text checks together cover the whole path. With
    // the prefix "/logs/" and the id "ab", "/logs/ab.jsonl" has 6 + 2 + 6 = 14 characters and is
    // kept as the flag and the shared prefix alone; log() puts it together again.
    if (log_prefix && has(kId) && path.size() == log_prefix->size() + id.size() + kLogSuffix.size() &&
        path.starts_with(*log_prefix) && path.compare(log_prefix->size(), id.size(), id) == 0 &&
        path.ends_with(kLogSuffix)) {
      flags_ |= kLogFromPrefix;
      log_prefix_ = log_prefix;
    } else {
      parts[kLogText] = path;
    }
  }
  if (auto updated = entry.find("updatedAt"); updated != entry.end() && updated->is_string())
    parts[kUpdatedText] = updated->get<std::string>();
  trace_count_ = base::json_unsigned(base::json_member(entry, "traceCount")).value_or(0);

  if (auto hidden = entry.find("hidden"); hidden != entry.end()) {
    flags_ |= kHasHidden;
    // Only the JSON value true counts as hidden; 1 or "true" sets just kHasHidden.
    if (*hidden == true) flags_ |= kHidden;
  }
  if (auto tokens = entry.find("totalTokens"); tokens != entry.end()) {
    flags_ |= kHasTokens;
    if (tokens->is_number()) {
      flags_ |= kTokens;
      tokens_ = tokens->get<double>();
    }
  }
  if (auto usage = entry.find("usageByModel"); usage != entry.end()) {
    flags_ |= kHasUsage;
    if (auto cost = session_cost_usd(*usage)) {
      flags_ |= kCost;
      cost_ = *cost;
    }
  }
  auto optional_text = [&](const char *name, std::uint32_t has_flag, std::uint32_t value_flag, Part which) {
    auto member = entry.find(name);
    if (member == entry.end()) return;
    flags_ |= has_flag;
    if (!member->is_string()) return;
    flags_ |= value_flag;
    parts[which] = member->get<std::string>();
  };
  optional_text("titlePromptHash", kHasTitleHash, kTitleHash, kTitleText);
  if (auto prompt = entry.find("firstPrompt"); prompt != entry.end()) {
    flags_ |= kHasPrompt;
    if (prompt->is_string()) {
      std::string_view trimmed = base::trim_ascii(prompt->get_ref<const std::string &>());
      // A blank prompt leaves kHasPrompt without a digest. The digest is taken of the trimmed
      // text, so outer white space makes no difference to it.
      if (!trimmed.empty()) {
        flags_ |= kPromptDigest | bytes_flag(kPromptText);
        parts[kPromptText] = base::sha256_raw(trimmed);
      }
    }
  }
  optional_text("firstPromptHash", kHasWholeHash, kWholeHash, kWholeText);
  if (auto started = entry.find("startedAt"); started != entry.end()) {
    flags_ |= kHasStarted;
    if (started->is_string()) {
      // A time that does not parse leaves kHasStarted alone, and started_ms() then gives nothing.
      if (auto ms = base::rfc3339_to_unix_ms(started->get_ref<const std::string &>())) {
        flags_ |= kStarted;
        started_ms_ = *ms;
      }
    }
  }

  // Digests are kept as their bytes: with a session per request each entry has one or
  // two (the prompt's is made as bytes above).
  for (Part which : {kTitleText, kWholeText}) {
    if (std::optional<std::string> bytes = digest_hex_bytes(parts[which])) {
      parts[which] = std::move(*bytes);
      flags_ |= bytes_flag(which);
    }
  }
  // The sizes are summed first so that the joined string is allocated once, without room left over
  // from growing.
  std::size_t total = 0;
  for (const std::string &text : parts) total += text.size();
  texts_.reserve(total);
  for (int i = 0; i < kPartCount; ++i) {
    texts_ += parts[i];
    ends_[i] = static_cast<std::uint32_t>(texts_.size());
  }
}

// Part n runs from the end of part n - 1 to its own end: ends of 2, 2 and 5 give [0, 2), an empty
// part and [2, 5). The view points into texts_, so it must not outlive the entry or be used after
// the entry is moved or replaced.
std::string_view SessionEntryFields::part(Part which) const {
  const std::uint32_t begin = which == 0 ? 0 : ends_[which - 1];
  return std::string_view(texts_).substr(begin, ends_[which] - begin);
}

json SessionEntryFields::member_value(std::uint8_t kind, Part which) const {
  switch (kind) {
    case kText:
      return json(std::string(part(which)));
    case kOtherJson:
      // Written here from a tree: it parses.
      return base::try_parse_json(part(which)).value_or(json());
    default:
      return json();
  }
}

// Gives the same answer as comparing with member_value, but a string is compared in place without
// building a JSON value. Absent and null both equal a null value here.
bool SessionEntryFields::member_equals(std::uint8_t kind, Part which, const json &value) const {
  switch (kind) {
    case kText:
      return value.is_string() && value.get_ref<const std::string &>() == part(which);
    case kOtherJson:
      return member_value(kind, which) == value;
    default:
      return value.is_null();
  }
}

std::uint32_t SessionEntryFields::bytes_flag(Part which) {
  switch (which) {
    case kTitleText:
      return kTitleBytes;
    case kPromptText:
      return kPromptBytes;
    case kWholeText:
      return kWholeBytes;
    default:
      return 0;
  }
}

// Turns a digest kept as 32 bytes back into its 64 hex digits. A text that was no such digest was
// stored unchanged and is returned as it stands.
std::optional<std::string> SessionEntryFields::digest_part(std::uint32_t flag, Part which) const {
  if (!has(flag)) return std::nullopt;
  const std::string_view held = part(which);
  if (!has(bytes_flag(which))) return std::string(held);
  return base::hex_encode(held);
}

std::optional<std::string_view> SessionEntryFields::conversation_key_text() const {
  if (key_kind_ != kText) return std::nullopt;
  return part(kKeyText);
}

std::string SessionEntryFields::log() const {
  if (!has(kLogFromPrefix)) return std::string(part(kLogText));
  std::string path = *log_prefix_;
  path += id();
  path += ".jsonl";
  return path;
}

std::optional<double> SessionEntryFields::tokens() const {
  if (!has(kTokens)) return std::nullopt;
  return tokens_;
}

std::optional<double> SessionEntryFields::cost() const {
  if (!has(kCost)) return std::nullopt;
  return cost_;
}

std::optional<std::int64_t> SessionEntryFields::started_ms() const {
  if (!has(kStarted)) return std::nullopt;
  return started_ms_;
}

std::size_t SessionEntryFields::heap_bytes() const {
  // A string's own buffer lies on the heap only past its inline capacity; a shared
  // prefix is counted where it is made, not by each entry naming it.
  return texts_.capacity() > 15 ? texts_.capacity() + 1 : 0;
}

// Owns the dictionary in the two forms zstd needs, one for each direction. A packed text can be
// read only with the dictionary it was packed with, so this object has to last as long as such
// texts do. Copying is barred because the destructor frees both pointers.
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
    // One context per thread is reused over calls and freed when the thread ends; const calls
    // therefore share no mutable zstd state between threads.
    thread_local std::unique_ptr<ZSTD_CCtx, ContextFree> session_pack_context(ZSTD_createCCtx());
    if (!session_pack_context || compress == nullptr) return std::nullopt;
    // Byte 0 is already the mark, and the frame is written from byte 1 on.
    std::string out(1 + ZSTD_compressBound(text.size()), kPackedMark);
    const std::size_t n = ZSTD_compress_usingCDict(session_pack_context.get(), out.data() + 1, out.size() - 1,
                                                   text.data(), text.size(), compress);
    // The mark counts toward the size: a 10-byte text with a 9-byte frame would still take 10
    // bytes, so it is not packed.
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
    // The one-call compression in pack() records the content size in the frame, so the output can
    // be sized exactly beforehand.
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

// Equal plain texts settle a position at once. Packed ones are always unpacked, because the two
// lists may use different dictionaries: equal bytes need not mean equal texts, nor unequal bytes
// different ones.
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

// The position must exist. The old trace count and the old packed state are read before they are
// overwritten, or the total and plain_ would drift.
void SessionEntryList::set(std::size_t position, const json &entry) {
  total_traces_ -= fields_[position].trace_count();
  if (is_packed_text(texts_[position])) ++plain_;
  texts_[position] = compact_session_text(entry);
  fields_[position] = decode_fields(entry);
  total_traces_ += fields_[position].trace_count();
  note_changed(position);
  // This comes last because it may start packing, which needs the text, its set number and plain_
  // to be up to date.
  note_set(position);
}

void SessionEntryList::push_back(const json &entry) {
  texts_.push_back(compact_session_text(entry));
  fields_.push_back(decode_fields(entry));
  set_at_.push_back(0);
  ++plain_;
  total_traces_ += fields_.back().trace_count();
  note_changed(texts_.size() - 1);
  note_set(texts_.size() - 1);
}

void SessionEntryList::insert(std::size_t position, const json &entry) {
  // A position past the end appends: 9 in a list of 3 becomes 3.
  position = std::min(position, texts_.size());
  texts_.insert(texts_.begin() + static_cast<std::ptrdiff_t>(position), compact_session_text(entry));
  fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(position), decode_fields(entry));
  set_at_.insert(set_at_.begin() + static_cast<std::ptrdiff_t>(position), 0);
  ++plain_;
  total_traces_ += fields_[position].trace_count();
  // Every later entry shifts by one, so listing single positions would mislead the reader.
  note_moved();
  note_set(position);
}

// Numbers each write, so that the difference from sets_ is an entry's age in writes. Packing waits
// for twice the number of entries meant to stay plain, so one pass normally makes room for many
// writes.
void SessionEntryList::note_set(std::size_t position) {
  set_at_[position] = ++sets_;
  if (plain_ > 2 * kPlainRecent) pack_old_entries();
}

// If kPlainRecent were 4, nine pushes into an empty list would give ages 8 down to 0: the five
// aged 4 or more are packed and four stay plain.
void SessionEntryList::pack_old_entries() {
  auto is_old = [&](std::size_t i) { return !is_packed_text(texts_[i]) && sets_ - set_at_[i] >= kPlainRecent; };
  // The dictionary is made once and then kept, even through clear(); replacing it would leave the
  // texts already packed unreadable.
  if (!packing_) {
    std::string dictionary;
    // The size is tested before a text is added, so the last one may pass the limit: 16,000 bytes
    // and a 900-byte text give 16,900.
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
    // No change is noted, since text() still returns the same content for this position.
    texts_[i] = std::move(*packed);
    --plain_;
  }
}

// Positions must be ascending and without repeats, as one cursor walks them along with the list.
// Erasing {1, 3} from five entries moves 2 to 1 and 4 to 2. With {1, 1, 3} the cursor would stick
// at the second 1 and entry 3 would stay.
void SessionEntryList::erase_positions(const std::vector<std::size_t> &positions) {
  if (positions.empty()) return;
  std::size_t kept = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    if (next < positions.size() && positions[next] == i) {
      ++next;
      total_traces_ -= fields_[i].trace_count();
      if (!is_packed_text(texts_[i])) --plain_;
      continue;
    }
    // Until something is erased both indexes are equal, and moving a string onto itself could lose
    // its content.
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
  // Entries that use the prefix hold their own reference, so dropping it here affects only later
  // decoding.
  log_prefix_ = {};
  plain_ = 0;
  total_traces_ = 0;
  note_moved();
}

json SessionEntryList::to_json() const {
  json list = json::array();
  for (std::size_t i = 0; i < texts_.size(); ++i) list.push_back(at(i));
  return list;
}

// Anything but an array leaves the list empty. As clear() has marked everything as moved, the
// pushes list no positions.
void SessionEntryList::assign(const json &entries) {
  clear();
  if (!entries.is_array()) return;
  for (const json &entry : entries) push_back(entry);
  note_moved();
}

std::uint64_t SessionEntryList::total_trace_count() const { return total_traces_; }

std::size_t SessionEntryList::bytes_held() const {
  // A string's own buffer lies on the heap only past its inline capacity.
  auto heap = [](const std::string &text) { return text.capacity() > 15 ? text.capacity() + 1 : 0; };
  std::size_t bytes = texts_.size() * sizeof(std::string) + fields_.size() * sizeof(SessionEntryFields) +
                      changed_.capacity() * sizeof(std::size_t) + set_at_.size() * sizeof(std::uint32_t) +
                      (packing_ ? packing_->dictionary.capacity() : 0) + (log_prefix_ ? heap(*log_prefix_) : 0);
  for (std::size_t i = 0; i < texts_.size(); ++i) bytes += heap(texts_[i]) + fields_[i].heap_bytes();
  return bytes;
}

// Has to settle the prefix before building the fields, which compare the path with it. The path
// "/logs/ab.jsonl" with the id "ab" gives "/logs/". A new root replaces the list's prefix, while
// earlier entries keep the one they were built with.
SessionEntryFields SessionEntryList::decode_fields(const json &entry) {
  // Logs of one root share everything before the id: the entries keep that once.
  const json &id = base::json_member_or_null(entry, "id");
  const json &log = base::json_member_or_null(entry, "jsonlPath");
  if (id.is_string() && log.is_string()) {
    const std::string &path = log.get_ref<const std::string &>();
    const std::string suffix = id.get_ref<const std::string &>() + ".jsonl";
    if (path.size() > suffix.size() && path.ends_with(suffix)) {
      const std::string_view prefix = std::string_view(path).substr(0, path.size() - suffix.size());
      if (!log_prefix_ || *log_prefix_ != prefix) log_prefix_ = std::make_shared<const std::string>(prefix);
    }
  }
  return SessionEntryFields(entry, log_prefix_);
}

// std::hash may differ between runs of the program, so these values are for use in memory and not
// for storing.
std::uint64_t SessionPositionMap::digest(std::string_view id) { return std::hash<std::string_view>{}(id); }

std::optional<std::size_t> SessionPositionMap::find(std::string_view id) const {
  auto found = positions_.find(digest(id));
  if (found == positions_.end()) return std::nullopt;
  return found->second;
}

// Hands over the changes and starts a new round. Positions come sorted and once each, so 5, 2, 5
// becomes 2, 5; when all is set they are left empty and the reader must rebuild.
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
  // Repeats count as well, since they are removed only when taken: the 4097th note turns the list
  // into a full rebuild, even if all named one position.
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
