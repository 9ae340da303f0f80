#include "store/state_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "base/time_text.hpp"
#include "base/utf8_text.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"
#include "platform/path_exchange.hpp"
#include "store/config_dirs.hpp"
#include "store/credential_store.hpp"
#include "store/grouped_replace.hpp"
#include "store/json_document_cache.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {
namespace {

// The permission bits of the application's own files.
constexpr mode_t kOwnFileMode = 0600;

// The temporary file of a replace: mode, private check, content (`write`), full sync.
template <typename Write>
Status fill_temporary(int fd, const fs::path &temp, bool private_root, Write write, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return platform::os_error(errno);
  if (private_root) TSY_TRY(store::check_private_path(temp, false));
  TSY_TRY(write());
  return platform::full_sync_fd(fd);
}

// A temporary file in the way of a replace, named so the user can find it.
Error leftover_kept(const fs::path &temp) { return fail(std::string(kLeftoverTemporaryKept) + "：" + temp.string()); }

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the name `temp` still leads to the file open at `fd`.
bool names_open_file(const fs::path &temp, int fd) {
  struct stat opened {
  }, named{};
  return ::fstat(fd, &opened) == 0 && ::lstat(temp.c_str(), &named) == 0 && same_file(opened, named);
}

// A temporary file nobody holds was left by a writer that ended before its rename (a
// kill, a crash, a power cut): it goes aside as "<temporary>-left-<Unix ms>", what that
// writer was about to put in place kept as evidence, and the replace goes on. One that a
// live writer holds, or anything but a plain file, refuses with its path. The lock is
// held while the file is moved, so two writers never take the same file aside.
Status set_aside_leftover(const fs::path &temp) {
  bool missing = false;
  auto opened = platform::open_regular_file(temp, O_RDONLY, 0600, &missing);
  if (!opened.ok()) {
    if (missing) return ok_status();  // gone meanwhile: nothing in the way
    return leftover_kept(temp);
  }
  if (::flock(opened->get(), LOCK_EX | LOCK_NB) != 0 || !names_open_file(temp, opened->get()))
    return leftover_kept(temp);
  const fs::path aside = fs::path(temp).concat("-left-" + std::to_string(base::now_unix_ms()));
  if (!platform::rename_no_replace(temp, aside).ok()) return leftover_kept(temp);
  return ok_status();
}

// Creates the temporary file of a replace and takes its lock, which the caller holds
// until the file is renamed or removed: that lock is what tells a write in progress from
// a leftover. A leftover in the way is set aside first.
Result<platform::UniqueFd> create_held_temporary(const fs::path &temp) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  platform::UniqueFd fd(::open(temp.c_str(), flags, 0600));
  if (!fd && errno == EEXIST) {
    TSY_TRY(set_aside_leftover(temp));
    fd = platform::UniqueFd(::open(temp.c_str(), flags, 0600));
  }
  if (!fd) return errno == EEXIST ? leftover_kept(temp) : fail(kTempCreateFailed);
  // Between the creation and the lock another writer may have taken the new file for a
  // leftover and set it aside; then the name no longer leads to it.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !names_open_file(temp, fd.get())) return leftover_kept(temp);
  return fd;
}

// Removes the temporary file when it is still the very file this call created (same
// device and inode), so that a failed write never leaves a blocker behind, while a
// file somebody else put there in the meantime is kept.
void remove_own_temporary(const fs::path &temp, const struct stat &created) {
  struct stat now;
  if (::lstat(temp.c_str(), &now) != 0) return;
  if (now.st_dev == created.st_dev && now.st_ino == created.st_ino) ::unlink(temp.c_str());
}

// Removes the temporary file after a refused or failed replace, but only when it still
// holds exactly what this call wrote.
void remove_temporary_if_ours(const fs::path &temp, std::string_view written) {
  auto bytes = platform::read_bytes_nofollow(temp);
  if (bytes.ok() && *bytes == written) ::unlink(temp.c_str());
}

