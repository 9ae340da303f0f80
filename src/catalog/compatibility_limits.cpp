/*
 * Derives judgements about one model directory entry from the entry itself and, for the limits,
 * from the model Codex knows under the same id. The limits come out as three parallel objects: the
 * value to use, the source that supplied it, and the reason when a value was cut down or withheld.
 * The entry's own "nativeCapabilities" is asked first, then the Codex model, then a fixed
 * fallback. The non-chat check goes from explicit statements in the entry to guessing from its id.
 */
#include "catalog/compatibility_limits.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "catalog/model_ids.hpp"
#include "catalog/plain_catalogs.hpp"
#include "catalog/protocols.hpp"

namespace tessary::catalog {

using nlohmann::json;

namespace {

// A count above `most` is treated as absent rather than clamped, so the caller moves on to its
// next source.
std::optional<std::uint64_t> accepted_count(const json *value, std::uint64_t most) {
  if (value == nullptr) return std::nullopt;
  const auto v = base::json_positive(value);
  if (!v || *v > most) return std::nullopt;
  return v;
}

// Lets callers look up members without testing for a missing or non-object value. The shared empty
// object is static, so the returned reference never dangles on that path.
const json &object_or_empty(const json *value) {
  static const json empty = json::object();
  return value != nullptr && value->is_object() ? *value : empty;
}

}  // namespace

json catalog_compatibility_limits(const json &entry, const json *codex_model, std::string_view protocol) {
  const json &native = object_or_empty(base::json_member(entry, "nativeCapabilities"));
  const json &codex = object_or_empty(codex_model);
  const std::uint64_t window = recommend_context_window(entry, codex_model);
  // Splitting off the last digit gives the rounded-down nine tenths without computing window * 9,
  // which could overflow. For 272005 it is 27200 * 9 + 45 / 10 = 244804.
  const std::uint64_t nine_tenths = (window / 10) * 9 + ((window % 10) * 9) / 10;
  json values = json::object();
  json sources = json::object();
  json restrictions = json::object();

  // `most` rejects a candidate outright, while `ceiling` lowers an accepted one. `fallback` is
  // used when neither source has an acceptable count.
  struct Numeric {
    const char *field;
    const char *native_name;
    std::uint64_t fallback;
    std::uint64_t ceiling;
    std::uint64_t most;
  };
  const std::array<Numeric, 2> numeric{{
      {"auto_compact_token_limit", "autoCompactTokenLimit", nine_tenths, nine_tenths, base::kLargestSafeInteger},
      {"effective_context_window_percent", "effectiveContextWindowPercent", 95, 100, 100},
  }};
  for (const auto &f : numeric) {
    auto candidate = accepted_count(base::json_member(native, f.native_name), f.most);
    if (!candidate) candidate = accepted_count(base::json_member(codex, f.field), f.most);
    const std::uint64_t v = candidate.value_or(f.fallback);
    const char *label = candidate ? "codex" : "fallback";
    // Without a candidate the compact limit is left out of "values", although "sources" still
    // records "fallback". The window percentage is written either way, as 95 when nobody states
    // it.
    if (!(std::string_view(f.field) == "auto_compact_token_limit" && !candidate))
      values[f.field] = std::min(v, f.ceiling);
    sources[f.field] = label;
    // Compares the value before it was lowered. With a window of 100000, a stated compact limit of
    // 95000 is stored as 90000 and gets this restriction. The percentage can't reach this, since
    // its `most` equals its ceiling.
    if (v > f.ceiling) restrictions[f.field] = "client-context-limit";
  }

  const std::array<std::pair<const char *, const char *>, 2> booleans{{
      {"supports_search_tool", "supportsSearchTool"},
      {"support_verbosity", "supportVerbosity"},
  }};
  // A boolean in the entry decides, even when it is false. The Codex model's false is adopted as a
  // known answer, but its true alone does not switch the feature on.
  for (const auto &[field, native_name] : booleans) {
    const json *mine = base::json_member(native, native_name);
    const json *theirs = base::json_member(codex, field);
    bool b = false;
    std::string label = "fallback";
    if (mine != nullptr && mine->is_boolean()) {
      b = mine->get<bool>();
      label = "codex";
    } else if (theirs != nullptr && *theirs == false) {
      label = "codex";
    }
    // Both features are offered only over the "responses" protocol. On another one a true value
    // becomes false, and the restriction names the protocol in use.
    if (b && protocol != "responses") {
      values[field] = false;
      sources[field] = "protocol";
      restrictions[field] = std::string(protocol);
    } else {
      values[field] = b;
      sources[field] = label;
      // Codex claims the feature but the entry says nothing usable, so the value stays false and
      // the restriction says why.
      if (label == "fallback" && theirs != nullptr && *theirs == true) restrictions[field] = "service-unconfirmed";
    }
  }

  struct Enumerated {
    const char *field;
    const char *native_name;
    std::vector<const char *> allowed;
    const char *fallback;
  };
  const std::array<Enumerated, 2> enumerated{{
      {"default_verbosity", "defaultVerbosity", {"low", "medium", "high"}, "medium"},
      {"web_search_tool_type", "webSearchToolType", {"text", "text_and_image"}, "text"},
  }};
  // The fallback is written first and replaced by the first candidate that is an allowed word. An
  // unknown word such as "max" does not end the search, so the Codex model's value can still be
  // used.
  for (const auto &f : enumerated) {
    values[f.field] = f.fallback;
    sources[f.field] = "fallback";
    for (const json *candidate : {base::json_member(native, f.native_name), base::json_member(codex, f.field)}) {
      if (candidate == nullptr || !candidate->is_string()) continue;
      const auto &text = candidate->get_ref<const std::string &>();
      if (std::none_of(f.allowed.begin(), f.allowed.end(), [&](const char *a) { return text == a; })) continue;
      values[f.field] = text;
      sources[f.field] = "codex";
      break;
    }
  }
  return {{"values", values}, {"sources", sources}, {"restrictions", restrictions}};
}

// Only the JSON boolean true counts for "runtimeRetired"; anything else leaves the decision to the
// status text, which is compared without regard to ASCII case.
bool is_retired_lifecycle(const json &entry) {
  if (const json *retired = base::json_member(entry, "runtimeRetired"); retired != nullptr && *retired == true)
    return true;
  const json *status = base::json_member(entry, "lifecycleStatus");
  if (status == nullptr || !status->is_string()) return false;
  const std::string lowered = base::lower_ascii(status->get_ref<const std::string &>());
  return lowered == "shutdown" || lowered == "retired" || lowered == "discontinued" || lowered == "offline";
}

// The checks run from strongest to weakest evidence and the first hit answers true. An
// unrecognised "modelKind" does not prove a chat model, so the later checks still run.
bool classify_model_kind(const json &entry) {
  const json *id_value = base::json_member(entry, "id");
  const std::string id = base::lower_ascii(last_path_segment(
      base::trim_ascii(id_value != nullptr && id_value->is_string() ? id_value->get_ref<const std::string &>() : "")));
  if (id == "doubao-seed-translation" || id.starts_with("doubao-seed-translation-")) return true;

  if (const json *kind = base::json_member(entry, "modelKind"); kind != nullptr && kind->is_string()) {
    static constexpr std::array<std::string_view, 10> kinds{
        "image", "video", "embedding", "embeddings", "rerank", "reranking", "speech", "audio", "3d", "translation"};
    const std::string lowered = base::lower_ascii(kind->get_ref<const std::string &>());
    if (std::find(kinds.begin(), kinds.end(), lowered) != kinds.end()) return true;
  }

  std::vector<std::string> task_types;
  if (const json *tasks = base::json_member(entry, "taskTypes")) {
    std::size_t position = 0;
    while (auto task = next_compact_array_string(*tasks, position)) task_types.push_back(*task);
  }
  static constexpr std::array<std::string_view, 22> non_chat_tasks{
      "textembedding",     "imageembedding",  "multimodalembedding", "embedding",       "embeddings",  "rerank",
      "reranking",         "texttoimage",     "imagetoimage",        "imagegeneration", "texttovideo", "imagetovideo",
      "multimodaltovideo", "videogeneration", "videoextension",      "videoediting",    "imageto3d",   "textto3d",
      "texttospeech",      "speechsynthesis", "transcription",       "speechtotext"};
  // One task outside the list is enough to keep this check from firing. The emptiness test is
  // needed because all_of is true for an empty list.
  if (!task_types.empty() && std::all_of(task_types.begin(), task_types.end(), [](const std::string &t) {
        return std::find(non_chat_tasks.begin(), non_chat_tasks.end(), t) != non_chat_tasks.end();
      }))
    return true;

  const json *outputs = base::json_member(entry, "outputModalities");
  if (outputs == nullptr || !outputs->is_array())
    outputs = base::json_path(entry, "/providerCapabilities/outputModalities");
  // An output list without "text" marks a non-chat model: ["image"] does, ["image", "text"] does
  // not. An empty list says nothing and is passed over.
  if (outputs != nullptr && outputs->is_array() && !outputs->empty() &&
      std::none_of(outputs->begin(), outputs->end(), [](const json &m) {
        return m.is_string() && base::lower_ascii(m.get_ref<const std::string &>()) == "text";
      }))
    return true;

  // The id is consulted only when no task types were read. An entry that names at least one task
  // outside the list stays a chat model whatever its id looks like.
  if (task_types.empty()) return re2::RE2::PartialMatch(id, non_chat_model_pattern()) || id == "qwen-vl-ocr";
  return false;
}

bool is_non_visual_modality(const json &value) {
  return !(value.is_string() && (value == "image" || value == "pdf" || value == "video"));
}

}  // namespace tessary::catalog
