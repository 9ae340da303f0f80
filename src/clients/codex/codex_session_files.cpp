/*
 * Finds conversation files, reads their leading record and swaps that one line for another while
 * the remaining bytes are copied unchanged. A caller gathers paths with collect_jsonl_files, gets
 * a SessionFirstLine from read_session_first_line and hands the same struct to
 * rewrite_session_first_line. Its stamp ties the last two steps together: the rewrite goes ahead
 * only if the file still has the device, inode, size and modification time seen at the read.
 */
#include "clients/codex/codex_session_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "clients/clients_messages.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kChunk = 8 * 1024;
constexpr std::size_t kMaxFirstLine = 1024 * 1024;

// Device and inode reveal a file that was replaced by another, size and modification time one that
// was written in place.
bool same_stamp(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

Result<std::size_t> read_some(int fd, char *buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return platform::os_error(errno);
  }
}

// Copies `fd` from `offset` to its end into `out`; the number of bytes copied.
Result<std::uint64_t> copy_rest(int fd, std::uint64_t offset, int out) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return platform::os_error(errno);
  std::array<char, kChunk> buffer;
  std::uint64_t copied = 0;
  for (;;) {
    TSY_ASSIGN_OR_RETURN(auto n, read_some(fd, buffer.data(), buffer.size()));
    if (n == 0) return copied;
    TSY_TRY(platform::write_all(out, std::string_view(buffer.data(), n)));
    copied += n;
  }
}

}  // namespace

// Walks depth first with each directory's entries sorted, so the order of the results does not
// depend on the file system. An entry whose status cannot be read is skipped, while a directory
// that cannot be listed ends the walk with an error.
Status collect_jsonl_files(const fs::path &dir, std::vector<fs::path> &files) {
  std::error_code ec;
  const auto status = fs::symlink_status(dir, ec);
  if (ec || !fs::is_directory(status)) return ok_status();
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return fail(ec.message());
  std::sort(entries.begin(), entries.end());
  for (const auto &entry : entries) {
    std::error_code entry_ec;
    const auto kind = fs::symlink_status(entry, entry_ec);
    if (entry_ec) continue;
    if (fs::is_directory(kind)) {
      TSY_TRY(collect_jsonl_files(entry, files));
    } else if (fs::is_regular_file(kind) && entry.extension() == ".jsonl") {
      files.push_back(entry);
    }
  }
  return ok_status();
}

std::optional<SessionFirstLine> read_session_first_line(const fs::path &path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the S_ISREG check then
  // turns it away.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  SessionFirstLine first;
  // The stamp is taken before the first read, so a write that lands during the reading shows up as
  // a difference when the rewrite compares.
  if (::fstat(fd.get(), &first.stamp) != 0 || !S_ISREG(first.stamp.st_mode)) return std::nullopt;
  std::array<char, kChunk> buffer;
  std::string text;
  std::size_t newline = std::string::npos;
  while (newline == std::string::npos && text.size() < kMaxFirstLine) {
    auto n = read_some(fd.get(), buffer.data(), buffer.size());
    // Reaching the end before a line feed gives nothing too, so a first line still being written
    // is not taken for a whole one.
    if (!n.ok() || *n == 0) return std::nullopt;
    const std::size_t before = text.size();
    text.append(buffer.data(), *n);
    const std::size_t found = text.find('\n', before);
    if (found != std::string::npos && found < kMaxFirstLine) newline = found;
  }
  if (newline == std::string::npos) return std::nullopt;
  first.line = text.substr(0, newline);
  auto record = base::try_parse_json(first.line);
  if (!record || !record->is_object() || base::json_text_member(*record, "type") != "session_meta") return std::nullopt;
  first.record = std::move(*record);
  return first;
}

std::string session_provider(const json &record) {
  const json *provider = base::json_path(record, "/payload/model_provider");
  return provider != nullptr && provider->is_string() ? provider->get<std::string>() : "openai";
}

Status rewrite_session_first_line(const fs::path &path, const SessionFirstLine &first, const std::string &new_line) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return platform::os_error(errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return platform::os_error(errno);
  struct stat now = {};
  if (::fstat(fd.get(), &now) != 0) return platform::os_error(errno);
  if (!S_ISREG(now.st_mode) || !same_stamp(now, first.stamp)) return fail(kConversationFileChanged);

  const fs::path temp = path.parent_path() / ("rewrite-" + std::to_string(base::now_unix_ms()) + ".tmp");
  platform::UniqueFd out(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, now.st_mode & 07777));
  if (!out) return platform::os_error(errno);
  auto discard = [&](Error error) -> Status {
    out.reset();
    ::unlink(temp.c_str());
    return error;
  };
  if (Status head = platform::write_all(out.get(), new_line + "\n"); !head.ok())
    return discard(std::move(head).take_error());
  // Counted from the old line, not new_line: with 300 bytes in it the rest starts at offset 301,
  // and in a file of 1000 bytes copy_rest must report 699 to pass the size check below.
  const std::uint64_t rest_offset = first.line.size() + 1;
  auto copied = copy_rest(fd.get(), rest_offset, out.get());
  if (!copied.ok()) return discard(std::move(copied).take_error());
  struct stat after = {};
  if (::fstat(fd.get(), &after) != 0) return discard(platform::os_error(errno));
  if (!same_stamp(after, first.stamp) || rest_offset + *copied != static_cast<std::uint64_t>(first.stamp.st_size))
    return discard(fail(kConversationFileGrew));
  // The contents must reach the disk before the rename, or a crash could leave the path naming an
  // incomplete file.
  if (Status synced = platform::full_sync_fd(out.get()); !synced.ok()) return discard(std::move(synced).take_error());
  out.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return platform::os_error(err);
  }
  return platform::sync_directory(path.parent_path());
}

}  // namespace tessary::clients