FileIdentity file_identity_of(const struct stat &st) {
  return {st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// A step that put nothing in place: a target that appeared or went meanwhile is a change
// of another program's, anything else the system's error.
Error refused_step(const fs::path &target, const std::optional<FileIdentity> &expected, Error error) {
  auto now = state_file_identity(target);
  if (now.ok() && now->has_value() != expected.has_value()) return fail(kChangedBeforeRename);
  return error;
}

// Puts the temporary (open as `ours`) in the target's place while the target is still
// the file `expected` names (nothing: absent). The checks before this narrow the moment
// in which another program's save could be replaced; this closes it. An existing target
// is exchanged with the temporary in one step and what came out is compared with what
// was checked: a save that landed in between is exchanged back, so it stays, and the
// replace refuses. A missing target is renamed to only while nothing is there. Where the
// file system can do neither, a plain rename.
Status put_in_place(const fs::path &temp, const fs::path &target, const std::optional<FileIdentity> &expected,
                    const struct stat &ours) {
  if (!expected) {
    auto renamed = platform::rename_no_replace_where_supported(temp, target);
    if (!renamed.ok()) return refused_step(target, expected, fail(renamed.error()));
    if (*renamed) return {};
  } else {
    auto exchanged = platform::exchange_paths_where_supported(temp, target);
    if (!exchanged.ok()) return refused_step(target, expected, fail(exchanged.error()));
    if (*exchanged) {
      auto out = state_file_identity(temp);
      if (out.ok() && *out == expected) {
        ::unlink(temp.c_str());  // the file replaced, as a rename would have dropped it
        return {};
      }
      // Someone saved the file after it was checked: theirs goes back. Should anything
      // else have moved meanwhile, nothing more is moved and both stay where they are.
      Status back = platform::exchange_paths(temp, target);
      struct stat now {};
      if (!back.ok() || ::lstat(temp.c_str(), &now) != 0 || now.st_dev != ours.st_dev || now.st_ino != ours.st_ino)
        return fail(std::string(kChangedAtRenameKeptAt) + temp.string());
      return fail(kChangedBeforeRename);
    }
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return platform::os_error(errno);
  return {};
}

// Whether a replace ends by syncing the directory (which makes the rename durable), or
// leaves that to a caller that renames many files and syncs each directory once.
enum class DirectorySync { now, caller };

// A replace after its snapshot: the temporary file is written and synchronised, then put
// in the target's place when `unchanged` still holds; `unchanged` answers the identity
// the target must still have (nothing: absent) as the new file goes in. Answers the new
// file's identity.
// `write` puts the content into the descriptor it is given; `discard` removes the
// temporary file after a refused or failed rename, when it is still ours.
template <typename Write, typename Unchanged, typename Discard>
Result<FileIdentity> replace_guarded_with(const fs::path &target, Write write, Unchanged unchanged, Discard discard,
                                          mode_t mode, DirectorySync directory) {
  TSY_ASSIGN_OR_RETURN(auto private_root, store::private_file_options(target));
  const fs::path temp = temporary_path_for(target);
  // Held until the temporary is renamed or removed.
  TSY_ASSIGN_OR_RETURN(auto held, create_held_temporary(temp));
  const int fd = held.get();

  struct stat created {};
  const bool have_identity = ::fstat(fd, &created) == 0;
  Status filled = fill_temporary(
      fd, temp, private_root, [&] { return write(fd); }, mode);
  struct stat written {};
  if (filled.ok() && ::fstat(fd, &written) != 0) filled = platform::os_error(errno);
  if (!filled.ok()) {
    if (have_identity) remove_own_temporary(temp, created);
    return std::move(filled).take_error();
  }

  Status result = [&]() -> Status {
    TSY_ASSIGN_OR_RETURN(auto expected, unchanged());
    return put_in_place(temp, target, expected, written);
  }();
  if (!result.ok()) {
    discard(temp, created);
    return std::move(result).take_error();
  }
  forget_cached_json_document(target);
  // The rename is done; make it durable.
  if (directory == DirectorySync::now && target.has_parent_path()) {
    TSY_TRY(platform::sync_directory(target.parent_path()));
  }
  return file_identity_of(written);
}

template <typename Unchanged>
Result<FileIdentity> replace_guarded(const fs::path &target, std::string_view content, Unchanged unchanged,
                                     mode_t mode = kOwnFileMode, DirectorySync directory = DirectorySync::now) {
  TSY_ASSIGN_OR_RETURN(auto sealed, store::encrypt_document(target, content));
  const std::string &bytes = sealed;
  return replace_guarded_with(
      target, [&](int fd) { return platform::write_all(fd, bytes); }, unchanged,
      [&](const fs::path &temp, const struct stat &) { remove_temporary_if_ours(temp, bytes); }, mode, directory);
}

std::mutex before_rename_mutex;
BeforeRenameHook before_rename_hook;

void run_before_rename_hook(const fs::path &target) {
  BeforeRenameHook hook;
  {
    std::lock_guard lock(before_rename_mutex);
    hook = before_rename_hook;
  }
  if (hook) hook(target);
}

// `replace_file_atomically` with the snapshot already taken. The text read last is
// compared with the snapshot; the file's identity, taken before that read, is checked
// again right before the rename, so that a save after the read is never replaced.
Result<FileIdentity> replace_with_snapshot(const fs::path &target, const std::optional<std::string> &snapshot,
                                           std::string_view content, mode_t mode = kOwnFileMode,
                                           DirectorySync directory = DirectorySync::now) {
  return replace_guarded(
      target, content,
      [&]() -> Result<std::optional<FileIdentity>> {
        TSY_ASSIGN_OR_RETURN(auto read_as, state_file_identity(target));
        TSY_ASSIGN_OR_RETURN(auto current, read_state_file(target));
        if (current != snapshot) return fail(kChangedBeforeRename);
        run_before_rename_hook(target);
        TSY_ASSIGN_OR_RETURN(auto now, state_file_identity(target));
        if (now != read_as) return fail(kChangedBeforeRename);
        return read_as;
      },
      mode, directory);
}

// The permission bits a client's file keeps through a replace (owner-only for a new
// one); refused when its owner may not write it.
Result<mode_t> client_file_mode(const fs::path &target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return kOwnFileMode;
    return platform::os_error(errno);
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) return fail(kClientFileReadOnly);
  return static_cast<mode_t>(st.st_mode & 0777);
}

// Answers only whether a replace succeeded.
Status status_of(Result<FileIdentity> replaced) {
  if (!replaced.ok()) return std::move(replaced).take_error();
  return {};
}

// Path components without the empty name a trailing slash leaves.
std::vector<fs::path> components_of(const fs::path &path) {
  std::vector<fs::path> parts;
  for (const auto &part : path)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

Status walk_data_tree(const fs::path &dir, std::vector<fs::path> &files) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return platform::os_error(ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return platform::os_error(ec.value());
    const auto status = it->symlink_status(ec);
    if (ec) return platform::os_error(ec.value());
    switch (status.type()) {
      case fs::file_type::directory:
        TSY_TRY(walk_data_tree(it->path(), files));
        break;
      case fs::file_type::symlink:
        return fail(kTreeHasLink);
      case fs::file_type::regular:
        files.push_back(it->path());
        break;
      default:
        return fail(kTreeHasSpecial);
    }
  }
  if (ec) return platform::os_error(ec.value());
  return {};
}

}  // namespace

Result<std::optional<std::string>> read_state_file(const fs::path &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return platform::os_error(errno);
  }
  if (S_ISLNK(st.st_mode)) return fail(kIsolatedDirNoLinks);
  if (!S_ISREG(st.st_mode)) return fail(kStatePathNotFile);
  // O_NOFOLLOW keeps a link that appears after the check from being followed, and the
  // reader refuses a pipe or device swapped in meanwhile without waiting on it.
  TSY_ASSIGN_OR_RETURN(auto bytes, platform::read_bytes_nofollow(path));
  if (!base::is_valid_utf8(bytes)) return fail(kNotUtf8);
  TSY_ASSIGN_OR_RETURN(auto text, store::decrypt_document(path, std::move(bytes)));
  return std::optional<std::string>(std::move(text));
}

