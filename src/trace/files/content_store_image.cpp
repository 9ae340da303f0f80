#include "trace/files/content_store_image.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <sqlite3.h>

#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"
#include "trace/record/trace_messages.hpp"

namespace tessary::trace {
namespace {

constexpr const char *kCreationScript =
    "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;\n"
    "             CREATE TABLE content (hash TEXT PRIMARY KEY, bytes INTEGER NOT NULL,\n"
    "                                   zstd BLOB NOT NULL) WITHOUT ROWID;\n"
    "             PRAGMA user_version=1;";

std::string image_sqlite_error(sqlite3 *db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// The empty store as the creation script leaves it, in rollback form (what a database
// in memory takes back).
const Result<std::string> &empty_store() {
  static const Result<std::string> made = []() -> Result<std::string> {
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    ContentStore db(raw);
    if (rc != SQLITE_OK) return fail(image_sqlite_error(raw));
    char *message = nullptr;
    if (sqlite3_exec(db.get(), kCreationScript, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : image_sqlite_error(db.get());
      sqlite3_free(message);
      return fail(text);
    }
    sqlite3_int64 size = 0;
    unsigned char *bytes = sqlite3_serialize(db.get(), "main", &size, 0);
    if (bytes == nullptr || size < 100) {
      sqlite3_free(bytes);
      return fail(image_sqlite_error(db.get()));
    }
    std::string image(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(size));
    sqlite3_free(bytes);
    return image;
  }();
  return made;
}

// A store built larger than this is not kept in memory until the next one.
constexpr std::size_t kKeptBuilderBytes = std::size_t{1} << 20;

// The calling thread's connection to a database in memory, loaded with a copy of the
// empty store for each new store. Opening a connection, and preparing its statements,
// cost more than building a small store: the connection and its kept statements serve
// every store the thread builds (loading an image leaves them valid).
Result<sqlite3 *> loaded_builder(const std::string &empty) {
  thread_local ContentStore builder;
  // A connection left inside a transaction by a failure cannot be loaded again.
  if (builder && sqlite3_get_autocommit(builder.get()) == 0) builder.reset();
  if (!builder) {
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    builder.reset(raw);
    if (rc != SQLITE_OK) {
      std::string message = image_sqlite_error(raw);
      builder.reset();
      return fail(message);
    }
  }
  auto *buffer = static_cast<unsigned char *>(sqlite3_malloc64(empty.size()));
  if (buffer == nullptr) return fail(kOutOfMemory);
  std::memcpy(buffer, empty.data(), empty.size());
  const auto size = static_cast<sqlite3_int64>(empty.size());
  if (sqlite3_deserialize(builder.get(), "main", buffer, size, size,
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) != SQLITE_OK) {
    std::string message = image_sqlite_error(builder.get());
    builder.reset();
    return fail(message);
  }
  return builder.get();
}

}  // namespace

const char *content_store_creation_script() { return kCreationScript; }

Result<ContentStoreImage> new_content_store_image(const std::vector<ContentBlock> &blocks,
                                                  std::vector<StoredContentBlock> *stored) {
  const Result<std::string> &made = empty_store();
  if (!made.ok()) return fail(made.error());
  const std::string &empty = *made;
  ContentStoreImage out;
  if (blocks.empty()) {
    out.bytes = empty;
  } else {
    TSY_ASSIGN_OR_RETURN(auto db, loaded_builder(empty));
    TSY_ASSIGN_OR_RETURN(auto inserted, store_content_blocks(db, blocks, stored));
    out.inserted = std::move(inserted);
    sqlite3_int64 filled = 0;
    unsigned char *bytes = sqlite3_serialize(db, "main", &filled, SQLITE_SERIALIZE_NOCOPY);
    if (bytes == nullptr || filled < 100) return fail(image_sqlite_error(db));
    out.bytes.assign(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(filled));
    // Loading the empty store again frees a large one (the connection stays).
    if (out.bytes.size() > kKeptBuilderBytes) (void)loaded_builder(empty);
  }
  out.bytes[18] = out.bytes[19] = 2;
  return out;
}

Result<bool> write_new_content_store(const std::filesystem::path &path, std::string_view image) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return platform::os_error(errno);
  }
  const platform::UniqueFd owned(fd);
  if (Status written = platform::write_all(fd, image); !written.ok()) {
    ::unlink(path.c_str());
    return fail(written.error());
  }
  return true;
}

}  // namespace tessary::trace
