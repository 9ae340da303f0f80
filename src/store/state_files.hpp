#pragma once
// The guarded reader and atomic writer for every file the application owns, plus the
// path checks used before a directory or file is trusted.
//
// Rules the rest of the system relies on: a symbolic link is never followed when a
// state file is read or replaced; a file is never replaced when somebody else changed
// it between our read and the rename; a half-written file never takes the place of a
// good one. Sealed credential documents are opened and sealed here, so callers never
// see the difference.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {

namespace fs = std::filesystem;

// Whole file as UTF-8 text; nothing when no entry exists at `path`.
Result<std::optional<std::string>> read_state_file(const fs::path &path);
// Writes through "<stem>.pilot-tmp", refusing when the target changed meanwhile.
Status replace_file_atomically(const fs::path &target, std::string_view content);
// As above, but first refuses unless the target's current text equals `expected`
// (an absent file counts as the empty text).
Status replace_file_if_unchanged(const fs::path &target, std::string_view expected, std::string_view content);

Status refuse_read_only_client_file(const fs::path &target);
Status replace_client_file_atomically(const fs::path &target, std::string_view content);
Status replace_client_file_if_unchanged(const fs::path &target, std::string_view expected, std::string_view content);

// Which file a path names and how it stood: a file of the same identity has not been
// written since (every write moves the modification time).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool operator==(const FileIdentity &) const = default;
};
// The identity of the entry at `path` (not following a link); nothing when absent.
Result<std::optional<FileIdentity>> state_file_identity(const fs::path &path);
// As `replace_file_if_unchanged`, for a file too large to read back on every write: the
// target must still have the identity `expected` (none: absent), checked before writing
// and again before the rename. Answers the identity of the new file.
Result<FileIdentity> replace_file_if_same_identity(const fs::path &target, const std::optional<FileIdentity> &expected,
                                                   std::string_view content);
// The text of a file handed out in pieces, in order, to `sink`; stops at the first
// failure, of the sink or its own, which it answers.
using TextSink = std::function<Status(std::string_view piece)>;
using TextPieces = std::function<Status(const TextSink &sink)>;
// The same for a text too large to hold whole: its pieces go to the temporary file as
// they are made. `before_rename`, when given, runs once the temporary is durable, right
// before the target is checked and replaced; a failure it answers leaves the target
// alone and removes the temporary.
Result<FileIdentity> replace_file_if_same_identity_in_pieces(const fs::path &target,
                                                             const std::optional<FileIdentity> &expected,
                                                             const TextPieces &pieces,
                                                             const std::function<Status()> &before_rename = {});

// As `replace_file_atomically`, for a file the caller keeps rewriting, and answers the
// new file's identity. When the target is absent, or still has the identity `own` (what
// an earlier call answered for it, so its text is the caller's own), it is not read
// back: it must keep that identity (or stay absent) until the rename. Any other target
// is read, checked and compared exactly as `replace_file_atomically` does.
Result<FileIdentity> replace_own_file(const fs::path &target, const std::optional<FileIdentity> &own,
                                      std::string_view content);

// For tests: a function every guarded replace runs after its last read of the target
// and before it checks the target's identity once more and renames, so that a test can
// put a save of another program into that moment. Empty: none (the default).
using BeforeRenameHook = std::function<void(const fs::path &target)>;
void set_before_rename_hook(BeforeRenameHook hook);

// The temporary name a replace of `target` uses.
fs::path temporary_path_for(const fs::path &target);

Result<bool> path_is_canonical(const fs::path &path);
bool is_plain_file(const fs::path &path);
Result<fs::path> prepare_private_directory(const fs::path &base, const fs::path &dir);
Status check_data_tree(const fs::path &dir, std::vector<fs::path> &files);
void remove_empty_dirs(const fs::path &dir);

}  // namespace tessary::store