void set_before_rename_hook(BeforeRenameHook hook) {
  std::lock_guard lock(before_rename_mutex);
  before_rename_hook = std::move(hook);
}

fs::path temporary_path_for(const fs::path &target) {
  fs::path temp = target;
  temp.replace_extension("pilot-tmp");
  return temp;
}

Status replace_file_atomically(const fs::path &target, std::string_view content) {
  TSY_ASSIGN_OR_RETURN(auto snapshot, read_state_file(target));
  return status_of(replace_with_snapshot(target, snapshot, content));
}

Status replace_file_if_unchanged(const fs::path &target, std::string_view expected, std::string_view content) {
  TSY_ASSIGN_OR_RETURN(auto current, read_state_file(target));
  if (current.value_or(std::string()) != expected) return fail(kChangedBeforeWrite);
  return status_of(replace_with_snapshot(target, current, content));
}

Status refuse_read_only_client_file(const fs::path &target) {
  TSY_TRY(client_file_mode(target));
  return {};
}

Status replace_client_file_atomically(const fs::path &target, std::string_view content) {
  TSY_ASSIGN_OR_RETURN(auto snapshot, read_state_file(target));
  TSY_ASSIGN_OR_RETURN(auto mode, client_file_mode(target));
  return status_of(replace_with_snapshot(target, snapshot, content, mode));
}

Status replace_client_file_if_unchanged(const fs::path &target, std::string_view expected, std::string_view content) {
  TSY_ASSIGN_OR_RETURN(auto current, read_state_file(target));
  if (current.value_or(std::string()) != expected) return fail(kChangedBeforeWrite);
  TSY_ASSIGN_OR_RETURN(auto mode, client_file_mode(target));
  return status_of(replace_with_snapshot(target, current, content, mode));
}

Result<std::optional<FileIdentity>> state_file_identity(const fs::path &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileIdentity>();
    return platform::os_error(errno);
  }
  return std::optional<FileIdentity>(file_identity_of(st));
}

