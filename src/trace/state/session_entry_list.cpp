/*
 * Keeps the session index as one 64-bit slot per position: a slot names an entry held in memory
 * (its text or tree, with decoded fields) or a record in an unlinked file. Changes go through
 * `hold` or `stage`, then `note_changed` for the reader of changes and `note_set`, which moves
 * entries not set lately to the file, packed with zstd against a shared dictionary. Running totals
 * follow the fields through `count_in` and `count_out`. `write_image` saves the list and
 * `read_image` reopens it without decoding entries. `SessionPositionMap` finds positions by a
 * digest of the id.
 */
#include "trace/state/session_entry_list.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>

#include <zstd.h>

#include "base/ascii_text.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_memory.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "platform/event_log.hpp"
#include "platform/file_io.hpp"
#include "trace/record/trace_classification.hpp"
#include "trace/state/session_entry.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Past this many changed positions the reader rebuilds anyway: listing them would only
// grow while nobody takes them.
constexpr std::size_t kSessionChangesListed = 4096;

// Spare capacity left from building the text would otherwise stay allocated for as long as the
// entry is held.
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

// The 32 bytes of a SHA-256 digest written as 64 lower-case hex digits; none for any
// other text (which is kept as it is, so that it reads back the same).
std::optional<std::string> digest_hex_bytes(const std::string &text) {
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

// A slot of an entry held in memory has this bit; the others name a record in the file by
// its offset (above the low bits) and its length (the low bits).
constexpr std::uint64_t kHeldSlot = std::uint64_t{1} << 63;
// 24 bits allow records of up to 16,777,215 bytes and leave 39 bits for the offset below the held
// bit. `spill_slot(5, 300)` is 5 * 16,777,216 + 300 = 83,886,380, and the mask gives 300 back.
constexpr unsigned kSpillLengthBits = 24;
constexpr std::uint64_t kSpillLengthMask = (std::uint64_t{1} << kSpillLengthBits) - 1;
// Reads take at least this much of the file at once.
constexpr std::size_t kSpillWindowBytes = 64 * 1024;
// The file is written anew once the bytes no entry names pass this and the live ones.
constexpr std::uint64_t kSpillCompactFloor = 1 << 20;
constexpr std::size_t kSpillBatchBytes = 1 << 20;

std::uint64_t spill_slot(std::uint64_t offset, std::uint64_t length) { return offset << kSpillLengthBits | length; }
std::uint64_t spill_slot_offset(std::uint64_t slot) { return slot >> kSpillLengthBits; }
std::size_t spill_slot_length(std::uint64_t slot) { return static_cast<std::size_t>(slot & kSpillLengthMask); }

// Copies the number in the machine's own byte order, so records and images can be read only where
// sizes and byte order are the same.
template <class Number>
void put_spill_number(std::string &out, Number value) {
  char bytes[sizeof(Number)];
  std::memcpy(bytes, &value, sizeof(Number));
  out.append(bytes, sizeof(Number));
}

// Leaves `in` and `value` untouched when too few bytes are left, and otherwise moves `in` past the
// number.
template <class Number>
bool take_spill_number(std::string_view &in, Number &value) {
  if (in.size() < sizeof(Number)) return false;
  std::memcpy(&value, in.data(), sizeof(Number));
  in.remove_prefix(sizeof(Number));
  return true;
}

std::mutex session_spill_mutex;
// Callers hold `session_spill_mutex`. The function-local static makes the path exist before its
// first use, whatever the order of static initialisation.
fs::path &session_spill_directory_slot() {
  static fs::path directory;
  return directory;
}

fs::path session_temporary_directory() {
  std::error_code error;
  fs::path temporary = fs::temp_directory_path(error);
  return error ? fs::path("/tmp") : temporary;
}

// Returns the path by value, since the slot may be changed as soon as the lock is released. An
// empty path means the system's temporary directory.
fs::path session_spill_directory() {
  std::lock_guard lock(session_spill_mutex);
  if (!session_spill_directory_slot().empty()) return session_spill_directory_slot();
  return session_temporary_directory();
}

// Said once per process: a failing disk would otherwise say it at every record.
void report_spill_failure(std::string_view what) {
  // One flag serves all messages: after the first, failures of other kinds are silent too.
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) platform::log_event(what);
}

// The members of an entry its decoded fields read, found in one pass over its members
// (an entry is set once per record it counts: a look-up per member would search the
// whole object a dozen times).
struct EntryFieldMembers {
  const json *id = nullptr;
  const json *source = nullptr;
  const json *key = nullptr;
  const json *log = nullptr;
  const json *updated = nullptr;
  const json *count = nullptr;
  const json *hidden = nullptr;
  const json *tokens = nullptr;
  const json *usage = nullptr;
  const json *title_hash = nullptr;
  const json *prompt = nullptr;
  const json *whole_hash = nullptr;
  const json *started = nullptr;
};

// The result is built by position, so a new member needs the same place in `kNames`, in the struct
// and in the list returned.
EntryFieldMembers entry_field_members(const json &entry) {
  // In the order of EntryFieldMembers' fields.
  static constexpr std::array<std::string_view, 13> kNames = {
      "id",          "source",       "clientConversationKey", "jsonlPath",   "updatedAt",       "traceCount", "hidden",
      "totalTokens", "usageByModel", "titlePromptHash",       "firstPrompt", "firstPromptHash", "startedAt"};
  std::array<const json *, kNames.size()> at{};
  base::json_members_named(entry, kNames, at);
  return {at[0], at[1], at[2], at[3], at[4], at[5], at[6], at[7], at[8], at[9], at[10], at[11], at[12]};
}

}  // namespace

// Takes effect for files opened from now on; a list that has its file keeps it.
void set_session_spill_directory(const fs::path &directory) {
  std::lock_guard lock(session_spill_mutex);
  session_spill_directory_slot() = directory;
}

