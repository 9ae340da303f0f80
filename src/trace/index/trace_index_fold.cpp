#include "trace/index/trace_index_fold.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/sha256_stream.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"
#include "store/state_files.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_log.hpp"
#include "trace/record/trace_messages.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::function<void(int)> &fold_stage_hook() {
  static std::function<void(int)> hook;
  return hook;
}

void reached_fold_stage(int stage) {
  if (fold_stage_hook()) fold_stage_hook()(stage);
}

// Writes `bytes` at `at` in `fd`, all of them.
Status write_at(int fd, std::uint64_t at, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return platform::os_error(wrote < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
    at += static_cast<std::uint64_t>(wrote);
  }
  return {};
}

// What a fold writes from its place on: the new summaries, each as the whole text
// would list it, handed on in chunks of about this size so that no copy of them all is
// made.
constexpr std::size_t kFoldChunkBytes = std::size_t{1} << 20;

// Writes the pieces and then `tail` from `at` on in index.json, which must still be the
// file we know, and makes it durable. A failure puts the old tail back when it can (the
// log restores it otherwise).
Result<IndexFileIdentity> write_folded_text(TraceStore &store, std::uint64_t at, const store::TextPieces &pieces,
                                            std::string_view tail) {
  const fs::path path = store.trace_root / kTraceIndexName;
  const int opened = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return platform::os_error(errno);
  platform::UniqueFd file(opened);
  TSY_ASSIGN_OR_RETURN(auto before, store::state_file_identity(path));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return platform::os_error(errno);
  if (!before || before != store.last_index_file || st.st_ino != before->inode || st.st_dev != before->device) {
    return fail(kIndexChangedOutside);
  }
  std::uint64_t cursor = at;
  Status written = pieces([&](std::string_view piece) -> Status {
    TSY_TRY(write_at(file.get(), cursor, piece));
    cursor += piece.size();
    reached_fold_stage(2);
    return {};
  });
  if (written.ok()) written = write_at(file.get(), cursor, tail);
  if (written.ok()) written = platform::full_sync_fd(file.get());
  if (!written.ok()) {
    if (::ftruncate(file.get(), static_cast<off_t>(at)) == 0 && write_at(file.get(), at, tail).ok()) {
      (void)platform::full_sync_fd(file.get());
    }
    return fail(written.error());
  }
  file.reset();
  TSY_ASSIGN_OR_RETURN(auto after, store::state_file_identity(path));
  if (!after) return platform::os_error(ENOENT);
  return *after;
}

// The log's lines, each without its line feed; an unfinished last line is left out.
std::vector<std::string_view> complete_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

void set_index_fold_stage_hook_for_tests(std::function<void(int stage)> hook) { fold_stage_hook() = std::move(hook); }

IndexTextDigest note_index_text(TraceStore &store, std::string_view text, const json &index, std::size_t summaries) {
  IndexLogState &log = store.index_log;
  log.text_prefix.reset();
  log.text_prefix_bytes = 0;
  log.text_summaries = summaries;
  log.text_rest = json_fingerprint(index_rest(index));
  const std::optional<std::string> tail = summaries > 0 ? index_text_tail(index) : std::nullopt;
  base::Sha256Stream digest;
  if (tail && text.size() > tail->size() && text.ends_with(*tail)) {
    const std::size_t at = text.size() - tail->size();
    digest.update(text.substr(0, at));
    log.text_prefix = std::make_unique<base::Sha256Stream>(digest);
    log.text_prefix_bytes = at;
    digest.update(*tail);
  } else {
    digest.update(text);
  }
  return {text.size(), digest.finish_raw()};
}

