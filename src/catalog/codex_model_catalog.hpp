#pragma once
// Codex's model catalog file, tessary-model-catalog.json in Codex's home: the model
// directory of the connection selected for Codex in the shape of Codex's own model
// cache, so that Codex lists the connection's models with usable context windows,
// modalities, reasoning levels and instructions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "catalog/connection_models.hpp"

namespace tessary::catalog {

inline constexpr const char *kCodexModelCatalogFile = "tessary-model-catalog.json";
// The host of DeepSeek's own API, whose models accept the levels none/low/high/max.
inline constexpr std::string_view kDeepSeekApiHost = "api.deepseek.com";

// Writes the catalog for `entries` of `connection`. Without `include_all` only models
// spoken over the Responses protocol are listed.
Status write_codex_model_catalog(const ModelCatalogContext &context, const nlohmann::json &connection,
                                 const nlohmann::json &entries, bool include_all);

// Walks a directory and yields its catalog entries, skipping the models Codex
// must not list; `position` counts every entry looked at.
class CodexCatalogEntries {
 public:
  CodexCatalogEntries(const nlohmann::json &entries, const nlohmann::json &codex_models,
                      const nlohmann::json &connection, bool include_all);
  std::optional<nlohmann::json> next();

 private:
  const nlohmann::json &entries_;
  const nlohmann::json &codex_models_;
  const nlohmann::json &connection_;
  bool include_all_;
  std::size_t position_ = 0;
};

// {"effort": level, "description": "<level> reasoning effort"} for the known levels.
std::optional<nlohmann::json> codex_reasoning_level(std::string_view level);

}  // namespace tessary::catalog