// `read_bytes` takes the numbers in this same order. The log prefix is a shared pointer, so its
// number in the list (from 1, with 0 for none) is written in its place.
void SessionEntryFields::write_bytes(std::string &out, std::uint32_t prefix) const {
  put_spill_number(out, flags_);
  put_spill_number(out, source_kind_);
  put_spill_number(out, key_kind_);
  put_spill_number(out, prefix);
  put_spill_number(out, trace_count_);
  put_spill_number(out, started_ms_);
  put_spill_number(out, tokens_);
  put_spill_number(out, cost_);
  for (std::uint32_t end : ends_) put_spill_number(out, end);
  out += texts_;
}

bool SessionEntryFields::read_bytes(std::string_view in, SessionEntryFields &out, std::uint32_t &prefix) {
  if (!take_spill_number(in, out.flags_) || !take_spill_number(in, out.source_kind_) ||
      !take_spill_number(in, out.key_kind_) || !take_spill_number(in, prefix) ||
      !take_spill_number(in, out.trace_count_) || !take_spill_number(in, out.started_ms_) ||
      !take_spill_number(in, out.tokens_) || !take_spill_number(in, out.cost_)) {
    return false;
  }
  // `part` relies on ends that do not go down and on a text that stops at the last end, to stay
  // inside `texts_`. Ends finishing 3, 3, 10 are taken with 10 bytes of text and refused with 9.
  std::uint32_t previous = 0;
  for (std::uint32_t &end : out.ends_) {
    if (!take_spill_number(in, end) || end < previous) return false;
    previous = end;
  }
  if (in.size() != previous) return false;
  out.texts_ = std::string(in);
  return true;
}

