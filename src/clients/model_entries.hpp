#pragma once
// Model entries: the one shape in which every model list is shown or written into a
// client configuration, whatever service it came from. Each builder takes one element
// of a source list (elements other programs wrote, read without trusting their types)
// and yields an entry, or nothing when the element is not a model the clients can use.
//
// ModelEntry members, each present only when it has a value: id, displayName, vendor,
// protocols (of "openai-responses", "chat-completions", "anthropic-messages"),
// protocolsDeclared (the protocols came from the source, not guessed), clients
// (["codex"] or ["codex", "claude"]), providerCapabilities and its copy
// nativeCapabilities, price members of the provider price block, contextWindow,
// maxOutputTokens, vision, reasoning, toolCalling, structuredOutput,
// interleavedThinking, inputModalities, reasoningLevels, defaultReasoningLevel.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessary::clients {

// The protocol of the first name that maps: "responses"/"openai-responses" ->
// "openai-responses"; "chat"/"chat-completions"/"chat_completion" -> "chat-completions";
// "anthropic"/"messages"/"anthropic-messages" -> "anthropic-messages". Other names and
// non-strings are skipped.
std::optional<std::string> protocol_from_api_format(const nlohmann::json &names);

// `entry` with the source's capability block (the provider price reader's
// providerCapabilities) as providerCapabilities and a copy as nativeCapabilities.
nlohmann::json model_capabilities_entry(nlohmann::json entry, const nlohmann::json &source);

// An element of an OpenAI "/models" data list.
std::optional<nlohmann::json> official_model_entry(const nlohmann::json &element);
// An element of the ChatGPT directory's "models" list; only those listed in the picker.
std::optional<nlohmann::json> chatgpt_models_from_directory(const nlohmann::json &element);
// An element of a Claude subscription's model list.
std::optional<nlohmann::json> anthropic_model_entry(const nlohmann::json &element);
// An element of a Grok subscription's model list.
std::optional<nlohmann::json> xai_model_entry(const nlohmann::json &element);
// An element of a Copilot subscription's model list: chat models that are enabled for
// the account and offered in the picker, with the protocols of their endpoints.
std::optional<nlohmann::json> copilot_models_from_endpoint(const nlohmann::json &element);
// An element of a Cursor subscription's model list: visible agent models; "default" is
// listed as "auto".
std::optional<nlohmann::json> cursor_models_from_directory(const nlohmann::json &element);
// A model name found in an imported configuration whose adapter is `adapter` (the
// protocol it names, else "openai-responses"). The connection directory builds its
// own, undeclared entries for imported names (catalog::imported_model_entry).
std::optional<nlohmann::json> imported_model_entry(std::string_view model_name, std::string_view adapter);

// The entries for a configured service's "/models" data list, on a connection with the
// given adapter, completed from the public catalog's model records (an array of
// {modelId, protocols, vendor, capability}).
nlohmann::json normalize_provider_model_list(const nlohmann::json &data, std::string_view adapter,
                                             const nlohmann::json &catalog_records);

}  // namespace tessary::clients
