/*
 * Picks the protocol a model is spoken in and the context window to recommend, both from directory
 * entries held as JSON. A protocol request looks up the model's cached entry, chooses which of its
 * lists counts, and reduces that list to one name, with the connection's own format as the last
 * resort. The window is settled separately, from figures in the entry and in Codex's model record.
 * The two iterators at the end keep no state of their own; the caller holds the position between
 * calls.
 */
#include "catalog/protocols.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "catalog/connection_cache.hpp"
#include "catalog/model_ids.hpp"

namespace tessary::catalog {

using nlohmann::json;

namespace {

// Serves both as the answer when no figure is usable and as the ceiling for "gpt-" models that
// have no recommendation.
constexpr std::uint64_t kDefaultContextWindow = 262144;

bool contains_string(const json &array, std::string_view text) {
  if (!array.is_array()) return false;
  return std::any_of(array.begin(), array.end(), [&](const json &v) { return v.is_string() && v == text; });
}

}  // namespace

std::optional<std::string> pick_upstream_protocol(const json &protocols, std::string_view preferred) {
  // The preference matters only here. For a list with both "openai-responses" and
  // "anthropic-messages", preferring the latter returns it, while any other preference returns
  // "responses".
  if (preferred == "anthropic-messages" && contains_string(protocols, "anthropic-messages"))
    return "anthropic-messages";
  if (contains_string(protocols, "openai-responses")) return "responses";
  if (contains_string(protocols, "anthropic-messages")) return "anthropic-messages";
  if (contains_string(protocols, "chat-completions")) return "chat-completions";
  return std::nullopt;
}

std::string official_protocols(std::string_view format, const json *entry, std::string_view preferred) {
  const std::string fallback = format.empty() ? std::string("responses") : std::string(format);
  if (entry == nullptr) return fallback;
  json list;
  // Only a JSON true counts. Once it is set, a missing "protocols" leaves the list null and leads
  // to the fallback; "officialProtocols" is not consulted.
  if (const json *declared = base::json_member(*entry, "protocolsDeclared"); declared != nullptr && *declared == true) {
    if (const json *protocols = base::json_member(*entry, "protocols")) list = *protocols;
  } else {
    const json *endpoints = base::json_member(*entry, "catalogEndpoints");
    // Endpoints naming "anthropic" without "openai" settle the matter before the preference or
    // "officialProtocols" is looked at.
    if (endpoints != nullptr && endpoints->is_array() && !endpoints->empty() &&
        contains_string(*endpoints, "anthropic") && !contains_string(*endpoints, "openai"))
      return "anthropic-messages";
    if (const json *official = base::json_member(*entry, "officialProtocols")) list = *official;
  }
  return pick_upstream_protocol(list, preferred).value_or(fallback);
}

std::shared_ptr<const json> read_cached_model_protocols(const std::filesystem::path &data_dir, const json &connection,
                                                        std::string_view model_id) {
  return indexed_directory_entry(shared_connection_models_cache(data_dir, connection), model_id);
}

std::string declared_protocols_for_model(const std::filesystem::path &data_dir, const json &connection,
                                         std::optional<std::string_view> model_id, std::string_view preferred) {
  // Held until the return so that the raw pointer passed on stays valid.
  std::shared_ptr<const json> entry;
  if (model_id) entry = read_cached_model_protocols(data_dir, connection, *model_id);
  return official_protocols(base::json_text_member(connection, "codexApiFormat"), entry.get(), preferred);
}

std::uint64_t recommend_context_window(const json &entry, const json *codex_model) {
  const auto window = base::json_positive(base::json_member(entry, "contextWindow"));
  const json *source = base::json_path(entry, "/capabilitySources/contextWindow");
  // A window marked "fallback" never caps another figure and is never returned itself.
  const bool trusted = window.has_value() && !(source != nullptr && *source == "fallback");
  auto recommended = base::json_positive(base::json_member(entry, "recommendedContextWindow"));
  if (!recommended) recommended = base::json_positive(base::json_member(entry, "nativeCodexContextWindow"));
  // With a window of 200000 and a recommendation of 400000 the result is 200000; if that window is
  // marked "fallback", it is 400000.
  if (recommended) return trusted ? std::min(*window, *recommended) : *recommended;
  if (codex_model != nullptr)
    if (auto codex = base::json_positive(base::json_member(*codex_model, "context_window")))
      return trusted ? std::min(*window, *codex) : *codex;
  if (!trusted) return kDefaultContextWindow;
  // A "gpt-" window of 1000000 becomes 262144, while one of 128000 is kept.
  if (last_path_segment(model_lookup_key(base::json_text_member(entry, "id"))).starts_with("gpt-"))
    return std::min(*window, kDefaultContextWindow);
  return *window;
}

std::optional<std::string> next_official_protocol(const json &array, std::size_t &position) {
  if (!array.is_array()) return std::nullopt;
  while (position < array.size()) {
    // The position moves on before the value is tested, so the next call resumes after it. Start
    // from 0 and pass the same variable until nothing is returned.
    const json &value = array[position++];
    if (value == "openai-responses" || value == "anthropic-messages") return value.get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> next_compact_array_string(const json &array, std::size_t &position) {
  if (!array.is_array()) return std::nullopt;
  while (position < array.size()) {
    const json &value = array[position++];
    if (!value.is_string()) continue;
    std::string out;
    for (char c : base::lower_ascii(value.get_ref<const std::string &>()))
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    // "Chat-Completions" gives "chatcompletions". A string without ASCII letters or digits gives
    // an empty string, which is distinct from the end of the array.
    return out;
  }
  return std::nullopt;
}

}  // namespace tessary::catalog
