/*
 * Reduces a request's input to normalized items and hashes them in sequence, so that inputs can be
 * compared prefix by prefix. Messages are written straight to text, while other items are first
 * rebuilt as JSON and then serialized. Both ways must give the same bytes for the same item,
 * because the digests cover the text. Tool calls and tool outputs are also listed with their
 * position among the normalized items, which does not count the ignored ones.
 */
#include "gateway/tool_wait_digests.hpp"

#include <memory>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/sha256_stream.hpp"

namespace tessary::gateway {

using nlohmann::json;

namespace {

// Fills the eight bytes from the last to the first: 258 becomes six zero bytes, then 1 and 2.
std::string big_endian_length(std::uint64_t length) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(length & 0xff);
    length >>= 8;
  }
  return out;
}

bool is_non_empty_text(const json *value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string &>().empty();
}

// The input's items, read in place; `made` holds the one item a text input stands for.
std::vector<const json *> input_items(const json &input, json &made) {
  // The returned pointers lead into `input` or `made`, so both must outlive the vector. A single
  // object counts as one item; null, numbers and booleans give none.
  if (input.is_string()) {
    made = json{{"role", "user"}, {"content", input}};
    return {&made};
  }
  std::vector<const json *> items;
  if (input.is_array()) {
    items.reserve(input.size());
    for (const json &item : input) items.push_back(&item);
  } else if (input.is_object()) {
    items.push_back(&input);
  }
  return items;
}

// Brings both spellings of a message together: the text "hi" and an array with one "input_text"
// part "hi" give the same result. Content that is neither text nor an array becomes an empty
// array, and parts that are not objects are dropped.
json normalized_content(const json &content) {
  if (content.is_string()) return json::array({json{{"type", "text"}, {"text", content}}});
  json parts = json::array();
  if (!content.is_array()) return parts;
  for (const json &part : content)
    if (auto kept = text_part_of(part)) parts.push_back(std::move(*kept));
  return parts;
}

// Nothing for an item the comparison ignores.
std::optional<json> normalized_item(const json &item) {
  const std::string_view type = base::json_text_member(item, "type");
  if (type == "reasoning") return std::nullopt;
  // Tried before the role, so a whole tool call that also carries a role is still reduced as a
  // call. A call that is not whole falls through and is kept as a message or as the item without
  // its id and status.
  if (auto call = normalize_tool_call_item(item)) return call;
  if (const json *role = base::json_member(item, "role"); role != nullptr && role->is_string())
    return json{{"role", *role}, {"content", normalized_content(base::json_member_or_null(item, "content"))}};
  if (!item.is_object()) return item;
  json kept = item;
  kept.erase("id");
  kept.erase("status");
  return kept;
}

std::string wire_text(const json &value) {
  return value.is_string() ? base::wire_json_string(value.get_ref<const std::string &>()) : base::wire_json(value);
}

// The wire text of the normalized form of a message item, written straight from the
// item: the same bytes as `wire_json` of what `normalized_item` builds, without building
// it (the messages are most of a long input).
std::string normalized_message_text(const json &role, const json &content) {
  // nlohmann's json keeps object keys sorted, hence "content" before "role" and "text" before
  // "type". Role "user" with content "hi" gives
  // {"content":[{"text":"hi","type":"text"}],"role":"user"}. A change to `normalized_content` or
  // `text_part_of` has to be repeated here, or the bytes drift apart.
  std::string out = "{\"content\":[";
  bool first = true;
  auto separate = [&] {
    if (!first) out += ',';
    first = false;
  };
  auto add_text = [&](const json &text) {
    separate();
    out += "{\"text\":";
    out += wire_text(text);
    out += ",\"type\":\"text\"}";
  };
  if (content.is_string()) {
    add_text(content);
  } else if (content.is_array()) {
    for (const json &part : content) {
      // Skipped before `separate` runs, so a dropped part leaves no stray comma.
      if (!part.is_object()) continue;
      const std::string_view type = base::json_text_member(part, "type");
      if (type == "input_text" || type == "output_text" || type == "text") {
        add_text(base::json_member_or_null(part, "text"));
      } else {
        separate();
        out += base::wire_json(part);
      }
    }
  }
  out += "],\"role\":";
  out += wire_text(role);
  out += '}';
  return out;
}

}  // namespace

