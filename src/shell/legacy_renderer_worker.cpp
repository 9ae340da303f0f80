/*
 * Reads chosen preferences out of a LevelDB local-storage folder and turns them into one JSON
 * line. The keys are checked first, then the folder's files are copied into an in-memory
 * environment, where each key is looked up in its two stored forms and its value decoded to UTF-8
 * and validated. A second read of the folder must give the same hash before the result counts. The
 * first failure ends the whole read, so a partial set of values is not answered.
 */
#include "shell/legacy_renderer_worker.hpp"

#include <iostream>
#include <memory>
#include <vector>

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/utf8_text.hpp"
#include "core/legacy_leveldb_copy.hpp"
#include "core/renderer_preference_rules.hpp"
#include "shell/shell_messages.hpp"

namespace tessary::shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxKeys = 512;
// Compared with the whole stored value, encoding byte included: 16385 leaves 16384 bytes of text,
// which is 8192 UTF-16 units.
constexpr std::size_t kMaxStoredValueBytes = 16385;
constexpr std::size_t kMaxResultBytes = 262144;
constexpr std::string_view kOriginPrefix = "_file://";
constexpr const char *kMemoryDir = "/legacy-local-storage";

// One bad entry refuses the whole list. An empty array passes and leads to an empty set of values;
// a duplicate key is kept here and merely read twice, as the result is an object.
Result<std::vector<std::string>> parse_keys(std::string_view text) {
  auto parsed = base::try_parse_json(text);
  if (!parsed || !parsed->is_array()) return fail(kPreferenceKeysInvalid);
  std::vector<std::string> keys;
  for (const json &key : *parsed) {
    if (!key.is_string()) return fail(kPreferenceKeysInvalid);
    keys.push_back(key.get<std::string>());
  }
  if (keys.size() > kMaxKeys) return fail(kPreferenceKeyNotMigratable);
  for (const std::string &key : keys)
    if (!core::is_migratable_preference_key(key)) return fail(kPreferenceKeyNotMigratable);
  return keys;
}

// The code points of a UTF-8 text (the keys passed the whitelist, so they are valid).
std::vector<std::uint32_t> code_points(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length and, masked, the top bits. For the bytes C3 A9 the
    // length is 2, C3 & 1F is 3, and (3 << 6) | 29 gives U+00E9. There is no bounds check on the
    // following bytes, so the text must be valid UTF-8.
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += length;
  }
  return out;
}

void append_utf16le(std::string &out, std::uint32_t cp) {
  auto unit = [&](std::uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  if (cp < 0x10000) {
    unit(cp);
  } else {
    // Above U+FFFF a surrogate pair is needed. U+1F600 leaves F600 after the subtraction: the
    // upper ten bits give D83D, the lower ten DE00, written as the bytes 3D D8 00 DE.
    cp -= 0x10000;
    unit(0xD800 + (cp >> 10));
    unit(0xDC00 + (cp & 0x3FF));
  }
}

std::string storage_prefix(char encoding) {
  std::string prefix(kOriginPrefix);
  // Appended as a character, because a zero byte inside a C string literal would end the text when
  // it is converted.
  prefix += '\0';
  prefix += encoding;
  return prefix;
}

// The Latin-1 form exists only when every character is at most U+00FF.
std::optional<std::string> latin1_storage_key(std::string_view key) {
  std::string stored = storage_prefix('\x01');
  for (std::uint32_t cp : code_points(key)) {
    if (cp > 0xFF) return std::nullopt;
    stored += static_cast<char>(cp);
  }
  return stored;
}

// Unlike the Latin-1 form this one exists for every key, plain ASCII included, so "ab" ends in the
// bytes 61 00 62 00.
std::string utf16_storage_key(std::string_view key) {
  std::string stored = storage_prefix('\x00');
  for (std::uint32_t cp : code_points(key)) append_utf16le(stored, cp);
  return stored;
}

// Needs an even number of bytes, since each round reads two; decode_stored_value checks that
// beforehand. A surrogate without its partner is refused, not replaced.
Result<std::string> decode_utf16le(std::string_view bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(kLegacyPreferenceUtf16Invalid);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return fail(kLegacyPreferenceUtf16Invalid);
      std::uint32_t low = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
      if (low < 0xDC00 || low > 0xDFFF) return fail(kLegacyPreferenceUtf16Invalid);
      // The reverse of append_utf16le: D83D and DE00 give 10000 + (3D << 10) + 200, which is
      // U+1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      // Skips the low surrogate; the loop's own step then moves past the high one.
      i += 2;
    }
    base::append_utf8(text, unit);
  }
  return text;
}

// The first byte names the encoding and the rest is the text, so a value of the marker alone
// decodes to empty text.
Result<std::string> decode_stored_value(std::string_view stored) {
  if (stored.size() > kMaxStoredValueBytes) return fail(kLegacyPreferenceValueTooLong);
  if (stored.empty()) return fail(kLegacyPreferenceEncodingInvalid);
  const std::string_view body = stored.substr(1);
  if (stored.front() == '\x01') {
    std::string text;
    // A Latin-1 byte is its own code point. The cast keeps bytes from 80 up from turning into
    // negative numbers where char is signed.
    for (char c : body) base::append_utf8(text, static_cast<unsigned char>(c));
    return text;
  }
  // One marker byte plus two bytes for each UTF-16 unit always makes an odd total, so an even size
  // means a cut or foreign value.
  if (stored.front() != '\x00' || stored.size() % 2 == 0) return fail(kLegacyPreferenceEncodingInvalid);
  return decode_utf16le(body);
}

