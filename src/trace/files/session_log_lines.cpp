#include "trace/files/session_log_lines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "platform/event_log.hpp"
#include "platform/full_sync.hpp"
#include "trace/record/trace_messages.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 65536;
constexpr int kForeignEntryNames = 100;

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

Status read_at(int fd, std::uint64_t offset, std::size_t length, std::string &out) {
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    ssize_t got = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return platform::os_error(errno);
    }
    if (got == 0) return fail(kSessionLogShrank);
    done += static_cast<std::size_t>(got);
  }
  return {};
}

Result<std::uint64_t> size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return platform::os_error(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// Where this process's last whole append to a log (by descriptor) left it. A log found
// at that size, the same file, with the descriptor still where the append left it (a
// descriptor opened again since starts elsewhere, even on a file that took the old one's
// inode), ends with the line feed of that append: it is not read back before the next
// one.
struct AppendedLogEnd {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
};

class AppendedLogEnds {
 public:
  void remember(int fd, const struct stat &before, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    ends_[fd] = AppendedLogEnd{before.st_dev, before.st_ino, size};
  }
  void forget(int fd) {
    std::lock_guard lock(mutex_);
    ends_.erase(fd);
  }
  bool ends_whole(int fd, const struct stat &now) {
    {
      std::lock_guard lock(mutex_);
      auto it = ends_.find(fd);
      if (it == ends_.end() || it->second.device != now.st_dev || it->second.inode != now.st_ino ||
          it->second.size != static_cast<std::uint64_t>(now.st_size)) {
        return false;
      }
    }
    return ::lseek(fd, 0, SEEK_CUR) == now.st_size;
  }

 private:
  std::mutex mutex_;
  // One per descriptor number ever appended through (bounded by the descriptor limit).
  std::unordered_map<int, AppendedLogEnd> ends_;
};

AppendedLogEnds &appended_log_ends() {
  static AppendedLogEnds ends;
  return ends;
}

// A log opened for reading; none (no error) when it does not exist. Anything but a
// regular file is refused without waiting for it.
Result<platform::UniqueFd> open_for_reading(const fs::path &log) {
  bool missing = false;
  auto fd = platform::open_regular_file(log, O_RDONLY, 0, &missing);
  if (!fd.ok() && missing) return platform::UniqueFd();
  return fd;
}

Result<platform::UniqueFd> open_appendable(const fs::path &log) {
  auto fd = platform::open_regular_file(log, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!fd.ok()) return fd;
  if (::fchmod(fd->get(), 0600) != 0) return platform::os_error(errno);
  return fd;
}

// Something other than a regular file where a log belongs (a pipe, a directory, a
// symbolic link) was not made by the writer: it is moved aside under a name of its own,
// as it is and with whatever it holds, so that the session's records go to a new log
// instead of failing one after another. False when nothing was moved.
bool move_foreign_entry_aside(const fs::path &log) {
  struct stat st {};
  if (::lstat(log.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return false;
  for (int n = 1; n <= kForeignEntryNames; ++n) {
    fs::path aside = log.string() + std::string(kForeignEntrySuffix);
    if (n > 1) aside += "-" + std::to_string(n);
    Status moved = platform::rename_no_replace(log, aside);
    if (moved.ok()) {
      platform::log_event("trace: moved " + log.filename().string() + ", which is not a regular file, aside to " +
                          aside.filename().string());
      return true;
    }
    // Only a name already taken is worth trying the next one for.
    struct stat taken {};
    if (::lstat(aside.c_str(), &taken) != 0) return false;
  }
  return false;
}

}  // namespace

Result<platform::UniqueFd> open_log_for_append(const fs::path &log) {
  auto fd = open_appendable(log);
  if (fd.ok() || !move_foreign_entry_aside(log)) return fd;
  return open_appendable(log);
}

Result<std::optional<platform::UniqueFd>> create_log_for_append(const fs::path &log, struct stat *status) {
  // With O_EXCL the name is never followed, whatever is there; what is created is a
  // regular file, so nothing can stall the open.
  platform::UniqueFd fd(::open(log.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return std::optional<platform::UniqueFd>();
    return platform::os_error(errno);
  }
  if (::fstat(fd.get(), status) != 0) return platform::os_error(errno);
  // The process's umask may have taken bits off the mode asked for.
  if ((status->st_mode & 07777) != 0600) {
    if (::fchmod(fd.get(), 0600) != 0 || ::fstat(fd.get(), status) != 0) return platform::os_error(errno);
  }
  return std::optional<platform::UniqueFd>(std::move(fd));
}

Result<std::uint64_t> cut_unfinished_line(int fd, struct stat *after) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return platform::os_error(errno);
  if (after != nullptr) *after = st;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0 || appended_log_ends().ends_whole(fd, st)) return size;
  std::string chunk;
  std::uint64_t end = size;
  TSY_TRY(read_at(fd, end - 1, 1, chunk));
  if (chunk[0] == '\n') return size;
  // Walk back to the last line feed; everything after it goes.
  std::uint64_t keep = 0;
  while (end > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end, kChunk));
    TSY_TRY(read_at(fd, end - n, n, chunk));
    const auto feed = chunk.rfind('\n');
    if (feed != std::string::npos) {
      keep = end - n + feed + 1;
      break;
    }
    end -= n;
  }
  if (::ftruncate(fd, static_cast<off_t>(keep)) != 0) return platform::os_error(errno);
  if (after != nullptr && ::fstat(fd, after) != 0) return platform::os_error(errno);
  return keep;
}