// Flags and kinds tell a missing member from one of an unexpected type, so that readers can answer
// from the fields without parsing the entry's text. Anything but an object leaves the fields at
// their defaults.
SessionEntryFields::SessionEntryFields(const json &entry, const std::shared_ptr<const std::string> &log_prefix) {
  if (!entry.is_object()) return;
  flags_ |= kObject;
  const EntryFieldMembers members = entry_field_members(entry);
  std::string parts[kPartCount];
  auto held_member = [&](const json *member, Part which) -> std::uint8_t {
    if (member == nullptr) return kAbsent;
    if (member->is_null()) return kNull;
    if (member->is_string()) {
      parts[which] = member->get<std::string>();
      return kText;
    }
    parts[which] = base::wire_json(*member);
    return kOtherJson;
  };
  // The id comes first: the log test below compares the path with it.
  if (const json *id = members.id; id != nullptr && id->is_string()) {
    parts[kIdText] = id->get<std::string>();
    flags_ |= kId;
  }
  source_kind_ = held_member(members.source, kSourceText);
  key_kind_ = held_member(members.key, kKeyText);
  if (const json *log = members.log; log != nullptr && log->is_string()) {
    flags_ |= kLog;
    const std::string &path = log->get_ref<const std::string &>();
    const std::string &id = parts[kIdText];
    constexpr std::string_view kLogSuffix = ".jsonl";
    // A path that is prefix, id and suffix is kept as a flag only: with prefix "/t/" and id "a1",
    // "/t/a1.jsonl" (3 + 2 + 6 = 11 characters) takes no text here, and `log` joins it again.
    if (log_prefix && has(kId) && path.size() == log_prefix->size() + id.size() + kLogSuffix.size() &&
        path.starts_with(*log_prefix) && path.compare(log_prefix->size(), id.size(), id) == 0 &&
        path.ends_with(kLogSuffix)) {
      flags_ |= kLogFromPrefix;
      log_prefix_ = log_prefix;
    } else {
      parts[kLogText] = path;
    }
  }
  if (const json *updated = members.updated; updated != nullptr && updated->is_string())
    parts[kUpdatedText] = updated->get<std::string>();
  trace_count_ = base::json_unsigned(members.count).value_or(0);

  if (const json *hidden = members.hidden; hidden != nullptr) {
    flags_ |= kHasHidden;
    // Only a literal true hides the session; the presence flag is set for any value.
    if (*hidden == true) flags_ |= kHidden;
  }
  if (const json *tokens = members.tokens; tokens != nullptr) {
    flags_ |= kHasTokens;
    if (tokens->is_number()) {
      flags_ |= kTokens;
      tokens_ = tokens->get<double>();
    }
  }
  if (const json *usage = members.usage; usage != nullptr) {
    flags_ |= kHasUsage;
    if (auto cost = session_cost_usd(*usage)) {
      flags_ |= kCost;
      cost_ = *cost;
    }
  }
  auto optional_text = [&](const json *member, std::uint32_t has_flag, std::uint32_t value_flag, Part which) {
    if (member == nullptr) return;
    flags_ |= has_flag;
    if (!member->is_string()) return;
    flags_ |= value_flag;
    parts[which] = member->get<std::string>();
  };
  optional_text(members.title_hash, kHasTitleHash, kTitleHash, kTitleText);
  if (const json *prompt = members.prompt; prompt != nullptr) {
    flags_ |= kHasPrompt;
    if (prompt->is_string()) {
      std::string_view trimmed = base::trim_ascii(prompt->get_ref<const std::string &>());
      if (!trimmed.empty()) {
        // The prompt itself is not kept, only the 32 raw bytes of the digest of its trimmed text.
        // A blank prompt is marked present without a digest.
        flags_ |= kPromptDigest | bytes_flag(kPromptText);
        parts[kPromptText] = base::sha256_raw(trimmed);
      }
    }
  }
  optional_text(members.whole_hash, kHasWholeHash, kWholeHash, kWholeText);
  // `count_in` and `count_out` read this for the list's unsettled count.
  if (base::json_member_or_null(entry, "captureClassificationVersion") == 1 && usage_cache_is_current(entry))
    flags_ |= kUsageSettled;
  if (const json *started = members.started; started != nullptr) {
    flags_ |= kHasStarted;
    if (started->is_string()) {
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
  std::size_t total = 0;
  for (const std::string &text : parts) total += text.size();
  texts_.reserve(total);
  // Ends are cumulative: parts of 2, 0 and 5 bytes give 2, 2 and 7, so an empty part needs no text
  // and `part` finds each piece from two neighbouring ends.
  for (int i = 0; i < kPartCount; ++i) {
    texts_ += parts[i];
    ends_[i] = static_cast<std::uint32_t>(texts_.size());
  }
}

std::string_view SessionEntryFields::part(Part which) const {
  const std::uint32_t begin = which == 0 ? 0 : ends_[which - 1];
  return std::string_view(texts_).substr(begin, ends_[which] - begin);
}

// An absent member and a null one both read as null; only the kind tells them apart.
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

// Strings are compared in place; other JSON is parsed again at each call.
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

// A digest kept as bytes comes back as its 64 hex digits; a text that was not one comes back
// unchanged.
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

// What was packed with a dictionary can be unpacked only with the same one, so it stays fixed once
// made, and its text goes into the image.
struct SessionEntryList::Packing {
  std::string dictionary;
  ZSTD_CDict *compress = nullptr;
  ZSTD_DDict *decompress = nullptr;

  explicit Packing(std::string texts) : dictionary(std::move(texts)) {
    // Either call may answer null; `pack` and `unpack` test for it, and zstd's free functions
    // accept it.
    compress = ZSTD_createCDict(dictionary.data(), dictionary.size(), kSessionPackLevel);
    decompress = ZSTD_createDDict(dictionary.data(), dictionary.size());
  }
  ~Packing() {
    ZSTD_freeCDict(compress);
    ZSTD_freeDDict(decompress);
  }
  // The destructor frees the raw handles, so a copy would free them twice.
  Packing(const Packing &) = delete;
  Packing &operator=(const Packing &) = delete;

  // The packed form of `text`, or nothing when packing fails or saves nothing.
  std::optional<std::string> pack(const std::string &text) const {
    struct ContextFree {
      void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
    };
    // A zstd context must not be used by two threads at once; keeping one per thread also spares
    // making it anew for each entry.
    thread_local std::unique_ptr<ZSTD_CCtx, ContextFree> session_pack_context(ZSTD_createCCtx());
    if (!session_pack_context || compress == nullptr) return std::nullopt;
    // The string is filled with the mark, so byte 0 is in place already and the frame starts at
    // byte 1.
    std::string out(1 + ZSTD_compressBound(text.size()), kPackedMark);
    const std::size_t n = ZSTD_compress_usingCDict(session_pack_context.get(), out.data() + 1, out.size() - 1,
                                                   text.data(), text.size(), compress);
    // The mark counts as well: a 300-byte text with a 299-byte frame would need 300 and stays
    // plain.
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
    // The frame records the size of its text, so the buffer fits exactly. A failure here or below
    // gives the text "null", which parses as a null entry.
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

// The list's file: records appended one batch at a time and read back by offset. Reads
// go through a window of the file, so that a pass over the list reads it in large
// pieces; what the file holds never changes once written, so the window never goes
// stale.
class SessionEntryList::SpillFile {
 public:
  // A file in the list's directory, else (that directory gone) in the system's
  // temporary one; none when neither takes one.
  static std::shared_ptr<SpillFile> open() {
    int fd = open_in(session_spill_directory());
    if (fd < 0) fd = open_in(session_temporary_directory());
    if (fd < 0) return nullptr;
    auto file = std::make_shared<SpillFile>();
    file->fd_ = platform::UniqueFd(fd);
    return file;
  }

  // A file whose first `size` bytes are those of `base` (read only, kept open; the
  // descriptor is the file's), and whose later bytes go to a file of its own as they are
  // appended; none when the descriptor is not valid.
  static std::shared_ptr<SpillFile> over(platform::UniqueFd base, std::uint64_t size) {
    if (!base) return nullptr;
    auto file = std::make_shared<SpillFile>();
    // Offsets below `base_size_` mean the base, the others the file's own bytes: with a base of
    // 1000 bytes, the first append goes to byte 0 of the own file and is named 1000. That file is
    // opened by the first `append`, so a list that is only read never makes one.
    file->base_ = std::move(base);
    file->base_size_ = size;
    file->end_ = size;
    return file;
  }

  // Where `bytes` were written; none when they could not be.
  std::optional<std::uint64_t> append(std::string_view bytes) {
    // Held for the whole write: the file is owned by shared pointer, and two writers must not be
    // given the same range.
    std::lock_guard lock(mutex_);
    if (!fd_) {
      int fd = open_in(session_spill_directory());
      if (fd < 0) fd = open_in(session_temporary_directory());
      if (fd < 0) return std::nullopt;
      fd_ = platform::UniqueFd(fd);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n =
          ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(end_ - base_size_ + done));
      if (n < 0 && errno == EINTR) continue;
      // `end_` has not moved yet, so whatever a failed batch wrote is written over by the next
      // one.
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    const std::uint64_t at = end_;
    end_ += bytes.size();
    return at;
  }

  // Once a read failed (or read damaged bytes), entries the file held may be lost to
  // memory: whoever writes the list out must not write what it could not read.
  void mark_failed() const {
    std::lock_guard lock(mutex_);
    failed_ = true;
  }
  bool failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }

  bool read(std::uint64_t offset, std::size_t length, std::string &out) const {
    std::lock_guard lock(mutex_);
    // The window answers only when it holds the whole record. Otherwise it is refilled from this
    // record's offset on, so a pass in file order finds the next records already read.
    if (offset < window_at_ || offset + length > window_at_ + window_.size()) {
      window_.resize(std::max(length, kSpillWindowBytes));
      std::size_t got = 0;
      // The base and the appended bytes are two files: a window lies in one of them.
      const bool in_base = offset < base_size_;
      const int from = in_base ? base_.get() : fd_.get();
      const std::uint64_t at = in_base ? offset : offset - base_size_;
      // No record spans the two files, since appends start at `base_size_`; the window is cut
      // there because the bytes named after it lie in the other file.
      if (in_base) window_.resize(std::min<std::uint64_t>(window_.size(), base_size_ - offset));
      while (got < window_.size()) {
        const ssize_t n = ::pread(from, window_.data() + got, window_.size() - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      // Cut to what was read, so that bytes appended later do not seem to be in the window.
      window_.resize(got);
      window_at_ = offset;
      if (got < length) {
        failed_ = true;
        return false;
      }
    }
    out.assign(window_, static_cast<std::size_t>(offset - window_at_), length);
    return true;
  }

 private:
  // An unlinked file in `directory` (no name ever, where the system allows it), or -1.
  static int open_in(const fs::path &directory) {
    int fd = -1;
#ifdef O_TMPFILE
    fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    if (fd >= 0) return fd;
    // For file systems without unnamed files. `mkstemp` writes the name into the buffer, and the
    // unlink right after it leaves the descriptor as the only hold on the space, which is given
    // back when the file is closed or the process ends.
    std::string pattern = (directory / ".tessary-sessions-XXXXXX").string();
    fd = ::mkstemp(pattern.data());
    if (fd < 0) return -1;
    ::unlink(pattern.c_str());
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }

  platform::UniqueFd fd_;
  platform::UniqueFd base_;
  std::uint64_t base_size_ = 0;
  mutable std::mutex mutex_;
  std::uint64_t end_ = 0;
  mutable std::string window_;
  mutable std::uint64_t window_at_ = 0;
  mutable bool failed_ = false;
};

// Keys are not reused, so one left behind cannot come to mean another entry. The caller puts the
// slot into `slots_` and then calls `note_set`, which gives the entry its age.
std::uint64_t SessionEntryList::hold(const json &entry) {
  const std::uint64_t key = next_key_++;
  HeldEntry &held = held_[key];
  held.text = compact_session_text(entry);
  held.fields = decode_fields(entry);
  count_in(held.fields);
  return kHeldSlot | key;
}

// Takes the entry out of the totals and gives up its storage, but leaves `slots_` to the caller,
// who must overwrite or drop the slot.
void SessionEntryList::release_slot(std::uint64_t slot) {
  if ((slot & kHeldSlot) != 0) {
    auto found = held_.find(slot & ~kHeldSlot);
    count_out(found->second.fields);
    held_.erase(found);
    forget_staged(slot & ~kHeldSlot);
    return;
  }
  // The totals need the entry's own counts, so its record is read once more. Its bytes stay in the
  // file, counted as dead, until `compact_file`.
  if (std::optional<FileRecord> record = read_record(slot, false)) count_out(record->fields);
  live_bytes_ -= spill_slot_length(slot);
  dead_bytes_ += spill_slot_length(slot);
}

// A record is the 4-byte size of the fields, the fields, then the text, packed or plain. Without
// `with_text` nothing is unpacked, which is enough for ids and counts.
std::optional<SessionEntryList::FileRecord> SessionEntryList::read_record(std::uint64_t slot, bool with_text) const {
  ++file_reads_;
  std::string bytes;
  if (!file_ || !file_->read(spill_slot_offset(slot), spill_slot_length(slot), bytes)) {
    report_spill_failure("Session list: an entry could not be read back from its file");
    return std::nullopt;
  }
  std::string_view rest(bytes);
  FileRecord record;
  std::uint32_t prefix = 0;
  std::uint32_t fields_size = 0;
  if (!take_spill_number(rest, fields_size) || fields_size > rest.size() ||
      !SessionEntryFields::read_bytes(rest.substr(0, fields_size), record.fields, prefix)) {
    file_->mark_failed();
    report_spill_failure("Session list: an entry read back from its file is damaged");
    return std::nullopt;
  }
  // Prefix numbers start at 1: number 1 is `log_prefixes_[0]`.
  if (prefix != 0 && prefix <= log_prefixes_.size()) record.fields.log_prefix_ = log_prefixes_[prefix - 1];
  if (with_text) {
    const std::string stored(rest.substr(fields_size));
    record.text = is_packed_text(stored) && packing_ ? packing_->unpack(stored) : stored;
  }
  return record;
}

std::string SessionEntryList::text(std::size_t position) const {
  const std::uint64_t slot = slots_[position];
  if ((slot & kHeldSlot) != 0) return held_text(held_.at(slot & ~kHeldSlot));
  std::optional<FileRecord> record = read_record(slot, true);
  // A record that cannot be read gives "null" and makes `intact` answer false, which whoever saves
  // the list has to ask about.
  return record ? std::move(record->text) : std::string("null");
}

// A failed append does not count, as its entries are still in memory.
bool SessionEntryList::intact() const { return !file_ || !file_->failed(); }

SessionEntryFields SessionEntryList::fields(std::size_t position) const {
  const std::uint64_t slot = slots_[position];
  if ((slot & kHeldSlot) != 0) return held_.at(slot & ~kHeldSlot).fields;
  std::optional<FileRecord> record = read_record(slot, false);
  return record ? std::move(record->fields) : SessionEntryFields();
}

bool SessionEntryList::id_at(std::size_t position, std::string_view id) const {
  const std::uint64_t slot = slots_[position];
  if ((slot & kHeldSlot) != 0) {
    const SessionEntryFields &held = held_.at(slot & ~kHeldSlot).fields;
    return held.has_id() && held.id() == id;
  }
  std::optional<FileRecord> record = read_record(slot, false);
  return record && record->fields.has_id() && record->fields.id() == id;
}

json SessionEntryList::at(std::size_t position) const {
  ++parses_;
  // Texts written here from trees: they always parse. A held entry's text is read where
  // it is held, without a copy.
  const std::uint64_t slot = slots_[position];
  if ((slot & kHeldSlot) != 0) {
    const HeldEntry &held = held_.at(slot & ~kHeldSlot);
    if (held.tree) return *held.tree;
    return base::try_parse_json(held.text).value_or(json());
  }
  return base::try_parse_json(text(position)).value_or(json());
}

bool SessionEntryList::operator==(const SessionEntryList &other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    // Equal slots in the same file name the same bytes. Held slots are left out of this shortcut:
    // their keys are counted per list, so one key may mean different entries in two lists.
    if (slots_[i] == other.slots_[i] && file_ == other.file_ && (slots_[i] & kHeldSlot) == 0) continue;
    if (text(i) != other.text(i)) return false;
  }
  return true;
}

std::size_t SessionEntryList::packed_count() const { return slots_.size() - held_.size(); }

void SessionEntryList::set(std::size_t position, const json &entry) {
  // The old entry goes first, so `entry` must not be the tree staged at this position: it would be
  // destroyed before it is read.
  release_slot(slots_[position]);
  slots_[position] = hold(entry);
  note_changed(position);
  note_set(position);
}

// Writes a staged tree out when its text is first needed and then drops it, so pointers from
// `staged_tree` end here. It changes what is held even when reached from a const method such as
// `text`.
const std::string &SessionEntryList::held_text(const HeldEntry &held) {
  if (held.tree) {
    held.text = compact_session_text(*held.tree);
    held.tree.reset();
  }
  return held.text;
}

// Like `set`, but keeps the tree, so that a session counted again soon is changed without parsing
// or writing its text. The reference is good only until the entry is written out as text, replaced
// or removed.
const json &SessionEntryList::stage(std::size_t position, json entry) {
  release_slot(slots_[position]);
  const std::uint64_t key = next_key_++;
  HeldEntry &held = held_[key];
  held.fields = decode_fields(entry);
  count_in(held.fields);
  held.tree = std::move(entry);
  slots_[position] = kHeldSlot | key;
  note_staged(key);
  note_changed(position);
  note_set(position);
  return *held.tree;
}

// Null when the entry is in the file or already written out as text. Whoever changes the tree
// calls `restage` next; until then the fields and totals describe the old state.
json *SessionEntryList::staged_tree(std::size_t position) {
  const std::uint64_t slot = slots_[position];
  if ((slot & kHeldSlot) == 0) return nullptr;
  HeldEntry &held = held_.at(slot & ~kHeldSlot);
  return held.tree ? &*held.tree : nullptr;
}

const json &SessionEntryList::restage(std::size_t position) {
  const std::uint64_t key = slots_[position] & ~kHeldSlot;
  HeldEntry &held = held_.at(key);
  // Counted out with the fields it was counted in with, before they are replaced; the new ones
  // would unbalance the totals.
  count_out(held.fields);
  held.fields = decode_fields(*held.tree);
  count_in(held.fields);
  note_staged(key);
  note_changed(position);
  note_set(position);
  return *held.tree;
}

void SessionEntryList::forget_staged(std::uint64_t key) {
  if (auto known = std::find(staged_keys_.begin(), staged_keys_.end(), key); known != staged_keys_.end())
    staged_keys_.erase(known);
}

// Keeps the last `kStagedTrees` staged entries as trees, the newest at the back. Staging an entry
// again moves it there, and one too many turns the front one into text; that entry itself stays
// held.
void SessionEntryList::note_staged(std::uint64_t key) {
  forget_staged(key);
  staged_keys_.push_back(key);
  if (staged_keys_.size() <= kStagedTrees) return;
  if (auto oldest = held_.find(staged_keys_.front()); oldest != held_.end()) held_text(oldest->second);
  staged_keys_.pop_front();
}

void SessionEntryList::push_back(const json &entry) {
  slots_.push_back(hold(entry));
  note_changed(slots_.size() - 1);
  note_set(slots_.size() - 1);
}

void SessionEntryList::insert(std::size_t position, const json &entry) {
  position = std::min(position, slots_.size());
  slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(position), hold(entry));
  // Later positions have shifted, so the reader is told to rebuild instead of being given single
  // positions.
  note_moved();
  note_set(position);
}

// Called once the slot is in place, since a spill walks `slots_`. Waiting for more than twice
// `kPlainRecent` held entries makes them move in batches of over `kPlainRecent`, not one at every
// set.
void SessionEntryList::note_set(std::size_t position) {
  held_.at(slots_[position] & ~kHeldSlot).set_at = ++sets_;
  if (held_.size() > 2 * kPlainRecent) spill_old_entries();
}

std::string SessionEntryList::record_bytes(const HeldEntry &held, const std::string &packed_text) {
  std::uint32_t prefix = 0;
  // Prefixes are matched by pointer and only ever appended, so the number in a record already in
  // the file keeps its meaning; `clear` drops records and prefixes together.
  if (held.fields.has(SessionEntryFields::kLogFromPrefix)) {
    auto known = std::find(log_prefixes_.begin(), log_prefixes_.end(), held.fields.log_prefix_);
    if (known == log_prefixes_.end()) known = log_prefixes_.insert(log_prefixes_.end(), held.fields.log_prefix_);
    prefix = static_cast<std::uint32_t>(known - log_prefixes_.begin()) + 1;
  }
  std::string fields;
  held.fields.write_bytes(fields, prefix);
  std::string bytes;
  bytes.reserve(4 + fields.size() + packed_text.size());
  put_spill_number(bytes, static_cast<std::uint32_t>(fields.size()));
  bytes += fields;
  bytes += packed_text;
  return bytes;
}

void SessionEntryList::spill_old_entries() {
  // Age is counted in sets of the whole list, not in time: setting an entry again makes it young.
  auto is_old = [&](const HeldEntry &held) { return sets_ - held.set_at >= kPlainRecent; };
  if (!packing_) {
    std::string dictionary;
    for (std::uint64_t slot : slots_) {
      // Tested before each text, so the last one may pass the size: texts of 6 KiB give a
      // dictionary of 18 KiB.
      if (dictionary.size() >= kSessionDictionaryBytes) break;
      if ((slot & kHeldSlot) == 0) continue;
      const HeldEntry &held = held_.at(slot & ~kHeldSlot);
      if (is_old(held)) dictionary += held_text(held);
    }
    packing_ = std::make_shared<const Packing>(std::move(dictionary));
  }
  if (!file_) file_ = SpillFile::open();
  // Positions of the entries moving, and where each record starts in the batch.
  std::vector<std::pair<std::size_t, std::size_t>> moving;
  std::string batch;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if ((slots_[i] & kHeldSlot) == 0) continue;
    HeldEntry &held = held_.at(slots_[i] & ~kHeldSlot);
    if (!is_old(held)) continue;
    const std::string &text = held_text(held);
    std::optional<std::string> packed = packing_->pack(text);
    // A text that does not pack is stored plain; its first byte tells `read_record` which form it
    // has.
    std::string bytes = record_bytes(held, packed ? *packed : text);
    // An entry too large to be named by a slot, or a list without a file, stays in
    // memory; it is set apart as if set now, so that it is not tried again at every
    // move.
    if (!file_ || bytes.size() > kSpillLengthMask) {
      held.set_at = sets_;
      continue;
    }
    moving.emplace_back(i, batch.size());
    batch += bytes;
  }
  // Without a file nothing gets into `moving`, so past this line `file_` is set.
  if (moving.empty()) return;
  std::optional<std::uint64_t> at = file_->append(batch);
  if (!at) {
    report_spill_failure("Session list: entries could not be moved to their file; they stay in memory");
    for (const auto &[position, start] : moving) held_.at(slots_[position] & ~kHeldSlot).set_at = sets_;
    return;
  }
  // Each record ends where the next one starts: starts 0, 300 and 650 in a 900-byte batch written
  // at 5000 give offsets 5000, 5300 and 5650 with lengths 300, 350 and 250. The totals are not
  // touched, as the entries stay in the list.
  for (std::size_t n = 0; n < moving.size(); ++n) {
    const auto [position, start] = moving[n];
    const std::size_t end = n + 1 < moving.size() ? moving[n + 1].second : batch.size();
    held_.erase(slots_[position] & ~kHeldSlot);
    forget_staged(slots_[position] & ~kHeldSlot);
    // The key was read from the slot just above, so the slot is replaced last.
    slots_[position] = spill_slot(*at + start, end - start);
    live_bytes_ += end - start;
  }
  // 3 MiB dead against 2 MiB live is compacted; 900 KiB dead is not, however little is live.
  if (dead_bytes_ > kSpillCompactFloor && dead_bytes_ > live_bytes_) compact_file();
}

// Copies the live records unchanged and in list order, so that a later pass over the list reads
// the file forwards. Each failure returns before the slots or `file_` change, which leaves the old
// file in use.
void SessionEntryList::compact_file() {
  std::shared_ptr<SpillFile> fresh = SpillFile::open();
  if (!fresh) return;
  // Each entry's new slot, applied once every record is in the new file.
  std::vector<std::pair<std::size_t, std::uint64_t>> renamed;
  std::string batch;
  std::vector<std::pair<std::size_t, std::size_t>> batched;
  auto flush = [&]() {
    if (batch.empty()) return true;
    std::optional<std::uint64_t> at = fresh->append(batch);
    if (!at) return false;
    for (const auto &[position, start] : batched)
      renamed.emplace_back(position, spill_slot(*at + start, spill_slot_length(slots_[position])));
    batch.clear();
    batched.clear();
    return true;
  };
  std::string bytes;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const std::uint64_t slot = slots_[i];
    if ((slot & kHeldSlot) != 0) continue;
    if (!file_->read(spill_slot_offset(slot), spill_slot_length(slot), bytes)) return;
    batched.emplace_back(i, batch.size());
    batch += bytes;
    if (batch.size() >= kSpillBatchBytes && !flush()) return;
  }
  if (!flush()) return;
  for (const auto &[position, slot] : renamed) slots_[position] = slot;
  file_ = std::move(fresh);
  dead_bytes_ = 0;
}

// `positions` must ascend without repeats: one cursor walks them beside the slots, and a number
// out of order would keep it from matching the rest. Removing 1 and 2 from a, b, c, d leaves a, d.
void SessionEntryList::erase_positions(const std::vector<std::size_t> &positions) {
  if (positions.empty()) return;
  std::size_t kept = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (next < positions.size() && positions[next] == i) {
      ++next;
      release_slot(slots_[i]);
      continue;
    }
    slots_[kept++] = slots_[i];
  }
  slots_.resize(kept);
  note_removed(positions);
}

