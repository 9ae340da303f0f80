#pragma once
// Which upstream protocol a connection's model is spoken in, and the context window
// recommended to Codex for it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::catalog {

// "anthropic-messages" when preferred and listed; else "responses" for a listed
// "openai-responses"; else "anthropic-messages"; else "chat-completions"; "gemini" is
// never chosen.
std::optional<std::string> pick_upstream_protocol(const nlohmann::json &protocols, std::string_view preferred);

// The protocol (adapter form) for a directory entry: its declared protocols, or its
// official ones; `format` (else "responses") when nothing fits or there is no entry.
std::string official_protocols(std::string_view format, const nlohmann::json *entry, std::string_view preferred);

// The model's entry in the connection's cached directory (adapter not compared),
// shared with the cached document; null when there is none.
std::shared_ptr<const nlohmann::json> read_cached_model_protocols(const std::filesystem::path &data_dir,
                                                                  const nlohmann::json &connection,
                                                                  std::string_view model_id);

// official_protocols with the connection's "codexApiFormat" and the model's cached
// entry (when a model is given).
std::string declared_protocols_for_model(const std::filesystem::path &data_dir, const nlohmann::json &connection,
                                         std::optional<std::string_view> model_id, std::string_view preferred);

// Context window for Codex: the recommended or native window, Codex's own window, or
// the trusted catalog window (capped at 262144 for "gpt-" models); 262144 otherwise.
std::uint64_t recommend_context_window(const nlohmann::json &entry, const nlohmann::json *codex_model);

// Steps through a JSON array yielding only "openai-responses" and "anthropic-messages".
std::optional<std::string> next_official_protocol(const nlohmann::json &array, std::size_t &position);
// Steps through a JSON array yielding its strings lower-cased, ASCII letters and
// digits only.
std::optional<std::string> next_compact_array_string(const nlohmann::json &array, std::size_t &position);

}  // namespace tessary::catalog
