/*
 * Rewrites Responses input items for storing and for replay to another service. Both paths begin
 * by turning an "input" value into a flat item list. For storing, find_local_checkpoint tests each
 * item for a local checkpoint first, then for an opaque compaction, and only then strips
 * "encrypted_content", because the first two tests read that member. For sending,
 * collect_continuation_items runs convert_reasoning_items over a request's input. A broken
 * checkpoint or a reasoning entry without string text fails the whole call, so no partly converted
 * list is returned.
 */
#include "dialects/continuation_items.hpp"

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/compaction_checkpoint.hpp"
#include "dialects/dialects_messages.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

constexpr std::string_view kCheckpointLead =
    "Continue from this context checkpoint without repeating completed work:\n";

std::string_view trim_white(std::string_view text) {
  constexpr std::string_view kWhite = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kWhite);
  // After this check the search from the end must also find a character: "  ab\n" gives first 2
  // and last 3, so a length of 2.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

bool non_empty_array(const json &item, const char *name) {
  const auto it = item.find(name);
  return it != item.end() && it->is_array() && !it->empty();
}

// Appends the non-empty texts of `entries`; false when an entry carries no string text.
bool collect_texts(const json &item, const char *name, json &parts) {
  // A missing or non-array member counts as holding no texts, not as a failure.
  const auto it = item.find(name);
  if (it == item.end() || !it->is_array()) return true;
  for (const auto &entry : *it) {
    const auto text = entry.is_object() ? entry.find("text") : entry.end();
    if (!entry.is_object() || text == entry.end() || !text->is_string()) return false;
    if (!text->get_ref<const std::string &>().empty()) {
      parts.push_back(json{{"type", "output_text"}, {"text", *text}});
    }
  }
  return true;
}

}  // namespace

JsonItems input_items(const json &value) {
  if (value.is_string()) return {json{{"role", "user"}, {"content", value}}};
  if (value.is_array()) return JsonItems(value.begin(), value.end());
  if (value.is_object()) return {value};
  return {};
}

bool is_compaction_item(const json &item) {
  const std::string type = std::string(base::json_text_member(item, "type"));
  return type == "compaction" || type == "compaction_summary";
}

bool is_instruction_item(const json &item) {
  const std::string role = std::string(base::json_text_member(item, "role"));
  return role == "system" || role == "developer";
}

Result<JsonItems> convert_reasoning_items(JsonItems items) {
  JsonItems out;
  out.reserve(items.size());
  for (auto &item : items) {
    if (base::json_text_member(item, "type") != "reasoning") {
      out.push_back(std::move(item));
      continue;
    }
    if (!base::json_text_member(item, "encrypted_content").empty()) {
      // Only "content" and the metadata go; a "summary" stays beside the opaque content.
      item.erase("content");
      item.erase("internal_chat_message_metadata_passthrough");
      out.push_back(std::move(item));
      continue;
    }
    json parts = json::array();
    // Summary texts come before content texts in the one message that replaces the item.
    if (!collect_texts(item, "summary", parts) || !collect_texts(item, "content", parts)) {
      return fail(std::string(kUnportableReasoning));
    }
    if (!parts.empty()) {
      out.push_back(json{{"type", "message"}, {"role", "assistant"}, {"content", std::move(parts)}});
    }
  }
  return out;
}

JsonItems merge_instruction_items(const JsonItems &earlier, JsonItems replacement) {
  JsonItems merged;
  for (const auto &item : earlier) {
    if (is_instruction_item(item)) merged.push_back(item);
  }
  // Without earlier instructions the replacement keeps its own. Otherwise earlier [system A, user
  // B] with replacement [system C, user D] gives [system A, user D].
  if (merged.empty()) return replacement;
  for (auto &item : replacement) {
    if (!is_instruction_item(item)) merged.push_back(std::move(item));
  }
  return merged;
}

Result<std::optional<json>> decode_local_checkpoint(const json &item) {
  const std::string token = std::string(base::json_text_member(item, "encrypted_content"));
  // An empty optional is a success meaning "not ours", which callers must tell apart from the
  // failure below.
  if (!token.starts_with(kCompactionCheckpointPrefix)) return std::optional<json>{};
  const auto summary = decode_compaction_checkpoint(token);
  if (!summary) return fail(std::string(kBrokenCheckpoint));
  std::string content(kCheckpointLead);
  content += trim_white(*summary);
  return std::optional<json>(json{{"role", "user"}, {"content", std::move(content)}});
}

Result<SanitizedInput> find_local_checkpoint(json value) {
  SanitizedInput out;
  JsonItems items;
  if (value.is_array()) {
    items.reserve(value.size());
    // Moves the elements out, where input_items would copy them.
    for (json &item : value) items.push_back(std::move(item));
  } else {
    items = input_items(value);
  }
  for (auto &item : items) {
    TSY_ASSIGN_OR_RETURN(auto checkpoint, decode_local_checkpoint(item));
    if (checkpoint) {
      out.items.push_back(std::move(*checkpoint));
      continue;
    }
    const std::string opaque = std::string(base::json_text_member(item, "encrypted_content"));
    if (is_compaction_item(item) && !opaque.empty()) {
      out.all_kept = false;
      // A later drop overwrites an earlier one. For [user, compaction, user] the position is 1, an
      // index into the sanitized list and not the original input.
      out.last_dropped = DroppedCompaction{base::sha256_hex(opaque), out.items.size()};
      continue;
    }
    // The check is needed because erasing by key throws on a json value that is not an object.
    if (item.is_object()) item.erase("encrypted_content");
    // With its opaque content gone, such an item carries nothing; skipping it leaves all_kept
    // true.
    if (base::json_text_member(item, "type") == "reasoning" && !non_empty_array(item, "content") &&
        !non_empty_array(item, "summary")) {
      continue;
    }
    out.items.push_back(std::move(item));
  }
  return out;
}

Result<json> collect_continuation_items(json request) {
  if (!request.is_object()) return request;
  const auto input = request.find("input");
  if (input == request.end()) return request;
  JsonItems items = input_items(*input);
  // Passes a copy, so the original items remain for the comparison below. An input that needed no
  // conversion thus keeps its form, such as a plain string.
  TSY_ASSIGN_OR_RETURN(auto converted, convert_reasoning_items(items));
  if (converted != items) *input = json(std::move(converted));
  return request;
}

}  // namespace tessary::dialects