// `packing_` is kept, so a list filled again packs with the dictionary it has; `next_key_` and
// `sets_` go on counting.
void SessionEntryList::clear() {
  slots_ = {};
  held_ = {};
  staged_keys_ = {};
  file_ = {};
  live_bytes_ = 0;
  dead_bytes_ = 0;
  log_prefixes_ = {};
  log_prefix_ = {};
  total_traces_ = 0;
  unsettled_ = 0;
  note_moved();
}

json SessionEntryList::to_json() const {
  json list = json::array();
  for (std::size_t i = 0; i < slots_.size(); ++i) list.push_back(at(i));
  return list;
}

bool SessionEntryList::write_image(std::string &out) {
  // The records first: a held entry may name a log prefix the list has not numbered yet.
  std::string records;
  std::string bytes;
  for (std::uint64_t slot : slots_) {
    if ((slot & kHeldSlot) != 0) {
      const HeldEntry &held = held_.at(slot & ~kHeldSlot);
      const std::string &text = held_text(held);
      std::optional<std::string> packed = packing_ ? packing_->pack(text) : std::nullopt;
      bytes = record_bytes(held, packed ? *packed : text);
    } else if (!file_ || !file_->read(spill_slot_offset(slot), spill_slot_length(slot), bytes)) {
      return false;
    }
    // `read_image` refuses longer records, so none is written.
    if (bytes.size() > kSpillLengthMask) return false;
    put_spill_number(records, static_cast<std::uint64_t>(bytes.size()));
    records += bytes;
  }
  // Nothing is added to `out` before this point, so a list that cannot be written leaves it as it
  // was. In the image the prefixes come before the records that name them.
  put_spill_number(out, static_cast<std::uint64_t>(slots_.size()));
  put_spill_number(out, total_traces_);
  put_spill_number(out, unsettled_);
  const std::string dictionary = packing_ ? packing_->dictionary : std::string();
  put_spill_number(out, static_cast<std::uint64_t>(dictionary.size()));
  out += dictionary;
  put_spill_number(out, static_cast<std::uint64_t>(log_prefixes_.size()));
  for (const auto &prefix : log_prefixes_) {
    put_spill_number(out, static_cast<std::uint64_t>(prefix->size()));
    out += *prefix;
  }
  put_spill_number(out, static_cast<std::uint64_t>(records.size()));
  out += records;
  return true;
}