Result<bool> fold_index_log(TraceStore &store) {
  IndexLogState &log = store.index_log;
  if (log.whole || log.other_changes || !log.text_prefix || !store.last_index_digest || !store.last_index_file)
    return false;
  if (!log.sessions.empty() || !log.removals.empty() || store.usage_summaries.size() < log.text_summaries) return false;
  if (json_fingerprint(index_rest(store.index)) != log.text_rest) return false;
  const std::optional<std::string> tail = index_text_tail(store.index);
  if (!tail || log.text_prefix_bytes + tail->size() != store.last_index_digest->size) return false;
  if (store.usage_summaries.size() > log.text_summaries) {
    const std::string fold_line =
        base::wire_json(json{{"fold", {{"at", log.text_prefix_bytes}, {"tail", *tail}}}}) + "\n";
    TSY_ASSIGN_OR_RETURN(auto logged, append_index_changes(store, fold_line));
    if (!logged) return false;
    reached_fold_stage(1);
    // The summaries index.json does not list yet, as its whole text lists them; the first
    // goes out alone, so that a test can stop the process after part of the text.
    base::Sha256Stream prefix(*log.text_prefix);
    std::uint64_t added = 0;
    auto new_summaries = [&](const store::TextSink &sink) -> Status {
      std::string chunk, piece;
      Status sunk;
      auto flush = [&] {
        sunk = sink(chunk);
        prefix.update(chunk);
        added += chunk.size();
        chunk.clear();
      };
      const bool read = store.usage_summaries.for_each(log.text_summaries, [&](const json &summary) {
        piece.assign(",\n      ");
        base::append_stored_json(piece, summary, 3);
        chunk += piece;
        if (added == 0 || chunk.size() >= kFoldChunkBytes) flush();
        return sunk.ok();
      });
      if (!sunk.ok()) return sunk;
      if (!read) return fail(kSummariesUnreadable);
      if (!chunk.empty()) flush();
      return sunk;
    };
    TSY_ASSIGN_OR_RETURN(auto identity, write_folded_text(store, log.text_prefix_bytes, new_summaries, *tail));
    log.text_prefix = std::make_unique<base::Sha256Stream>(prefix);
    log.text_prefix_bytes += added;
    log.text_summaries = store.usage_summaries.size();
    base::Sha256Stream whole(*log.text_prefix);
    whole.update(*tail);
    store.last_index_digest = IndexTextDigest{log.text_prefix_bytes + tail->size(), whole.finish_raw()};
    store.last_index_file = identity;
    reached_fold_stage(3);
  }
  // index.json now holds everything the log did.
  forget_index_log(store);
  return true;
}

bool restore_unfolded_index(const fs::path &trace_root, std::string &text) {
  auto logged = platform::read_bytes_nofollow(trace_root / kTraceIndexLogName);
  if (!logged.ok()) return false;
  const std::vector<std::string_view> lines = complete_lines(*logged);
  if (lines.size() < 2) return false;
  // The last fold: lines a failed fold left before a later one do not count, and a fold
  // that failed and put the old tail back may be followed by further changes.
  auto fold_line = std::find_if(lines.rbegin(), lines.rend() - 1,
                                [](std::string_view line) { return line.starts_with("{\"fold\":"); });
  if (fold_line == lines.rend() - 1) return false;
  auto first = base::try_parse_json(lines.front());
  auto last = base::try_parse_json(*fold_line);
  if (!first || !last) return false;
  const json &base_line = base::json_member_or_null(*first, "base");
  const json &fold = base::json_member_or_null(*last, "fold");
  const auto size = base::json_unsigned(base::json_member(base_line, "size"));
  const auto sha256 = base::json_string(base::json_member_or_null(base_line, "sha256"));
  const auto at = base::json_unsigned(base::json_member(fold, "at"));
  const auto tail = base::json_string(base::json_member_or_null(fold, "tail"));
  if (!size || !sha256 || !at || !tail || *at > text.size() || *at + tail->size() != *size) return false;
  base::Sha256Stream digest;
  digest.update(std::string_view(text).substr(0, *at));
  digest.update(*tail);
  if (digest.finish_hex() != *sha256) return false;
  text.resize(*at);
  text += *tail;
  return true;
}

}  // namespace tessary::trace
