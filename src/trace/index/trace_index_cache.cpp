/*
 * Turns a store's in-memory index into one binary file and rebuilds a store from it. Saving
 * appends fields with the put helpers and loading takes them with matching take helpers, so both
 * sides must keep the same fields in the same order. One digest covers what describes index.json
 * and another the size part at the end, so that either can be judged without the other. Loading
 * gathers everything into a `CacheContent` and moves it into the store only after the last check
 * has passed. The store's `start_cache_for` and `start_cache_root` remember what the file
 * describes, which lets a later save skip or shorten its write.
 */
#include "trace/index/trace_index_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "base/sha256_stream.hpp"
#include "platform/file_io.hpp"
#include "store/state_files.hpp"
#include "trace/files/trace_index_text.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_log.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A change of layout needs a new mark here: the digest shows only that the bytes are as written,
// not that this reader expects the same fields.
constexpr std::string_view kCacheMark = "tessary trace index cache 2\n";
constexpr std::size_t kCacheDigestBytes = 32;
// The size part at the end: a flag, the trace root's identity and the sessions' bytes,
// then their own digest, so that it can be written again in place alone.
constexpr std::size_t kRootPartBytes = 1 + 4 * 8 + 8;
// 41 bytes of fields and 32 of digest make 73. The length is fixed, since the tail is found by
// counting back from the end of the file.
constexpr std::size_t kRootTailBytes = kRootPartBytes + kCacheDigestBytes;

template <class Number>
void put_cache_number(std::string &out, Number value) {
  char bytes[sizeof(Number)];
  std::memcpy(bytes, &value, sizeof(Number));
  out.append(bytes, sizeof(Number));
}

template <class Number>
bool take_cache_number(std::string_view &in, Number &value) {
  if (in.size() < sizeof(Number)) return false;
  // Copied rather than cast: after a one-byte flag or a text of odd length the number may stand at
  // an unaligned address.
  std::memcpy(&value, in.data(), sizeof(Number));
  in.remove_prefix(sizeof(Number));
  return true;
}

void put_cache_text(std::string &out, std::string_view text) {
  put_cache_number(out, static_cast<std::uint64_t>(text.size()));
  out.append(text);
}

bool take_cache_text(std::string_view &in, std::string &text) {
  std::uint64_t size = 0;
  // The length is held against what is left before it is used, as removing more than the view
  // holds is undefined. On failure the length itself may already be consumed, so a caller must
  // give up on the view.
  if (!take_cache_number(in, size) || size > in.size()) return false;
  text.assign(in.substr(0, static_cast<std::size_t>(size)));
  in.remove_prefix(static_cast<std::size_t>(size));
  return true;
}

void put_file_identity(std::string &out, const IndexFileIdentity &identity) {
  // Device and inode are widened to 64 bits, so their stored width does not depend on `dev_t` and
  // `ino_t`.
  put_cache_number(out, static_cast<std::uint64_t>(identity.device));
  put_cache_number(out, static_cast<std::uint64_t>(identity.inode));
  put_cache_number(out, identity.size);
  put_cache_number(out, identity.mtime_sec);
  put_cache_number(out, identity.mtime_nsec);
}

bool take_file_identity(std::string_view &in, IndexFileIdentity &identity) {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (!take_cache_number(in, device) || !take_cache_number(in, inode) || !take_cache_number(in, identity.size) ||
      !take_cache_number(in, identity.mtime_sec) || !take_cache_number(in, identity.mtime_nsec))
    return false;
  identity.device = static_cast<dev_t>(device);
  identity.inode = static_cast<ino_t>(inode);
  return true;
}

// These four numbers are the 4 * 8 bytes counted in `kRootPartBytes`; a field added here must be
// added there too.
void put_root_identity(std::string &out, const TraceRootIdentity &identity) {
  put_cache_number(out, static_cast<std::uint64_t>(identity.device));
  put_cache_number(out, static_cast<std::uint64_t>(identity.inode));
  put_cache_number(out, identity.mtime_sec);
  put_cache_number(out, identity.mtime_nsec);
}

bool take_root_identity(std::string_view &in, TraceRootIdentity &identity) {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (!take_cache_number(in, device) || !take_cache_number(in, inode) || !take_cache_number(in, identity.mtime_sec) ||
      !take_cache_number(in, identity.mtime_nsec))
    return false;
  identity.device = static_cast<dev_t>(device);
  identity.inode = static_cast<ino_t>(inode);
  return true;
}

// The size part of the cache with its digest (zeros for "none").
std::string root_tail(const std::optional<TraceRootIdentity> &root, const std::optional<std::uint64_t> &bytes) {
  std::string part;
  // A size is of use only with the directory identity that tells whether it still holds, so when
  // either is missing both are written as none, at the same length.
  const bool sized = root && bytes;
  put_cache_number(part, static_cast<std::uint8_t>(sized ? 1 : 0));
  put_root_identity(part, sized ? *root : TraceRootIdentity{});
  put_cache_number(part, sized ? *bytes : std::uint64_t{0});
  return part + base::sha256_raw(part);
}