// `in` starts with the image that lies at `file_offset` in `file`. Only the sizes of the records
// are read here; a damaged record shows when it is first used. On refusal the list is empty and
// `in` may have moved.
bool SessionEntryList::read_image(std::string_view &in, int file, std::uint64_t file_offset) {
  clear();
  const std::size_t start = in.size();
  auto take_text = [&](std::string &text) {
    std::uint64_t size = 0;
    if (!take_spill_number(in, size) || size > in.size()) return false;
    text.assign(in.substr(0, static_cast<std::size_t>(size)));
    in.remove_prefix(static_cast<std::size_t>(size));
    return true;
  };
  auto refuse = [&]() {
    clear();
    return false;
  };
  std::uint64_t count = 0;
  std::uint64_t traces = 0;
  std::uint64_t unsettled = 0;
  std::string dictionary;
  std::uint64_t prefixes = 0;
  if (!take_spill_number(in, count) || !take_spill_number(in, traces) || !take_spill_number(in, unsettled) ||
      !take_text(dictionary) || !take_spill_number(in, prefixes))
    return refuse();
  for (std::uint64_t i = 0; i < prefixes; ++i) {
    std::string prefix;
    if (!take_text(prefix)) return refuse();
    log_prefixes_.push_back(std::make_shared<const std::string>(std::move(prefix)));
  }
  std::uint64_t records = 0;
  if (!take_spill_number(in, records) || records > in.size()) return refuse();
  // Each entry's slot names its record where the image lies in `file`.
  std::string_view rest = in.substr(0, static_cast<std::size_t>(records));
  // What `in` has lost so far is the header: an image at 100 with 60 bytes before its records puts
  // the region at 160.
  const std::uint64_t region = file_offset + (start - in.size());
  std::uint64_t live = 0;
  // A count too high runs out of bytes and one too low leaves some over; both are refused.
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t size = 0;
    if (!take_spill_number(rest, size) || size > rest.size() || size > kSpillLengthMask) return refuse();
    // `rest` is already past the 8-byte size, so with the region at 160 the first record's bytes
    // lie at 168.
    const std::uint64_t at = region + (records - rest.size());
    slots_.push_back(spill_slot(at, size));
    live += size;
    rest.remove_prefix(static_cast<std::size_t>(size));
  }
  if (!rest.empty()) return refuse();
  in.remove_prefix(static_cast<std::size_t>(records));
  if (count > 0) {
    // The list gets a descriptor of its own, so the caller may close `file`. Appends are numbered
    // from the end of the records, and an empty list needs no file. A failed duplication is
    // refused through the null file.
    file_ = SpillFile::over(platform::UniqueFd(::fcntl(file, F_DUPFD_CLOEXEC, 0)), region + records);
    if (!file_) return refuse();
  }
  if (!dictionary.empty()) packing_ = std::make_shared<const Packing>(std::move(dictionary));
  // New entries under the same root then share this prefix and its number.
  if (!log_prefixes_.empty()) log_prefix_ = log_prefixes_.back();
  live_bytes_ = live;
  // Taken from the image, as counting would mean reading each record.
  total_traces_ = traces;
  unsettled_ = unsettled;
  note_moved();
  return true;
}

