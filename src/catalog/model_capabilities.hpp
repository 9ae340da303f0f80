#pragma once
// The capability document: {"version": 1, "modelsDev": [CapabilityEntry...]}, read from
// model-capabilities-cache.json in the data directory when that holds a usable one,
// else built once per process from the embedded capability snapshot.
#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessary::catalog {

inline constexpr const char *kCapabilityCacheFile = "model-capabilities-cache.json";

// The cached document (without its "litellm" member) or a copy of the built-in one;
// a read failure of the cache file, or a built-in snapshot that cannot be loaded,
// is the message.
Result<nlohmann::json> read_model_capabilities(const std::filesystem::path &data_dir);
// The document made from the embedded capability snapshot (computed once).
Result<nlohmann::json> builtin_model_capabilities();

}  // namespace tessary::catalog