// The stored bytes of `key` in `db`, nothing when absent.
Result<std::optional<std::string>> get_entry(leveldb::DB &db, const std::string &key) {
  std::string value;
  leveldb::Status status = db.Get(leveldb::ReadOptions(), key, &value);
  if (status.IsNotFound()) return std::optional<std::string>();
  if (!status.ok()) return fail(kLegacyPreferenceReadFailed);
  return std::optional<std::string>(std::move(value));
}

// Looks the key up in both stored forms. When both exist their raw bytes, marker included, must be
// equal; otherwise there is no telling which is current and the read fails. Absence in both is a
// normal answer, not an error.
Result<std::optional<std::string>> read_value(leveldb::DB &db, const std::string &key) {
  std::optional<std::string> latin1;
  if (auto stored_key = latin1_storage_key(key)) {
    TSY_ASSIGN_OR_RETURN(auto found, get_entry(db, *stored_key));
    latin1 = std::move(found);
  }
  TSY_ASSIGN_OR_RETURN(auto utf16, get_entry(db, utf16_storage_key(key)));
  if (latin1 && utf16 && *latin1 != *utf16) return fail(kLegacyPreferenceEncodingConflict);
  const std::optional<std::string> &stored = latin1 ? latin1 : utf16;
  if (!stored) return std::optional<std::string>();
  TSY_ASSIGN_OR_RETURN(auto text, decode_stored_value(*stored));
  if (!core::is_valid_preference_value(key, text)) return fail(kLegacyPreferenceValueInvalid);
  return std::optional<std::string>(std::move(text));
}

// Environment and database, closed in the right order.
struct MemoryDatabase {
  std::unique_ptr<leveldb::Env> env;
  std::unique_ptr<leveldb::DB> db;
  // The open database works through the environment until it is closed, so it must be gone before
  // the environment is.
  ~MemoryDatabase() { db.reset(); }
};

// Fills `memory` step by step. After a failure it may hold an environment without a database,
// which its destructor handles.
Status open_memory_copy(const core::LegacyLevelDbCopy &copy, MemoryDatabase &memory) {
  memory.env.reset(leveldb::NewMemEnv(leveldb::Env::Default()));
  if (!memory.env->CreateDir(kMemoryDir).ok()) return fail(kPreferenceMemoryCopyFailed);
  for (const auto &[name, contents] : copy.files) {
    leveldb::WritableFile *raw = nullptr;
    if (!memory.env->NewWritableFile(std::string(kMemoryDir) + "/" + name, &raw).ok())
      return fail(kPreferenceMemoryCopyFailed);
    std::unique_ptr<leveldb::WritableFile> file(raw);
    if (!file->Append(contents).ok() || !file->Close().ok()) return fail(kPreferenceMemoryCopyFailed);
  }
  // create_if_missing stays at its default of false, so an incomplete copy fails to open instead
  // of passing for an empty database.
  leveldb::Options options;
  options.env = memory.env.get();
  leveldb::DB *db = nullptr;
  if (!leveldb::DB::Open(options, kMemoryDir, &db).ok()) return fail(kLegacyPreferenceDbUnreadable);
  memory.db.reset(db);
  return ok_status();
}

// The version is checked before any preference is read, as the key and value layout is only known
// for "1". Keys that are not stored are left out of the object, so a caller can tell absent from
// empty.
Result<json> read_values(leveldb::DB &db, const std::vector<std::string> &keys) {
  auto version = get_entry(db, "VERSION");
  if (!version) return fail(kLegacyPreferenceVersionUnreadable);
  if (!*version || **version != "1") return fail(kLegacyPreferenceVersionUnsupported);
  json values = json::object();
  for (const std::string &key : keys) {
    TSY_ASSIGN_OR_RETURN(auto value, read_value(db, key));
    if (value) values[key] = std::move(*value);
  }
  return values;
}

}  // namespace

Result<std::string> read_legacy_renderer_preferences(const fs::path &dir, std::string_view keys_text) {
  TSY_ASSIGN_OR_RETURN(auto keys, parse_keys(keys_text));
  TSY_ASSIGN_OR_RETURN(auto copy, core::read_legacy_leveldb(dir));
  if (!copy.has_value()) return base::wire_json({{"status", "absent"}, {"values", json::object()}, {"version", 1}});

  // Declared outside the block so that the values outlive the in-memory database, which is closed
  // before the folder is read again.
  json values;
  {
    MemoryDatabase memory;
    TSY_TRY(open_memory_copy(*copy, memory));
    TSY_ASSIGN_OR_RETURN(auto read, read_values(*memory.db, keys));
    values = std::move(read);
  }
  // The source may be written to during the first read. A different hash, or a folder that has
  // since gone, means the values may mix two states, so they are dropped.
  TSY_ASSIGN_OR_RETURN(auto again, core::read_legacy_leveldb(dir));
  if (!again.has_value() || (again)->sha256 != (copy)->sha256) return fail(kLegacyPreferenceChangedWhileRead);

  std::string line = base::wire_json(
      {{"sourceSha256", (copy)->sha256}, {"status", "read"}, {"values", std::move(values)}, {"version", 1}});
  // Measured on the finished line, with escapes and the hash counted, but without the line feed
  // the worker adds.
  if (line.size() > kMaxResultBytes) return fail(kPreferenceMigrationResultTooLarge);
  return line;
}

// Standard output receives text only on success, so the parent never has to tell a result from an
// error message there.
int run_legacy_renderer_worker(const fs::path &dir, const std::optional<std::string> &keys_text) {
  auto line = read_legacy_renderer_preferences(dir, keys_text.value_or(""));
  if (!line) {
    std::cerr << kLegacyRendererWorkerFailure << "\n";
    return 2;
  }
  std::cout << *line << "\n" << std::flush;
  return 0;
}

}  // namespace tessary::shell
