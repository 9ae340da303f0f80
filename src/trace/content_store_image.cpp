/*
 * Builds a complete SQLite content database in memory and writes it out as a new file. The empty
 * store is made once from the creation script and kept as bytes; new_content_store_image loads a
 * copy of it into a fresh connection, inserts the blocks and serializes the result.
 * write_new_content_store then puts the given image at a path that must not exist yet.
 */
#include "trace/content_store_image.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <sqlite3.h>

#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"
#include "trace/trace_messages.hpp"

namespace tessary::trace {
namespace {

constexpr const char *kCreationScript =
    "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;\n"
    "             CREATE TABLE content (hash TEXT PRIMARY KEY, bytes INTEGER NOT NULL,\n"
    "                                   zstd BLOB NOT NULL) WITHOUT ROWID;\n"
    "             PRAGMA user_version=1;";

std::string sqlite_error(sqlite3 *db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// The empty store as the creation script leaves it, in rollback form (what a database
// in memory takes back).
Result<std::string> empty_store() {
  // Runs on the first call only, and its outcome is kept even when it is an error, so later calls
  // repeat that error without another try.
  static const Result<std::string> made = []() -> Result<std::string> {
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Takes over the connection before the result code is checked, because SQLite can hand one
    // back even from a failed open.
    ContentStore db(raw);
    if (rc != SQLITE_OK) return fail(sqlite_error(raw));
    char *message = nullptr;
    if (sqlite3_exec(db.get(), kCreationScript, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : sqlite_error(db.get());
      sqlite3_free(message);
      return fail(text);
    }
    sqlite3_int64 size = 0;
    unsigned char *bytes = sqlite3_serialize(db.get(), "main", &size, 0);
    // A SQLite database starts with a 100-byte header, so a shorter result is no database. The
    // check also keeps the later writes to bytes 18 and 19 in range.
    if (bytes == nullptr || size < 100) {
      sqlite3_free(bytes);
      return fail(sqlite_error(db.get()));
    }
    std::string image(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(size));
    sqlite3_free(bytes);
    return image;
  }();
  return made;
}

}  // namespace

const char *content_store_creation_script() { return kCreationScript; }

Result<ContentStoreImage> new_content_store_image(const std::vector<ContentBlock> &blocks) {
  TSY_ASSIGN_OR_RETURN(auto empty, empty_store());
  ContentStoreImage out;
  if (blocks.empty()) {
    out.bytes = empty;
  } else {
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    ContentStore db(raw);
    if (rc != SQLITE_OK) return fail(sqlite_error(raw));
    // The buffer has to come from SQLite's own allocator: the flags below let SQLite grow it
    // during the inserts and free it on close.
    auto *buffer = static_cast<unsigned char *>(sqlite3_malloc64(empty.size()));
    if (buffer == nullptr) return fail(kOutOfMemory);
    std::memcpy(buffer, empty.data(), empty.size());
    const auto size = static_cast<sqlite3_int64>(empty.size());
    if (sqlite3_deserialize(db.get(), "main", buffer, size, size,
                            SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) != SQLITE_OK) {
      // The buffer is not freed here, since with FREEONCLOSE SQLite releases it even when loading
      // fails.
      return fail(sqlite_error(db.get()));
    }
    TSY_ASSIGN_OR_RETURN(auto inserted, store_content_blocks(db.get(), blocks));
    out.inserted = std::move(inserted);
    sqlite3_int64 filled = 0;
    unsigned char *bytes = sqlite3_serialize(db.get(), "main", &filled, 0);
    if (bytes == nullptr || filled < 100) {
      sqlite3_free(bytes);
      return fail(sqlite_error(db.get()));
    }
    out.bytes.assign(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(filled));
    sqlite3_free(bytes);
  }
  // These header bytes are the write and read format versions, where 1 means rollback journal and
  // 2 means WAL. They are set last, on the finished bytes, because a database in memory cannot use
  // an image marked as WAL.
  out.bytes[18] = out.bytes[19] = 2;
  return out;
}

Result<bool> write_new_content_store(const std::filesystem::path &path, std::string_view image) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // An existing file, or a symbolic link at that path, is answered with false and left
    // untouched, so the caller can tell it from a real failure.
    if (errno == EEXIST) return false;
    return platform::os_error(errno);
  }
  const platform::UniqueFd owned(fd);
  // A partly written file is removed again, otherwise the next attempt would find the path taken
  // and answer false.
  if (Status written = platform::write_all(fd, image); !written.ok()) {
    ::unlink(path.c_str());
    return fail(written.error());
  }
  return true;
}

}  // namespace tessary::trace
