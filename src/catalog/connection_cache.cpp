/*
 * Locates a connection's cached model directory on disk, checks that it belongs to the
 * connection's current address and key, and looks up single models in it. The file name depends on
 * the connection id alone, while the key stored inside changes with the base URL or token, so a
 * file from earlier settings is found but refused. Lookups go through a small process-wide list of
 * indexes guarded by a mutex.
 */
#include "catalog/connection_cache.hpp"

#include <array>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii_text.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "store/json_document_cache.hpp"

namespace tessary::catalog {

using nlohmann::json;

namespace {

// The entries of a cached model directory by id (the first entry of an id wins), built
// once per document read: the document cache answers the same document until the file
// changes, so a request looks its model up instead of scanning the directory.
struct DirectoryIndex {
  // Keeps the document alive for as long as the index, because the map below holds raw pointers
  // into it.
  std::shared_ptr<const json> document;
  // The transparent comparator allows a lookup by string_view without building a string.
  std::map<std::string, const json *, std::less<>> entries;
};

constexpr std::size_t kIndexedDirectories = 8;

// Documents are matched by pointer, not by content, so a newly parsed file gets a new index. The
// index is built between the two locked sections, so other lookups don't wait for it; two threads
// that miss together each build one.
std::shared_ptr<const DirectoryIndex> directory_index(const std::shared_ptr<const json> &document) {
  static std::mutex lock;
  static std::vector<std::shared_ptr<const DirectoryIndex>> indexes;
  {
    std::lock_guard guard(lock);
    for (const auto &index : indexes)
      if (index->document == document) return index;
  }
  auto index = std::make_shared<DirectoryIndex>();
  index->document = document;
  if (const json *entries = base::json_member(*document, "entries"); entries != nullptr && entries->is_array()) {
    for (const auto &entry : *entries) {
      const json *id = base::json_member(entry, "id");
      if (id != nullptr && id->is_string()) index->entries.emplace(id->get<std::string>(), &entry);
    }
  }
  std::lock_guard guard(lock);
  // A replaced document's index goes with the oldest ones.
  if (indexes.size() >= kIndexedDirectories) indexes.erase(indexes.begin());
  indexes.push_back(index);
  return index;
}

}  // namespace

std::string connection_cache_key(const json &connection) {
  std::string_view base_text = base::trim_ascii(base::json_text_member(connection, "baseUrl"));
  while (base_text.ends_with('/')) base_text.remove_suffix(1);
  // The longer suffixes must come before "/v1". Otherwise "/anthropic/v1" would lose only its last
  // part and give another key than the same address without a suffix. At most one suffix is
  // removed.
  static constexpr std::array<std::string_view, 3> suffixes{"/anthropic/v1", "/gemini/v1beta", "/v1"};
  for (const auto suffix : suffixes) {
    if (base_text.ends_with(suffix)) {
      base_text.remove_suffix(suffix.size());
      break;
    }
  }
  std::string text(base_text);
  // The separator keeps address and token apart, so that "ab" with "c" and "a" with "bc" do not
  // hash the same text.
  text.push_back('\0');
  text.append(base::trim_ascii(base::json_text_member(connection, "bearerToken")));
  return base::repeated_sha256_hex(text);
}

// Hashing gives a name of fixed length that is valid whatever characters the id contains.
std::filesystem::path connection_models_cache_path(const std::filesystem::path &data_dir,
                                                   std::string_view connection_id) {
  return data_dir / ("provider-" + base::repeated_sha256_hex(connection_id).substr(0, 24) + "-models.json");
}

std::shared_ptr<const json> connection_models_document(const std::filesystem::path &data_dir,
                                                       std::string_view connection_id) {
  return store::cached_json_document(connection_models_cache_path(data_dir, connection_id));
}

std::shared_ptr<const json> shared_connection_models_cache(const std::filesystem::path &data_dir,
                                                           const json &connection) {
  std::shared_ptr<const json> document = connection_models_document(data_dir, base::json_text_member(connection, "id"));
  if (!document || !document->is_object()) return nullptr;
  // After a change of address or token the stored key no longer matches, and the old directory
  // counts as absent.
  if (base::json_text_member(*document, "connectionId") != connection_cache_key(connection)) return nullptr;
  return document;
}

// The id must match exactly, including case. A null document gives null, so the result of a failed
// cache read can be passed straight in.
std::shared_ptr<const json> indexed_directory_entry(const std::shared_ptr<const json> &document,
                                                    std::string_view model_id) {
  if (!document) return nullptr;
  const std::shared_ptr<const DirectoryIndex> index = directory_index(document);
  auto found = index->entries.find(model_id);
  if (found == index->entries.end()) return nullptr;
  // Shares the document's ownership, so the entry lives as long as the answer.
  return {document, found->second};
}

// Returns a full copy, which the caller may change without touching the shared document.
std::optional<json> read_connection_models_cache(const std::filesystem::path &data_dir, const json &connection) {
  std::shared_ptr<const json> document = shared_connection_models_cache(data_dir, connection);
  if (!document) return std::nullopt;
  return *document;
}

}  // namespace tessary::catalog
