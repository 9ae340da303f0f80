/*
 * Copies credential files in a fixed order: check the paths, take the source's lock, open the
 * store, read and open every file in memory, and only then create the destination. A failure
 * before that point leaves nothing to clean up; a later one removes the new directory. After the
 * copies are written the sources are read again and compared with the bytes first read. The
 * manifest comes last, so a directory without one is not a finished export.
 */
#include "shell/credential_backup_export.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "base/utf8_text.hpp"
#include "core/data_dir_lock.hpp"
#include "platform/full_sync.hpp"
#include "shell/shell_messages.hpp"
#include "store/credential_mode.hpp"
#include "store/credential_store.hpp"
#include "store/state_files.hpp"

namespace tessary::shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char *kManifestName = "credential-backup-manifest.json";
constexpr const char *kMigrationBackups = "credential-migration-backups";

bool has_parent_component(const fs::path &path) {
  for (const fs::path &part : path)
    if (part == "..") return true;
  return false;
}

Status check_paths(const fs::path &source, const fs::path &destination) {
  if (source.empty() || !source.is_absolute()) return fail(kExportNeedsSeparatePaths);
  TSY_ASSIGN_OR_RETURN(auto source_canonical, store::path_is_canonical(source));
  if (!source_canonical) return fail(kExportNeedsSeparatePaths);
  // Parent components are refused because the containment test below works on the text alone: with
  // source /data, the path /tmp/../data/out would give "../tmp/../data/out" and pass as outside.
  if (destination.empty() || !destination.is_absolute() || has_parent_component(destination))
    return fail(kExportNeedsSeparatePaths);
  // With source /a/data, the destination /a/data/out gives "out" and /a/data itself gives ".",
  // both refused; /a/out gives "../out" and passes.
  const fs::path inside = destination.lexically_relative(source);
  if (!inside.empty() && *inside.begin() != "..") return fail(kExportNeedsSeparatePaths);
  const fs::path parent = destination.parent_path();
  if (parent.empty() || parent == destination) return fail(kExportDestinationInvalid);
  TSY_ASSIGN_OR_RETURN(auto parent_canonical, store::path_is_canonical(parent));
  struct stat st {};
  // Only ENOENT proves the name is free; any other error counts as taken. lstat does not follow
  // links, so a dangling link is taken too. errno is read only after lstat has failed.
  if (!parent_canonical || ::lstat(destination.c_str(), &st) == 0 || errno != ENOENT)
    return fail(kExportDestinationTaken);
  return ok_status();
}

Status require_store_record(const fs::path &source) {
  // Either record is enough; the second is looked at only when the first is absent.
  for (const char *name : {"native-credential-storage.json", "native-credential-vault.json"}) {
    TSY_ASSIGN_OR_RETURN(auto record, store::read_secure_store_file(source / name));
    if (record.has_value()) return ok_status();
  }
  return fail(kNoCredentialStoreRecord);
}

// Held until the export ends: a running instance owns the lock and refuses the export.
Result<platform::UniqueFd> lock_source(const fs::path &source) {
  struct stat st {};
  const fs::path lock = source / "pilot.lock";
  if (::lstat(lock.c_str(), &st) != 0) return fail(kNativeLockRecordMissing);
  // lstat reports a symbolic link as a link, so one is refused here before the lock file is
  // opened.
  if (!S_ISREG(st.st_mode)) return fail(kNativeLockNotPlainFile);
  TSY_ASSIGN_OR_RETURN(auto fd, core::open_data_dir_lock_file(source));
  auto locked = core::try_data_dir_lock(fd.get());
  // A lock attempt that fails with an error is treated like a lock held by another process.
  if (!locked.ok() || !*locked) return fail(kExportAppStillRunning);
  return fd;
}

std::string relative_key(const fs::path &file, const fs::path &base) {
  std::string key = file.lexically_relative(base).generic_string();
  // On Linux generic_string leaves backslashes as they are. A file named a\b.json therefore gets
  // the key a/b.json, and write_export places it in a folder a.
  for (char &c : key)
    if (c == '\\') c = '/';
  return key;
}

// Key -> the file it is exported from.
Result<std::map<std::string, fs::path>> exported_files(const fs::path &source, bool original) {
  TSY_ASSIGN_OR_RETURN(auto current, store::collect_credential_files(source));
  std::map<std::string, fs::path> files;
  for (const fs::path &file : current) files[relative_key(file, source)] = file;
  // Checked before the originals are added, so a source that has only migration backups is refused
  // even when originals are asked for.
  if (files.empty()) return fail(kNoCredentialsToExport);
  const fs::path originals = source / kMigrationBackups;
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling one counts as existing and goes on to
  // the canonical check instead of passing for an absent folder.
  if (original && fs::exists(fs::symlink_status(originals, ec))) {
    TSY_ASSIGN_OR_RETURN(auto plain, store::path_is_canonical(originals));
    if (!plain) return fail(kBackupOriginalsThroughLink);
    TSY_ASSIGN_OR_RETURN(auto kept, store::collect_credential_files(originals));
    // Keys are relative to the backup folder, so an original x/y.json replaces the current
    // x/y.json. Current files without an original stay in the export.
    for (const fs::path &file : kept) files[relative_key(file, originals)] = file;
  }
  return files;
}