// Rewrites the size part of the cache in place: the rest describes index.json as it is.
bool write_root_tail(const fs::path &path, std::string_view tail) {
  // Opened without O_CREAT: a missing cache makes this fail, and the caller then writes the whole
  // file.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // A file shorter than the tail would give a negative offset below.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < kRootTailBytes)
    return false;
  const off_t at = st.st_size - static_cast<off_t>(kRootTailBytes);
  // The file keeps its length and the entries their offsets. A tail written only in part fails its
  // own digest, which costs a load the size but not the index.
  return ::pwrite(fd.get(), tail.data(), tail.size(), at) == static_cast<ssize_t>(tail.size());
}

// Replaces the cache with `content`: a file of our own, written to a temporary name and
// renamed. It is not synced: a cache cut short by a power cut fails its digest.
void write_cache_file(const fs::path &path, std::string_view content) {
  const fs::path temporary = fs::path(path.string() + ".new");
  platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  if (!platform::write_all(fd.get(), content).ok()) {
    fd.reset();
    ::unlink(temporary.c_str());
    return;
  }
  fd.reset();
  // The rename replaces only the name: a session list that still reads its records from the
  // previous cache through an open descriptor keeps that file.
  if (::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

// What a valid cache holds, read before anything of the store is changed.
struct CacheContent {
  IndexFileIdentity index_file;
  IndexTextDigest digest;
  std::optional<TraceRootIdentity> root;
  std::uint64_t root_bytes = 0;
  json rest;
  std::unique_ptr<base::Sha256Stream> prefix;
  std::uint64_t prefix_bytes = 0;
  UsageSummaryList summaries;
  SessionEntryList sessions;
};

// The cache's content when its bytes (read from `file`) hold together and it names
// `trace_root`. The entries stay in the file, which the list keeps open.
std::optional<CacheContent> read_cache(std::string_view bytes, int file, const fs::path &trace_root) {
  // At least 28 + 32 + 73 = 133 bytes, so the subtractions below cannot wrap. A file of 200 bytes
  // splits into a body of 95, its digest of 32 and the tail of 73.
  if (bytes.size() < kCacheMark.size() + kCacheDigestBytes + kRootTailBytes) return std::nullopt;
  const std::string_view index_part = bytes.substr(0, bytes.size() - kRootTailBytes);
  const std::string_view body = index_part.substr(0, index_part.size() - kCacheDigestBytes);
  if (base::sha256_raw(body) != index_part.substr(body.size())) return std::nullopt;
  std::string_view in = body;
  if (!in.starts_with(kCacheMark)) return std::nullopt;
  in.remove_prefix(kCacheMark.size());
  CacheContent content;
  std::string root;
  std::string sha;
  std::string rest;
  std::uint8_t has_prefix = 0;
  if (!take_cache_text(in, root) || root != trace_root.string() || !take_file_identity(in, content.index_file) ||
      !take_cache_number(in, content.digest.size) || !take_cache_text(in, sha))
    return std::nullopt;
  content.digest.sha256 = std::move(sha);
  if (!take_cache_text(in, rest) || !take_cache_number(in, has_prefix)) return std::nullopt;
  std::optional<json> parsed = base::try_parse_json(rest);
  // The entries have their own image further on, so a document that still carries "sessions" is
  // not one that a save writes.
  if (!parsed || !parsed->is_object() || parsed->contains("sessions")) return std::nullopt;
  content.rest = std::move(*parsed);
  // With a flag of 0 no state follows, and `prefix` stays null with `prefix_bytes` at 0.
  if (has_prefix == 1) {
    std::string state;
    if (!take_cache_text(in, state) || !take_cache_number(in, content.prefix_bytes)) return std::nullopt;
    content.prefix = base::Sha256Stream::resume(state);
    if (!content.prefix) return std::nullopt;
  }
  if (!content.summaries.read_image(in)) return std::nullopt;
  // `bytes` is the file from its start, so the distance covered in the view is also the file
  // offset at which the entries' image begins.
  const auto at = static_cast<std::uint64_t>(in.data() - bytes.data());
  // Bytes left over after the entries mean that writer and reader disagree on the layout, so the
  // cache is refused.
  if (!content.sessions.read_image(in, file, at) || !in.empty()) return std::nullopt;
  // The size part, when its own digest holds.
  std::string_view tail = bytes.substr(index_part.size());
  const std::string_view part = tail.substr(0, kRootPartBytes);
  std::uint8_t sized = 0;
  TraceRootIdentity identity;
  // The digest is compared first because the takes move `tail` forward, after which
  // `kRootPartBytes` would no longer lead to it. A tail that fails leaves `root` empty, and the
  // rest of the content is still returned.
  if (base::sha256_raw(part) == tail.substr(kRootPartBytes) && take_cache_number(tail, sized) && sized == 1 &&
      take_root_identity(tail, identity) && take_cache_number(tail, content.root_bytes))
    content.root = identity;
  return content;
}

}  // namespace

std::optional<TraceRootIdentity> trace_root_identity(const fs::path &trace_root) {
  struct stat st {};
  // With `lstat` a symbolic link to a directory counts as no directory.
  if (::lstat(trace_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return TraceRootIdentity{st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

void save_start_cache(TraceStore &store) {
  // The cache is tied to index.json by the identity and digest of its last save, so without both
  // there is nothing to tie it to.
  if (store.data_root.empty() || store.blocking_error || store.index_log.bytes > 0 || store.pending.index_changed ||
      !store.last_index_file || !store.last_index_digest || !store.sessions.intact())
    return;
  const fs::path path = store.data_root / kTraceIndexCacheName;
  // Taken once, so that the tail and `start_cache_root` record the same state of the directory.
  const std::optional<TraceRootIdentity> root = trace_root_identity(store.trace_root);
  const std::string tail = root_tail(root, store.root_bytes);
  // The cache describes index.json as it is: only the size part may need writing.
  if (store.start_cache_for == store.last_index_file) {
    // With the same root nothing is written; with another one only the tail is. When that write
    // fails the roots still differ, and control goes on to write the whole file.
    if (store.start_cache_root != root && write_root_tail(path, tail)) store.start_cache_root = root;
    if (store.start_cache_root == root) return;
  }
  std::string out(kCacheMark);
  put_cache_text(out, store.trace_root.string());
  put_file_identity(out, *store.last_index_file);
  put_cache_number(out, store.last_index_digest->size);
  put_cache_text(out, store.last_index_digest->sha256);
  put_cache_text(out, base::wire_json(store.index));
  const IndexLogState &log = store.index_log;
  put_cache_number(out, static_cast<std::uint8_t>(log.text_prefix ? 1 : 0));
  if (log.text_prefix) {
    put_cache_text(out, log.text_prefix->state_bytes());
    put_cache_number(out, log.text_prefix_bytes);
  }
  store.usage_summaries.write_image(out);
  // Giving up here leaves the previous cache file and what the store remembers of it untouched.
  if (!store.sessions.write_image(out)) return;
  // The digest is computed over `out` before it is appended, so it covers everything from the mark
  // on but not itself. The tail must come after it, or rewriting the tail would break it.
  out += base::sha256_raw(out);
  out += tail;
  write_cache_file(path, out);
  store.start_cache_for = store.last_index_file;
  store.start_cache_root = root;
}

bool load_start_cache(TraceStore &store) {
  if (store.data_root.empty()) return false;
  auto opened = platform::open_regular_file(store.data_root / kTraceIndexCacheName, O_RDONLY);
  if (!opened.ok()) return false;
  auto bytes = platform::read_whole_fd(opened->get());
  if (!bytes.ok()) return false;
  std::optional<CacheContent> content = read_cache(*bytes, opened->get(), store.trace_root);
  if (!content) return false;
  // index.json must be the very file the cache describes, with no change log beside it.
  auto identity = store::state_file_identity(store.trace_root / kTraceIndexName);
  // The identity read may hold nothing, which also compares unequal and refuses the cache.
  if (!identity.ok() || *identity != std::optional(content->index_file)) return false;
  struct stat st {};
  // Only ENOENT shows that there is no change log. After any other error one might exist, with
  // changes the cache lacks, so the cache is refused.
  if (::lstat((store.trace_root / kTraceIndexLogName).c_str(), &st) == 0 || errno != ENOENT) return false;
  // Nothing from here on returns false, which keeps the promise that a refused cache leaves the
  // store as it was.
  store.index = std::move(content->rest);
  store.last_index_digest = content->digest;
  store.last_index_file = content->index_file;
  store.usage_summaries = std::move(content->summaries);
  store.sessions = std::move(content->sessions);
  forget_index_log(store);
  IndexLogState &log = store.index_log;
  log.text_prefix = std::move(content->prefix);
  log.text_prefix_bytes = log.text_prefix ? content->prefix_bytes : 0;
  // index.json was written whole with every summary the store holds.
  log.text_summaries = store.usage_summaries.size();
  log.text_rest = json_fingerprint(index_rest(store.index));
  store.start_cache_for = content->index_file;
  if (content->root && trace_root_identity(store.trace_root) == content->root) {
    store.root_bytes = content->root_bytes;
    // The size taken up stands in for a fresh listing of the root, so the count of deletions since
    // the last one starts again.
    store.deletions_since_listing = 0;
    store.root_identity_at_release = content->root;
  }
  // Set even when the directory has changed since, as it records what the file's tail says: the
  // next save then sees the difference and rewrites the tail.
  store.start_cache_root = content->root;
  return true;
}

}  // namespace tessary::trace