Result<std::uint64_t> append_whole_line(int fd, std::string_view line, const struct stat *current) {
  struct stat st {};
  if (current != nullptr)
    st = *current;
  else if (::fstat(fd, &st) != 0)
    return platform::os_error(errno);
  const auto before = static_cast<std::uint64_t>(st.st_size);
  Status written = platform::write_all(fd, line);
  if (written.ok()) {
    if (!line.empty() && line.back() == '\n')
      appended_log_ends().remember(fd, st, before + line.size());
    else
      appended_log_ends().forget(fd);
    return before;
  }
  appended_log_ends().forget(fd);
  // Whatever part of the line reached the file goes again; should that fail too, the
  // next append (or the next lease) cuts the unfinished line.
  while (::ftruncate(fd, static_cast<off_t>(before)) != 0 && errno == EINTR) {
  }
  return fail(written.error());
}

Result<std::vector<std::string>> trailing_lines(const fs::path &log,
                                                const std::function<bool(std::string_view)> &wanted) {
  TSY_ASSIGN_OR_RETURN(auto opened, open_for_reading(log));
  std::vector<std::string> found;
  if (!opened.valid()) return found;
  const int fd = opened.get();
  TSY_ASSIGN_OR_RETURN(auto size, size_of(fd));
  // The later parts of the line being read, the latest first: a line longer than a read
  // is joined once, when its start is found, so that every byte is copied a fixed number
  // of times however long the line.
  std::vector<std::string> parts;
  std::string joined;
  // Offers the line that starts with `head` and goes on with `parts`; false once it was
  // refused.
  auto offer = [&](std::string_view head) {
    std::string_view line = head;
    if (!parts.empty()) {
      std::size_t total = head.size();
      for (const std::string &part : parts) total += part.size();
      joined.clear();
      joined.reserve(total);
      joined.append(head);
      for (auto part = parts.rbegin(); part != parts.rend(); ++part) joined.append(*part);
      parts.clear();
      line = joined;
    }
    if (is_blank(line)) return true;
    if (!wanted(line)) return false;
    found.emplace_back(line);
    return true;
  };
  std::string chunk;
  std::uint64_t position = size;
  // A line feed was found: what follows the last one is an unfinished line, not read.
  bool trimmed = false;
  bool refused = false;
  while (position > 0 && !refused) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(position, kChunk));
    TSY_TRY(read_at(fd, position - n, n, chunk));
    position -= n;
    // The bytes of the chunk not yet given to a line: [0, end).
    std::size_t end = chunk.size();
    if (!trimmed) {
      const std::size_t feed = chunk.rfind('\n');
      if (feed == std::string::npos) continue;
      end = feed;
      trimmed = true;
    }
    while (end > 0) {
      const std::size_t feed = chunk.rfind('\n', end - 1);
      if (feed == std::string::npos) break;
      if (!offer(std::string_view(chunk).substr(feed + 1, end - feed - 1))) {
        refused = true;
        break;
      }
      end = feed;
    }
    if (!refused && end > 0) parts.emplace_back(chunk, 0, end);
  }
  // The log's first line.
  if (trimmed && !refused) (void)offer({});
  std::reverse(found.begin(), found.end());
  return found;
}

Status for_each_log_line(const fs::path &log, const std::function<bool(std::string_view)> &each) {
  TSY_ASSIGN_OR_RETURN(auto opened, open_for_reading(log));
  if (!opened.valid()) return {};
  std::string pending;
  std::string chunk(kChunk, '\0');
  for (;;) {
    ssize_t got = ::read(opened.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return platform::os_error(errno);
    }
    if (got == 0) return {};
    std::string_view rest(chunk.data(), static_cast<std::size_t>(got));
    for (auto feed = rest.find('\n'); feed != std::string_view::npos; feed = rest.find('\n')) {
      std::string_view line = rest.substr(0, feed);
      if (!pending.empty()) {
        pending.append(line);
        line = pending;
      }
      if (!is_blank(line) && !each(line)) return {};
      pending.clear();
      rest.remove_prefix(feed + 1);
    }
    pending.append(rest);
  }
}

}  // namespace tessary::trace
