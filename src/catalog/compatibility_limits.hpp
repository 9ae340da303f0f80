#pragma once
// Judgements over a connection's model directory entry: the limits Codex may be given
// for the model, whether the model is retired, whether it is a non-chat model, and
// which input modalities are visual. All are pure and keep no state.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::catalog {

// {"values", "sources", "restrictions"} for auto_compact_token_limit,
// effective_context_window_percent, supports_search_tool, support_verbosity,
// default_verbosity and web_search_tool_type. `codex_model` may be null.
nlohmann::json catalog_compatibility_limits(const nlohmann::json &entry, const nlohmann::json *codex_model,
                                            std::string_view protocol);

// True when "runtimeRetired" is true or "lifecycleStatus" names a retired state.
bool is_retired_lifecycle(const nlohmann::json &entry);
// True for image, video, embedding, rerank, speech, 3D and translation models.
bool classify_model_kind(const nlohmann::json &entry);
// False exactly for the JSON strings "image", "pdf" and "video".
bool is_non_visual_modality(const nlohmann::json &value);

}  // namespace tessary::catalog