void SessionEntryList::assign(const json &entries) {
  clear();
  if (!entries.is_array()) return;
  for (const json &entry : entries) push_back(entry);
  note_moved();
}

std::uint64_t SessionEntryList::total_trace_count() const { return total_traces_; }

void SessionEntryList::count_in(const SessionEntryFields &fields) {
  total_traces_ += fields.trace_count();
  if (!fields.usage_settled()) ++unsettled_;
}

void SessionEntryList::count_out(const SessionEntryFields &fields) {
  total_traces_ -= fields.trace_count();
  if (!fields.usage_settled()) --unsettled_;
}

// Counts memory only: a record in the file costs its 8-byte slot here, and the file's read window
// is left out.
std::size_t SessionEntryList::bytes_held() const {
  // A string's own buffer lies on the heap only past its inline capacity.
  auto heap = [](const std::string &text) { return text.capacity() > 15 ? text.capacity() + 1 : 0; };
  // A node of the map: the entry, its key, the next node's address and the cached hash.
  constexpr std::size_t kHeldNode = sizeof(HeldEntry) + 3 * sizeof(std::uint64_t);
  std::size_t bytes = slots_.size() * sizeof(std::uint64_t) + held_.size() * kHeldNode +
                      held_.bucket_count() * sizeof(void *) + changed_.capacity() * sizeof(std::size_t) +
                      (packing_ ? packing_->dictionary.capacity() : 0) + (log_prefix_ ? heap(*log_prefix_) : 0);
  for (const auto &[key, held] : held_) {
    bytes += heap(held.text) + held.fields.heap_bytes() + (held.tree ? base::json_held_bytes(*held.tree) : 0);
  }
  return bytes;
}