Status no_link_between(const fs::path &source, const fs::path &file) {
  // Climbs from the file's folder up to the source, which is left out because check_paths has
  // already examined it. For a file outside the source the climb ends at the root.
  for (fs::path at = file.parent_path(); at != source && at.has_relative_path(); at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(kBackupReadThroughLink);
    if (at.parent_path() == at) break;
  }
  return ok_status();
}

struct ReadFile {
  fs::path from;
  std::string stored;   // as read, for the check after the copy
  std::string content;  // opened
};

Result<std::map<std::string, ReadFile>> read_sources(const fs::path &source,
                                                     const std::map<std::string, fs::path> &files) {
  std::map<std::string, ReadFile> read;
  for (const auto &[key, file] : files) {
    TSY_TRY(no_link_between(source, file));
    TSY_ASSIGN_OR_RETURN(auto bytes, store::read_secure_store_file(file));
    // The file was listed a moment ago, so its absence now means the source has changed.
    if (!bytes.has_value()) return fail(kBackupSourceChanged);
    if (!base::is_valid_utf8(*bytes)) return fail(kCredentialBackupNotUtf8);
    TSY_ASSIGN_OR_RETURN(auto opened, store::decrypt_document(file, *bytes));
    read[key] = ReadFile{file, std::move(*bytes), std::move(opened)};
  }
  return read;
}

Status make_private_directory(const fs::path &dir) {
  // An existing directory is accepted because files exported earlier may share it; the check below
  // then applies to it as well.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return platform::os_error(errno);
  return store::check_private_path(dir, true);
}

Result<json> write_export(const fs::path &destination, const std::map<std::string, ReadFile> &files) {
  json entries = json::array();
  for (const auto &[key, file] : files) {
    const fs::path target = destination / key;
    if (!target.has_parent_path() || target.parent_path() == target) return fail(kBackupPathInvalid);
    std::vector<fs::path> missing;
    for (fs::path at = target.parent_path(); at != destination; at = at.parent_path()) {
      // The root is its own parent, so a target that does not lie below the destination would keep
      // this loop running for ever.
      if (at.parent_path() == at) return fail(kBackupPathInvalid);
      missing.push_back(at);
    }
    // The climb collected the innermost folder first: a/b/c.json gives a/b, then a. mkdir needs
    // the parent to exist, hence the reverse order.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) TSY_TRY(make_private_directory(*it));
    TSY_TRY(store::write_secure_store_record(target, file.content));
    // Digest and size describe the opened content that was passed to the writer, not the bytes
    // stored in the source.
    entries.push_back(json{{"path", key}, {"sha256", base::sha256_hex(file.content)}, {"size", file.content.size()}});
  }
  return entries;
}

Status unchanged_since_read(const std::map<std::string, ReadFile> &files) {
  for (const auto &[key, file] : files) {
    // A file that can no longer be read, or is gone, counts as changed. The comparison uses the
    // stored bytes, so nothing has to be opened again.
    auto again = store::read_secure_store_file(file.from);
    if (!again.ok() || !again->has_value() || **again != file.stored) return fail(kExportSourceChanged);
  }
  return ok_status();
}

Result<std::string> export_into(const CredentialExportRequest &request, const fs::path &destination,
                                const std::map<std::string, ReadFile> &files) {
  TSY_ASSIGN_OR_RETURN(auto entries, write_export(destination, files));
  // Runs after the last copy, so a source file changed while the copies were being written fails
  // the export.
  TSY_TRY(unchanged_since_read(files));
  const std::string mode = request.original_before_migration ? "original-before-migration" : "current";
  json manifest = json::object();
  manifest["containsPlaintextCredentials"] = true;
  manifest["files"] = std::move(entries);
  manifest["mode"] = mode;
  manifest["version"] = 1;
  TSY_TRY(store::write_secure_store_record(destination / kManifestName, manifest.dump(2)));
  return base::wire_json(json{{"containsPlaintextCredentials", true},
                              {"fileCount", files.size()},
                              {"mode", mode},
                              {"path", destination.string()}});
}

}  // namespace

Result<std::string> export_credential_backup(const CredentialExportRequest &request) {
  if (!request.destination) return fail(kExportDestinationMissing);
  const fs::path source(request.source);
  const fs::path destination(*request.destination);
  TSY_TRY(check_paths(source, destination));
  TSY_TRY(require_store_record(source));
  // Not used again by name, but its lifetime keeps the source locked until this function returns.
  TSY_ASSIGN_OR_RETURN(auto lock, lock_source(source));
  TSY_TRY(store::open_credential_store(source, request.isolated_test));
  TSY_ASSIGN_OR_RETURN(auto files, exported_files(source, request.original_before_migration));
  TSY_ASSIGN_OR_RETURN(auto read, read_sources(source, files));
  // DEST must be new: one that appeared meanwhile is neither used nor removed.
  if (::mkdir(destination.c_str(), 0700) != 0) return platform::os_error(errno);
  // A failed check does not return at once: it becomes the result, so the directory just made is
  // removed below.
  Status made = store::check_private_path(destination, true);
  Result<std::string> line =
      made.ok() ? export_into(request, destination, read) : Result<std::string>(fail(made.error()));
  if (!line.ok()) {
    // Nothing half-exported stays behind.
    std::error_code ec;
    // Reached only after the mkdir above succeeded, so the tree removed is the one this call made.
    // An error in the removal is dropped, and the caller gets the export's own failure.
    fs::remove_all(destination, ec);
  }
  return line;
}

}  // namespace tessary::shell
