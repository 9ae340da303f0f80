#include "store/json_document_cache.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "store/state_files.hpp"

namespace tessary::store {

using nlohmann::json;

namespace {

struct Cached {
  // How the file stood when it was read. The inode tells a file put in place by a
  // rename, whatever its size and time.
  FileIdentity version;
  std::shared_ptr<const json> document;
};

// A handful of files; the map is emptied should it ever grow past this.
constexpr std::size_t kMaxCached = 256;

std::mutex cache_mutex;
std::unordered_map<std::string, Cached> cache;
// Counts the files this process replaced. A read that overlapped a replace keeps its
// document out of the cache, since it may hold the text from before the rename.
std::uint64_t replacements = 0;

}  // namespace

// GCC 12 takes the copy of `*version`, made only once it was found set, for a read of an
// empty optional (GCC bug 80635).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::shared_ptr<const json> cached_json_document(const std::filesystem::path &path) {
  const auto identity = state_file_identity(path);
  const std::optional<FileIdentity> version = identity.ok() ? *identity : std::nullopt;
  std::uint64_t replacements_before = 0;
  {
    std::lock_guard lock(cache_mutex);
    auto found = cache.find(path.native());
    if (!version) {
      if (found != cache.end()) cache.erase(found);
      return nullptr;
    }
    if (found != cache.end() && found->second.version == *version) return found->second.document;
    replacements_before = replacements;
  }
  // Read outside the lock; two requests that miss together both read, and either
  // result is current.
  std::shared_ptr<const json> document;
  if (auto text = read_state_file(path); text.ok() && text->has_value())
    if (auto parsed = base::try_parse_json(**text)) document = std::make_shared<const json>(std::move(*parsed));
  std::lock_guard lock(cache_mutex);
  if (replacements != replacements_before) return document;
  if (cache.size() >= kMaxCached) cache.clear();
  cache[path.native()] = Cached{*version, document};
  return document;
}
#pragma GCC diagnostic pop

void forget_cached_json_document(const std::filesystem::path &path) {
  std::lock_guard lock(cache_mutex);
  ++replacements;
  cache.erase(path.native());
}

}  // namespace tessary::store