SessionEntryFields SessionEntryList::decode_fields(const json &entry) {
  // Logs of one root share everything before the id: the entries keep that once.
  const json &id = base::json_member_or_null(entry, "id");
  const json &log = base::json_member_or_null(entry, "jsonlPath");
  if (id.is_string() && log.is_string()) {
    const std::string_view path = log.get_ref<const std::string &>();
    const std::string_view name = id.get_ref<const std::string &>();
    constexpr std::string_view kLogSuffix = ".jsonl";
    const std::size_t suffix = name.size() + kLogSuffix.size();
    // "/t/a1.jsonl" with id "a1" has a suffix of 8 characters and leaves the prefix "/t/". A bare
    // "a1.jsonl" has nothing before the id, so it sets no prefix.
    if (path.size() > suffix && path.ends_with(kLogSuffix) && path.substr(path.size() - suffix, name.size()) == name) {
      const std::string_view prefix = path.substr(0, path.size() - suffix);
      // A new root makes a new string; entries decoded earlier keep the one they share.
      if (!log_prefix_ || *log_prefix_ != prefix) log_prefix_ = std::make_shared<const std::string>(prefix);
    }
  }
  return SessionEntryFields(entry, log_prefix_);
}

// 0 marks a free slot, so an id that hashes to 0 is given 1. `std::hash` may differ between
// library builds, so digests are not for saving.
std::uint64_t SessionPositionMap::digest(std::string_view id) {
  const std::uint64_t digest = std::hash<std::string_view>{}(id);
  return digest == 0 ? 1 : digest;
}

