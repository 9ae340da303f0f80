/*
 * Finds the first user text in a request body, trying a string "input" and then three item lists
 * in turn. Each user item is flattened to text; an empty one or one that opens like client-added
 * context is passed over, and the search goes on to the next item or list.
 */
#include "dialects/user_prompt.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// Messages the Codex client sends as user turns although the user did not write them.
bool is_client_context_message(std::string_view text) {
  // Leading whitespace is skipped so that "\n<INSTRUCTIONS>" still matches; a marker further into
  // the text does not count.
  auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  text.remove_prefix(start);
  for (std::string_view prefix : {"<environment_context>", "<external_codex_apps_open_page>", "<codex_apps_",
                                  "# AGENTS.md instructions for ", "<INSTRUCTIONS>"}) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

std::string parts_text(const json &parts) {
  std::string out;
  bool first = true;
  for (const auto &part : parts) {
    if (!part.is_object()) continue;
    auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    // The flag, not the emptiness of `out`, decides on the separator: the parts "" and "b" give
    // "\nb".
    if (!first) out += '\n';
    out += text->get_ref<const std::string &>();
    first = false;
  }
  return out;
}

std::string item_text(const json &item) {
  auto content = item.find("content");
  if (content != item.end()) {
    if (content->is_string()) return content->get<std::string>();
    if (content->is_array()) return parts_text(*content);
    // A "content" of another kind, such as null, ends the lookup without trying "parts".
    return {};
  }
  auto parts = item.find("parts");
  if (parts != item.end() && parts->is_array()) return parts_text(*parts);
  return {};
}

}  // namespace

std::string extract_first_user_prompt(const json &body) {
  if (!body.is_object()) return {};
  auto input = body.find("input");
  if (input != body.end() && input->is_string()) return input->get<std::string>();
  for (const char *list : {"input", "messages", "contents"}) {
    auto items = body.find(list);
    if (items == body.end() || !items->is_array()) continue;
    for (const auto &item : *items) {
      if (base::json_text_member(item, "role") != "user") continue;
      std::string text = item_text(item);
      if (!text.empty() && !is_client_context_message(text)) return text;
    }
  }
  return {};
}

}  // namespace tessary::dialects
