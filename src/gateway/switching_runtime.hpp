#pragma once
// What service switching remembers across requests and restarts: which service last
// served each conversation (its affinity) and which services are blocked, until when,
// after they reported exhausted quota. The functions here work on a plain `Runtime`
// with the time passed in; the gateway keeps its runtime behind a lock
// (gateway/service_switching.hpp).
//
// On disk, `service-switching-runtime.json` in the data directory, two-space indented,
// the top-level keys in this order:
//   "selected": the settings' "selected" value as of the last apply (any JSON value);
//   "affinity": {affinity key: {"at": Unix seconds, "provider": connection id}};
//   "blocked":  {block key: Unix seconds until which the service is blocked}.
// Keys are 64 lowercase hex digits (SHA-256). The file is pruned on every save: no
// affinity older than a day, at most 4,096 of them (the oldest dropped first), no block
// that has run out.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "store/settings.hpp"

namespace tessary::gateway {

inline constexpr std::string_view kSwitchingRuntimeFile = "service-switching-runtime.json";
// An affinity counts while it is younger than this (seconds).
inline constexpr std::int64_t kAffinityLifetime = 86400;
inline constexpr std::size_t kAffinityLimit = 4096;
// Block durations in seconds: without a usable "retry-after", and the longest.
inline constexpr std::int64_t kDefaultBlockSeconds = 300;
inline constexpr std::int64_t kLongestBlockSeconds = 604800;

struct Affinity {
  std::string provider;  // id of the connection that last served the conversation
  std::int64_t at = 0;   // Unix seconds of that use
  bool operator==(const Affinity &) const = default;
};

struct Runtime {
  nlohmann::json selected;  // null until the settings are first applied
  std::map<std::string, Affinity> affinity;
  std::map<std::string, std::int64_t> blocked;
  bool operator==(const Runtime &) const = default;
};

// The client's entry of "selected" when it names a connection; nothing otherwise.
std::optional<std::string> switching_runtime_value(const Runtime &runtime, std::string_view client);

// SHA-256 (hex) of "{client}\n{conversation}\n{selected connection id}".
std::string switching_affinity_key(std::string_view client, std::string_view conversation,
                                   std::string_view selected_id);
// SHA-256 (hex) of the connection's id, base URL, bearer token and Codex model, joined
// by line feeds: a service whose address, key or model changes is a new service.
std::string switching_block_key(const store::Provider &candidate);

// How long a block lasts for the answer's "retry-after" value ("" when absent): whole
// seconds within 1..604,800; 300 when missing or not a number.
std::int64_t switching_block_seconds(std::string_view retry_after);

// True while `now` is before the time stored under the candidate's block key.
bool is_switching_blocked(const Runtime &runtime, const store::Provider &candidate, std::int64_t now);
void block_switching_provider(Runtime &runtime, const store::Provider &candidate, std::string_view retry_after,
                              std::int64_t now);
// The provider of the affinity under `key` while it counts.
std::optional<std::string> live_affinity(const Runtime &runtime, const std::string &key, std::int64_t now);

// Drops expired affinities, then the oldest beyond the limit, then blocks that ran out.
void prune_switching_runtime(Runtime &runtime, std::int64_t now);
// The stored text of the (already pruned) runtime.
std::string render_switching_runtime(const Runtime &runtime);
// Prunes the runtime and replaces the file in `data_dir` atomically.
Status serialize_switching_runtime(Runtime &runtime, const std::filesystem::path &data_dir, std::int64_t now);

// One stored affinity entry: "provider" text and "at" integer.
std::optional<Affinity> deserialize_affinity(const nlohmann::json &value);
// The runtime a stored text holds; nothing when the text is not of the form above.
std::optional<Runtime> parse_switching_runtime(std::string_view text);
// The runtime a gateway starts from: the file's, or an empty one when the file is
// missing, unreadable or not of the form above. Never fails a start.
Runtime load_switching_runtime(const std::filesystem::path &data_dir);

}  // namespace tessary::gateway
