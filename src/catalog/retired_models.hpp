#pragma once
// Models that upstream services have retired, learnt from their answers.
//
// `retired-models.json` in the data directory, written compactly:
//   {"version": 1, "entries": {"<record key>": {"expiresAt": <Unix ms>}}}
// A record key is the SHA-256 (lowercase hex) of connection id, NUL, catalog identity,
// NUL, model id. A retirement error makes a record live for seven days; a normal answer
// for the model removes it. An expired record counts as absent and is pruned by the
// next recording. A file of another version counts as an empty store, which the next
// recording replaces.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessary::catalog {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kRetiredRecordLifetimeMs = 604'800'000;  // seven days

fs::path retired_models_path(const fs::path &data_dir);
// The stored document as it is ({"version": 1, "entries": {}} when there is no file).
Result<nlohmann::json> read_retired_models(const fs::path &data_dir);
std::string retired_record_key(std::string_view connection_id, std::string_view catalog_identity,
                               std::string_view model_id);

// True when an error answer says that the requested model was deprecated or retired
// (and is not about money or limits).
bool detect_retired_model_error(std::uint16_t status, const nlohmann::json &body);

// Records a detected retirement, or clears the record when `completed` is true. Does
// nothing without an id, identity and model, or when the answer is neither a normal
// completion nor a retirement error.
Status record_retired_model(const fs::path &data_dir, std::string_view connection_id, std::string_view catalog_identity,
                            std::string_view model_id, std::uint16_t status, const nlohmann::json &body,
                            bool completed);

// Marks the directory entries of `connection` whose model has a live record with
// "runtimeRetired": true and removes the mark from the others. Never writes the file.
Result<nlohmann::json> annotate_retired_models(const fs::path &data_dir, const nlohmann::json &connection,
                                               nlohmann::json entries);

}  // namespace tessary::catalog