// Needs a table that is not empty; `put` keeps a quarter of the slots free, which ends the probe
// for an unknown digest.
std::size_t SessionPositionMap::slot_of(std::uint64_t digest) const {
  const std::size_t mask = digests_.size() - 1;
  // The digest's high bits choose the slot (its low bits are what a short hash keeps).
  std::size_t at = static_cast<std::size_t>(digest >> 32 ^ digest) & mask;
  while (digests_[at] != 0 && digests_[at] != digest) at = (at + 1) & mask;
  return at;
}

bool SessionPositionMap::put(std::uint64_t digest, std::size_t position, bool replace) {
  // Sizes go 0, 16, 32: the 13th digest finds 4 * 13 > 48 and doubles the table. No slots are
  // marked as freed, because removals rebuild the table.
  if (4 * (used_ + 1) > 3 * digests_.size()) {
    std::vector<std::uint64_t> old_digests = std::move(digests_);
    std::vector<std::uint32_t> old_positions = std::move(positions_);
    digests_.assign(std::max<std::size_t>(16, 2 * old_digests.size()), 0);
    positions_.assign(digests_.size(), 0);
    for (std::size_t i = 0; i < old_digests.size(); ++i) {
      if (old_digests[i] == 0) continue;
      const std::size_t at = slot_of(old_digests[i]);
      digests_[at] = old_digests[i];
      positions_[at] = old_positions[i];
    }
  }
  const std::size_t at = slot_of(digest);
  // Without `replace`, the first position put for a digest stays.
  if (digests_[at] == digest && !replace) return false;
  if (digests_[at] == 0) ++used_;
  digests_[at] = digest;
  positions_[at] = static_cast<std::uint32_t>(position);
  return true;
}

// `removed` must ascend. Each kept position drops by the number of removed ones below it: with 2
// and 5 removed, 7 becomes 5, and 2 itself goes.
void SessionPositionMap::remove_positions(const std::vector<std::size_t> &removed) {
  if (removed.empty() || used_ == 0) return;
  std::vector<std::uint64_t> digests = std::move(digests_);
  std::vector<std::uint32_t> positions = std::move(positions_);
  clear();
  for (std::size_t i = 0; i < digests.size(); ++i) {
    if (digests[i] == 0) continue;
    const auto after = std::lower_bound(removed.begin(), removed.end(), std::size_t{positions[i]});
    if (after != removed.end() && *after == positions[i]) continue;
    put(digests[i], positions[i] - static_cast<std::size_t>(after - removed.begin()), true);
  }
}

std::optional<std::size_t> SessionPositionMap::find(std::string_view id) const {
  if (digests_.empty()) return std::nullopt;
  const std::size_t at = slot_of(digest(id));
  // Only digests are compared: the position may belong to another id with the same digest, so the
  // entry there still has to be checked.
  if (digests_[at] == 0) return std::nullopt;
  return positions_[at];
}

// Hands over what changed since the last call and starts anew. `removed` counts positions as they
// stood at that last call, `positions` as they stand now, so a reader applies the removals first.
// With `all` set, both lists are empty.
SessionEntryList::Changes SessionEntryList::take_changes() {
  Changes changes;
  changes.all = moved_;
  if (!moved_) {
    std::sort(changed_.begin(), changed_.end());
    changed_.erase(std::unique(changed_.begin(), changed_.end()), changed_.end());
    changes.positions = std::move(changed_);
    changes.removed = std::move(removed_);
  }
  changed_ = {};
  removed_ = {};
  moved_ = false;
  return changes;
}

void SessionEntryList::note_removed(const std::vector<std::size_t> &positions) {
  if (moved_) return;
  // The positions changed before move down with their entries; the removed ones go.
  std::vector<std::size_t> kept;
  kept.reserve(changed_.size());
  for (std::size_t position : changed_) {
    // Changed positions 1, 4 and 6 with 4 removed become 1 and 5.
    auto after = std::lower_bound(positions.begin(), positions.end(), position);
    if (after != positions.end() && *after == position) continue;
    kept.push_back(position - static_cast<std::size_t>(after - positions.begin()));
  }
  changed_ = std::move(kept);
  // Each removed position as the reader last counted, before the removals since.
  std::vector<std::size_t> counted;
  counted.reserve(positions.size());
  std::size_t earlier = 0;
  for (std::size_t position : positions) {
    // Earlier removals at or below the position push it up: with 2 removed before, today's
    // position 3 was 4, as 2 <= 3 adds one.
    std::size_t at = position + earlier;
    while (earlier < removed_.size() && removed_[earlier] <= at) at = position + ++earlier;
    counted.push_back(at);
  }
  std::vector<std::size_t> merged;
  merged.reserve(removed_.size() + counted.size());
  std::merge(removed_.begin(), removed_.end(), counted.begin(), counted.end(), std::back_inserter(merged));
  removed_ = std::move(merged);
}

void SessionEntryList::note_changed(std::size_t position) {
  if (moved_) return;
  // Repeats count too, since they are sorted out only in `take_changes`; at the limit the reader
  // is told to rebuild.
  if (changed_.size() >= kSessionChangesListed) {
    note_moved();
    return;
  }
  changed_.push_back(position);
}

// Once `moved_` is set the two lists are needless until `take_changes`, so they are emptied and
// nothing more is noted in them.
void SessionEntryList::note_moved() {
  moved_ = true;
  changed_ = {};
  removed_ = {};
}

}  // namespace tessary::trace
