#include "store/json_document_cache.hpp"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "store/state_files.hpp"

namespace tessary::store {

using nlohmann::json;

namespace {

struct Version {
  std::filesystem::file_time_type modified;
  std::uintmax_t size = 0;
  bool operator==(const Version &) const = default;
};

struct Cached {
  Version version;
  std::shared_ptr<const json> document;
};

// A handful of files; the map is emptied should it ever grow past this.
constexpr std::size_t kMaxCached = 256;

std::mutex cache_mutex;
std::map<std::filesystem::path, Cached> cache;

}  // namespace

std::shared_ptr<const json> cached_json_document(const std::filesystem::path &path) {
  std::error_code error;
  Version version{std::filesystem::last_write_time(path, error), 0};
  if (!error) version.size = std::filesystem::file_size(path, error);
  if (error) {
    std::lock_guard lock(cache_mutex);
    cache.erase(path);
    return nullptr;
  }
  {
    std::lock_guard lock(cache_mutex);
    if (auto found = cache.find(path); found != cache.end() && found->second.version == version)
      return found->second.document;
  }
  // Read outside the lock; two requests that miss together both read, and either
  // result is current.
  std::shared_ptr<const json> document;
  if (auto text = read_state_file(path); text.ok() && text->has_value())
    if (auto parsed = base::try_parse_json(**text)) document = std::make_shared<const json>(std::move(*parsed));
  std::lock_guard lock(cache_mutex);
  if (cache.size() >= kMaxCached) cache.clear();
  cache[path] = Cached{version, document};
  return document;
}

}  // namespace tessary::store