bool is_tool_call_type(std::string_view type) { return type == "function_call" || type == "custom_tool_call"; }
bool is_tool_output_type(std::string_view type) {
  return type == "function_call_output" || type == "custom_tool_call_output";
}

std::optional<json> normalize_tool_call_item(const json &item) {
  const std::string_view type = base::json_text_member(item, "type");
  if (!is_tool_call_type(type)) return std::nullopt;
  const json *call_id = base::json_member(item, "call_id");
  const json *name = base::json_member(item, "name");
  if (!is_non_empty_text(call_id) || !is_non_empty_text(name)) return std::nullopt;
  json arguments;
  if (type == "function_call") {
    const json *text = base::json_member(item, "arguments");
    if (text == nullptr || !text->is_string()) return std::nullopt;
    auto parsed = base::try_parse_json(text->get_ref<const std::string &>());
    // Parsing removes differences in spacing and key order, so {"b":1, "a":2} and {"a":2,"b":1}
    // end up with the same fingerprint.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    arguments = std::move(*parsed);
  } else {
    const json *input = base::json_member(item, "input");
    if (input == nullptr) return std::nullopt;
    arguments = *input;
  }
  return json{{"type", type},
              {"call_id", *call_id},
              {"name", *name},
              {"namespace", base::json_member_or_null(item, "namespace")},
              {"arguments", std::move(arguments)}};
}

std::optional<json> text_part_of(const json &part) {
  if (!part.is_object()) return std::nullopt;
  const std::string_view type = base::json_text_member(part, "type");
  if (type == "input_text" || type == "output_text" || type == "text")
    return json{{"type", "text"}, {"text", base::json_member_or_null(part, "text")}};
  return part;
}

ToolWaitInput collect_tool_outputs(const json &input) {
  ToolWaitInput out;
  // The running digest is read after every item: an input of n items needs n + 1 prefix
  // digests, and hashing each prefix anew would cost n² bytes.
  base::Sha256Stream running;
  // The digest of nothing is stored first, which keeps `item_count()` from going below zero on the
  // early return.
  out.prefix_digests.push_back(running.hex_so_far());
  json made;
  const std::vector<const json *> items = input_items(input, made);
  // The limit applies to the raw items, before reasoning is dropped. Beyond it `digested` stays
  // false and `item_count()` is 0, so callers must look at the flag to tell this from an empty
  // input.
  if (items.size() > kToolWaitMaxInputItems) return out;
  out.digested = true;
  std::size_t position = 0;
  for (const json *raw : items) {
    const std::string_view raw_type = base::json_text_member(*raw, "type");
    const json *role = base::json_member(*raw, "role");
    // Reasoning and tool calls are kept off this short way even when they have a role, because
    // `normalized_item` tests for them before it looks at the role.
    if (raw_type != "reasoning" && !is_tool_call_type(raw_type) && role != nullptr && role->is_string()) {
      const std::string text = normalized_message_text(*role, base::json_member_or_null(*raw, "content"));
      // The length ahead of each text fixes where items begin and end; without it, different
      // splits of the same bytes would share a digest.
      running.update(big_endian_length(text.size()));
      running.update(text);
      out.prefix_digests.push_back(running.hex_so_far());
      ++position;
      continue;
    }
    std::optional<json> item = normalized_item(*raw);
    // An ignored item adds no digest and does not move `position`, which keeps the two in step. A
    // message, a reasoning item and a call give three digests, with the call at position 1 and
    // first covered by prefix_digests[2].
    if (!item) continue;
    const std::string text = base::wire_json(*item);
    running.update(big_endian_length(text.size()));
    running.update(text);
    out.prefix_digests.push_back(running.hex_so_far());
    const std::string_view type = base::json_text_member(*item, "type");
    if (is_tool_call_type(type)) {
      // The fingerprint hashes the item's text alone, without the length, so it does not depend on
      // where the call stands in the input.
      out.calls.push_back({position, std::string(base::json_text_member(*item, "call_id")), base::sha256_hex(text)});
    } else if (is_tool_output_type(type) && base::json_member(*item, "output") != nullptr) {
      // An output item lacking its "output" member still counts in the digests but is not listed
      // as a result.
      out.outputs.push_back({position, std::string(base::json_text_member(*item, "call_id"))});
    }
    ++position;
  }
  return out;
}

}  // namespace tessary::gateway