Result<FileIdentity> replace_file_if_same_identity(const fs::path &target, const std::optional<FileIdentity> &expected,
                                                   std::string_view content) {
  auto same = [&](const char *refusal) -> Result<std::optional<FileIdentity>> {
    TSY_ASSIGN_OR_RETURN(auto current, state_file_identity(target));
    if (current != expected) return fail(refusal);
    return current;
  };
  TSY_TRY(same(kChangedBeforeWrite));
  return replace_guarded(target, content, [&] { return same(kChangedBeforeRename); });
}

Result<FileIdentity> replace_file_if_same_identity_in_pieces(const fs::path &target,
                                                             const std::optional<FileIdentity> &expected,
                                                             const TextPieces &pieces,
                                                             const std::function<Status()> &before_rename) {
  auto same = [&](const char *refusal) -> Result<std::optional<FileIdentity>> {
    TSY_ASSIGN_OR_RETURN(auto current, state_file_identity(target));
    if (current != expected) return fail(refusal);
    return current;
  };
  TSY_TRY(same(kChangedBeforeWrite));
  // A document that is sealed (an empty text comes back as an envelope) is sealed whole.
  TSY_ASSIGN_OR_RETURN(auto sealed_empty, store::encrypt_document(target, ""));
  if (!sealed_empty.empty()) {
    std::string whole;
    TSY_TRY(pieces([&](std::string_view piece) -> Status {
      whole += piece;
      return {};
    }));
    return replace_guarded(target, whole, [&]() -> Result<std::optional<FileIdentity>> {
      if (before_rename) TSY_TRY(before_rename());
      return same(kChangedBeforeRename);
    });
  }
  auto write = [&](int fd) -> Status {
    constexpr std::size_t kGathered = std::size_t{1} << 20;
    std::string gathered;
    gathered.reserve(kGathered);
    TSY_TRY(pieces([&](std::string_view piece) -> Status {
      if (gathered.size() + piece.size() > kGathered) {
        TSY_TRY(platform::write_all(fd, gathered));
        gathered.clear();
      }
      if (piece.size() >= kGathered) return platform::write_all(fd, piece);
      gathered += piece;
      return {};
    }));
    return platform::write_all(fd, gathered);
  };
  return replace_guarded_with(
      target, write,
      [&]() -> Result<std::optional<FileIdentity>> {
        if (before_rename) TSY_TRY(before_rename());
        return same(kChangedBeforeRename);
      },
      remove_own_temporary, kOwnFileMode, DirectorySync::now);
}

namespace {

Result<FileIdentity> replace_own(const fs::path &target, const std::optional<FileIdentity> &own,
                                 std::string_view content, DirectorySync directory) {
  TSY_ASSIGN_OR_RETURN(auto current, state_file_identity(target));
  if (!current || current == own) {
    const std::optional<FileIdentity> expected = current;
    return replace_guarded(
        target, content,
        [&]() -> Result<std::optional<FileIdentity>> {
          TSY_ASSIGN_OR_RETURN(auto now, state_file_identity(target));
          if (now != expected) return fail(kChangedBeforeRename);
          return now;
        },
        kOwnFileMode, directory);
  }
  TSY_ASSIGN_OR_RETURN(auto snapshot, read_state_file(target));
  return replace_with_snapshot(target, snapshot, content, kOwnFileMode, directory);
}

}  // namespace

Result<FileIdentity> replace_own_file(const fs::path &target, const std::optional<FileIdentity> &own,
                                      std::string_view content) {
  return replace_own(target, own, content, DirectorySync::now);
}

Result<FileIdentity> replace_own_file_leaving_directory_sync(const fs::path &target,
                                                             const std::optional<FileIdentity> &own,
                                                             std::string_view content) {
  return replace_own(target, own, content, DirectorySync::caller);
}

Result<bool> path_is_canonical(const fs::path &path) {
  char *resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return platform::os_error(errno);
  fs::path real(resolved);
  std::free(resolved);
  return components_of(real) == components_of(path);
}

bool is_plain_file(const fs::path &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto canonical = path_is_canonical(path);
  return canonical.ok() && *canonical;
}

Result<fs::path> prepare_private_directory(const fs::path &base, const fs::path &dir) {
  TSY_TRY(store::open_client_config_dir(base, dir.string(), ""));
  TSY_TRY(store::check_private_path(dir, true));
  return dir;
}

Status check_data_tree(const fs::path &dir, std::vector<fs::path> &files) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
  TSY_TRY(store::validate_client_config_dir(dir, dir.string(), ""));
  return walk_data_tree(dir, files);
}

void remove_empty_dirs(const fs::path &dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> subdirs;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) subdirs.push_back(it->path());
  }
  for (const auto &sub : subdirs) remove_empty_dirs(sub);
  ::rmdir(dir.c_str());
}

}  // namespace tessary::store
