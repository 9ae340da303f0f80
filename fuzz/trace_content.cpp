// Content-store hydration: a session log line and a content store of any contents give
// the full record or a failure. Stored blocks may be sound, carry a corrupt zstd frame
// or a wrong length, or the store file itself may be any bytes.
//
// Input: the line's JSON, then blocks, separated by "\n--\n". A block's first byte is
// its kind: 'v' sound block of the rest, 'z' the rest stored as the zstd frame, 'n' a
// sound frame with a length one too large, 'f' the rest written as the store file. A
// string "#<n>" in the line stands for the hash of block n, so the line can reach the
// blocks.
#include "trace/files/trace_content.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <zstd.h>

#include "base/digest.hpp"
#include "fuzz_json.hpp"
#include "json_mutator.hpp"

using namespace tessary;

TESSARY_JSON_MUTATOR(0)

namespace {

struct RawBlock {
  std::string hash;
  std::int64_t bytes = 0;
  std::string frame;
};

std::string compress(std::string_view text) {
  std::string frame(ZSTD_compressBound(text.size()), '\0');
  std::size_t n = ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 3);
  frame.resize(ZSTD_isError(n) ? 0 : n);
  return frame;
}

void insert_raw(const std::filesystem::path &store, const std::vector<RawBlock> &blocks) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    for (const auto &block : blocks) {
      sqlite3_stmt *stmt = nullptr;
      sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO content VALUES (?1,?2,?3)", -1, &stmt, nullptr);
      sqlite3_bind_text(stmt, 1, block.hash.data(), static_cast<int>(block.hash.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 2, block.bytes);
      sqlite3_bind_blob(stmt, 3, block.frame.data(), static_cast<int>(block.frame.size()), SQLITE_TRANSIENT);
      sqlite3_step(stmt);
      sqlite3_finalize(stmt);
    }
  }
  sqlite3_close(db);
}

void resolve_placeholders(nlohmann::json &value, const std::vector<std::string> &hashes) {
  if (value.is_string()) {
    const auto &text = value.get_ref<const std::string &>();
    if (text.size() > 1 && text[0] == '#') {
      std::size_t n = 0;
      for (char c : text.substr(1)) n = n * 10 + static_cast<std::size_t>(c - '0') % 10;
      if (n < hashes.size()) value = hashes[n];
    }
  } else if (value.is_structured()) {
    for (auto &member : value) resolve_placeholders(member, hashes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto parts = fuzzing::split_parts(fuzzing::as_text(data, size), "\n--\n", 16);
  auto line = fuzzing::json_input(parts[0]);
  if (!line) return 0;

  const auto &dir = fuzzing::scratch().fresh();
  const auto log_path = dir / "session-fuzz.jsonl";
  const auto store_path = trace::content_store_path(log_path);
  std::vector<std::string> hashes;
  std::vector<trace::ContentBlock> sound;
  std::vector<RawBlock> raw;
  std::optional<std::string_view> store_file;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    const char kind = parts[i][0];
    const std::string_view rest = parts[i].substr(1);
    const std::string hash = base::sha256_hex(rest);
    hashes.push_back(hash);
    if (kind == 'z')
      raw.push_back({hash, static_cast<std::int64_t>(rest.size()), std::string(rest)});
    else if (kind == 'n')
      raw.push_back({hash, static_cast<std::int64_t>(rest.size()) + 1, compress(rest)});
    else if (kind == 'f')
      store_file = rest;
    else
      sound.push_back({hash, std::string(rest)});
  }
  if (store_file) {
    fuzzing::write_file(store_path, *store_file);
  } else if (!sound.empty() || !raw.empty()) {
    if (!trace::store_content_blocks(log_path, sound).ok()) std::abort();
    insert_raw(store_path, raw);
  }
  resolve_placeholders(*line, hashes);
  auto record = trace::hydrate_trace_record(log_path, *line);
  if (record.ok()) (void)record->dump();
  return 0;
}
