/*
 * Copies the database files of one directory into memory and fingerprints the result, within
 * limits on count and size. The directory is opened once and every file is reached through that
 * descriptor, so listing and reading concern the same directory even if its path is swapped
 * meanwhile. Listing records the metadata of each accepted entry, and reading holds the opened
 * file against that record. The first problem ends the whole copy, so a caller never receives a
 * partial set.
 */
#include "core/legacy_leveldb_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/digest.hpp"
#include "base/utf8_text.hpp"
#include "core/core_messages.hpp"
#include "core/renderer_preference_rules.hpp"
#include "platform/file_io.hpp"

namespace tessary::core {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFiles = 128;
constexpr std::uint64_t kMaxFileBytes = 16ull << 20;
constexpr std::uint64_t kMaxTotalBytes = 64ull << 20;

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_manifest_name(std::string_view name) { return name.starts_with("MANIFEST-") && all_digits(name.substr(9)); }

bool is_database_file_name(std::string_view name) {
  if (name == "CURRENT" || is_manifest_name(name)) return true;
  // The part before the suffix must be digits: "000005.ldb" passes, while "backup.ldb" and a bare
  // ".log" do not.
  for (std::string_view suffix : {".log", ".ldb", ".sst"})
    if (name.size() > suffix.size() && name.ends_with(suffix))
      return all_digits(name.substr(0, name.size() - suffix.size()));
  return false;
}

void append_u64_le(std::string &out, std::uint64_t value) {
  // The lowest byte goes first: 258 (0x0102) becomes the bytes 02 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

struct ListedFile {
  std::string name;
  struct stat seen;
};

// The matching entries of the open directory, each checked as it stood when listed.
Result<std::vector<ListedFile>> list_database_files(int dir_fd) {
  // closedir also closes the descriptor behind the stream, so the listing runs on a duplicate and
  // dir_fd stays open for fstatat here and for the later openat calls.
  const int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return fail(kOldPreferencesDirUnreadable);
  DIR *dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return fail(kOldPreferencesDirUnreadable);
  }
  std::vector<ListedFile> listed;
  Status problem = ok_status();
  // readdir returns null both at the end and on an error, and only errno tells the two apart. It
  // is cleared here and after each examined entry so that a value left by another call is not read
  // as a failed listing.
  errno = 0;
  while (problem.ok()) {
    const dirent *entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) problem = fail(kOldPreferencesDirUnreadable);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!base::is_valid_utf8(name)) {
      problem = fail(kOldPreferencesFileNameInvalid);
      break;
    }
    if (!is_database_file_name(name)) continue;
    ListedFile file{std::string(name), {}};
    // The link itself is examined, not its destination, so a symbolic link named "000005.ldb"
    // fails the regular-file test below and the copy is refused. The count test lets 128 files in
    // and fails on the 129th.
    if (::fstatat(dir_fd, file.name.c_str(), &file.seen, AT_SYMLINK_NOFOLLOW) != 0)
      problem = fail(kOldPreferencesFileUnreadable);
    else if (!S_ISREG(file.seen.st_mode) || static_cast<std::uint64_t>(file.seen.st_size) > kMaxFileBytes)
      problem = fail(kOldPreferencesFileTypeInvalid);
    else if (listed.size() == kMaxFiles)
      problem = fail(kOldPreferencesTooManyFiles);
    else
      listed.push_back(std::move(file));
    errno = 0;
  }
  ::closedir(dir);
  if (!problem) return fail(problem.error());
  return listed;
}

// The whole file, which must still be the one listed and have the size seen then.
Result<std::string> read_listed_file(int dir_fd, const ListedFile &file) {
  // O_NONBLOCK keeps the open from waiting if a FIFO has taken over the name since the listing;
  // the S_ISREG test then refuses it.
  platform::UniqueFd fd(::openat(dir_fd, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(kOldPreferencesFileUnreadable);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(kOldPreferencesFileUnreadable);
  // Device and inode together identify a file, so one replaced under the same name is noticed even
  // when its size is equal.
  if (opened.st_dev != file.seen.st_dev || opened.st_ino != file.seen.st_ino || !S_ISREG(opened.st_mode))
    return fail(kOldPreferencesFileChanged);
  auto bytes = platform::read_whole_fd(fd.get());
  if (!bytes) return fail(kOldPreferencesFileUnreadable);
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return fail(kOldPreferencesFileUnreadable);
  // Comparing with the listing, not with the first fstat, also covers a write that fell between
  // listing and opening.
  if (bytes->size() != static_cast<std::size_t>(file.seen.st_size) || after.st_size != file.seen.st_size ||
      after.st_mtim.tv_sec != file.seen.st_mtim.tv_sec || after.st_mtim.tv_nsec != file.seen.st_mtim.tv_nsec)
    return fail(kOldPreferencesFileChanged);
  return bytes;
}

Status check_current_file(const std::map<std::string, std::string> &files) {
  auto current = files.find("CURRENT");
  if (current == files.end()) return fail(kOldPreferencesCurrentMissing);
  const std::string &text = current->second;
  // "MANIFEST-000004\n" yields "MANIFEST-000004". Without a newline find returns npos and the
  // whole text is taken.
  const std::string manifest = text.substr(0, text.find('\n'));
  if (!is_manifest_name(manifest) || !files.contains(manifest)) return fail(kOldPreferencesCurrentInvalid);
  return ok_status();
}

}  // namespace

std::string legacy_leveldb_fingerprint(const std::map<std::string, std::string> &files) {
  std::string input;
  for (const auto &[name, contents] : files) {
    // The lengths keep the boundaries apart: without them name "ab" with content "c" would hash
    // like name "a" with content "bc".
    append_u64_le(input, name.size());
    input += name;
    append_u64_le(input, contents.size());
    input += contents;
  }
  return base::sha256_hex(input);
}

Result<std::optional<LegacyLevelDbCopy>> read_legacy_leveldb(const fs::path &directory) {
  TSY_TRY(check_preference_dir(directory));
  platform::UniqueFd dir_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) {
    if (errno == ENOENT) return std::optional<LegacyLevelDbCopy>();
    return fail(kOldPreferencesDirUnreadable);
  }
  TSY_ASSIGN_OR_RETURN(auto listed, list_database_files(dir_fd.get()));

  LegacyLevelDbCopy copy;
  std::uint64_t total = 0;
  for (const ListedFile &file : listed) {
    TSY_ASSIGN_OR_RETURN(auto bytes, read_listed_file(dir_fd.get(), file));
    total += bytes.size();
    // Exactly 64 MiB still passes. As each file is held to 16 MiB, the sum cannot get past 80 MiB
    // before this stops it.
    if (total > kMaxTotalBytes) return fail(kOldPreferencesTooLarge);
    copy.files.emplace(file.name, std::move(bytes));
  }
  TSY_TRY(check_current_file(copy.files));
  copy.sha256 = legacy_leveldb_fingerprint(copy.files);
  return std::optional<LegacyLevelDbCopy>(std::move(copy));
}

}  // namespace tessary::core
