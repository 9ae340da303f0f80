/*
 * Maintains one group named "Tessary" in VS Code's list of model groups. vscode_model_entry builds
 * the group from the model catalogue, and write_vscode_model_group prepares the new file text
 * together with a record for undoing it, leaving the actual write to its caller.
 * replace_vscode_model_group later uses that record to put the earlier group back or to take ours
 * out. An existing group is replaced or removed by cutting the text at byte positions, not by
 * writing the whole list anew, so the user's comments and layout around it stay.
 */
#include "clients/vscode_model_groups.hpp"

#include <algorithm>
#include <set>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "catalog/compatibility_limits.hpp"
#include "catalog/protocols.hpp"
#include "clients/client_config_rules.hpp"
#include "clients/formats/jsonc_editor.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {

using nlohmann::json;

namespace {

constexpr std::string_view kGroupName = "Tessary";

// The element covers the bytes from start up to, but not including, end.
struct GroupSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  json value;
};

// The elements of the top-level list, located in the cleaned text.
struct GroupList {
  // The positions here are found in this cleaned copy but are used to cut the original text, so
  // cleaning must leave every remaining character at its old offset.
  std::string cleaned;
  std::size_t open = 0;
  std::size_t close = 0;
  std::vector<GroupSpan> elements;
};

Result<GroupList> scan_groups(std::string_view text) {
  TSY_ASSIGN_OR_RETURN(auto cleaned, jsonc_parse_document(text));
  GroupList list;
  list.cleaned = std::move(cleaned);
  const std::string &c = list.cleaned;
  list.open = jsonc_skip_whitespace(c, 0);
  if (list.open >= c.size() || c[list.open] != '[') return fail(kModelGroupsNotList);
  std::size_t at = jsonc_skip_whitespace(c, list.open + 1);
  while (true) {
    if (at >= c.size()) return fail(kModelGroupsUnclosed);
    if (c[at] == ']') break;
    TSY_ASSIGN_OR_RETURN(auto end, jsonc_scalar_span(c, at));
    // Exceptions are turned off: an element that does not parse gives a discarded value instead of
    // throwing.
    list.elements.push_back({at, end, json::parse(c.substr(at, end - at), nullptr, false)});
    at = jsonc_skip_whitespace(c, end);
    if (at < c.size() && c[at] == ',') {
      // After a comma the loop starts over and may meet the closing bracket at once, so this scan
      // accepts a trailing comma as in "[{}, ]".
      at = jsonc_skip_whitespace(c, at + 1);
    } else if (at >= c.size() || c[at] != ']') {
      return fail(kModelGroupsUnclosed);
    }
  }
  list.close = at;
  return list;
}

// The position of our group among the elements, or nothing; two of them refuse.
Result<std::optional<std::size_t>> tessary_index(const GroupList &list) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < list.elements.size(); ++i) {
    // The comparison is exact, so a group whose name differs in case is the user's own.
    if (base::json_text_member(list.elements[i].value, "name") != kGroupName) continue;
    if (found) return fail(kModelGroupDuplicate);
    found = i;
  }
  return found;
}

bool only_whitespace(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// The text without element `index` and one comma next to it.
std::string remove_group(std::string_view text, const GroupList &list, std::size_t index) {
  const auto &elements = list.elements;
  std::size_t from = elements[index].start;
  std::size_t to = elements[index].end;
  // A group with one after it is cut up to the start of the next, which takes the comma behind it;
  // the last one is cut from the end of the one before, which takes the comma in front. From "[A,
  // B, C]", removing B leaves "[A, C]" and removing C leaves "[A, B]".
  if (index + 1 < elements.size()) {
    to = elements[index + 1].start;
  } else if (index > 0) {
    from = elements[index - 1].end;
  } else if (only_whitespace(text.substr(list.open + 1, from - list.open - 1)) &&
             only_whitespace(text.substr(to, list.close - to))) {
    // The only element goes together with the blank space around it, leaving "[]". The test looks
    // at the original text, so a comment or trailing comma inside the brackets keeps the cut to
    // the element alone.
    from = list.open + 1;
    to = list.close;
  }
  return std::string(text.substr(0, from)) + std::string(text.substr(to));
}

std::string replace_span(std::string_view text, std::size_t from, std::size_t to, const std::string &insert) {
  return std::string(text.substr(0, from)) + insert + std::string(text.substr(to));
}

std::optional<std::uint64_t> positive(const json &entry, std::string_view name) {
  return base::json_positive(base::json_member(entry, name));
}

const json *boolean_member(const json &entry, std::string_view name) {
  const json *found = base::json_member(entry, name);
  // Returning a pointer lets callers tell false from absent; a value of another type, such as the
  // string "true", counts as absent.
  return found && found->is_boolean() ? found : nullptr;
}

// Trimmed, lower-cased, non-empty efforts without repeats, in their order.
json reasoning_efforts(const json &levels) {
  // For example, [" High", "low", "high", 3] gives ["high", "low"]: the repeat is seen only after
  // trimming and lowering, and the number is skipped.
  json efforts = json::array();
  for (const json &level : levels) {
    if (!level.is_string()) continue;
    std::string effort = base::lower_ascii(base::trim_ascii(level.get<std::string>()));
    if (!effort.empty() && !base::json_array_contains(efforts, effort)) efforts.push_back(effort);
  }
  return efforts;
}

struct ApiShape {
  const char *api_type;
  const char *path;
};

ApiShape api_shape(std::string_view protocol) {
  if (protocol == "responses" || protocol == "openai-responses") return {"responses", "responses"};
  if (protocol == "anthropic" || protocol == "messages" || protocol == "anthropic-messages") {
    return {"messages", "messages"};
  }
  // Any other name, known or not, is treated as chat completions, so every model gets a path.
  return {"chat-completions", "chat/completions"};
}

// Describes one catalogue entry as a model of the group. Identity, address, request header and
// toolCalling are written in every case; the other members appear only when the entry gives a
// usable value.
json copilot_model(const json &element, const std::string &id, std::string_view base_url,
                   std::string_view fallback_protocol) {
  const json &protocols = base::json_member_or_null(element, "protocols");
  const std::string protocol =
      catalog::pick_upstream_protocol(protocols, "anthropic-messages").value_or(std::string(fallback_protocol));
  const ApiShape shape = api_shape(protocol);
  json model = {{"id", id},
                {"name", id},
                {"url", std::string(base_url) + "/" + shape.path},
                {"apiType", shape.api_type},
                {"requestHeaders", {{"Authorization", "Bearer " + std::string(kGatewayKey)}}}};
  const json *tool_calling = boolean_member(element, "toolCalling");
  // Tool calling is on unless the entry says false; a missing or non-boolean value gives true.
  model["toolCalling"] = !(tool_calling && !tool_calling->get<bool>());

  const auto window = positive(element, "contextWindow");
  if (window) model["contextWindow"] = *window;
  // The limit used for the token split is the smaller of the window and the recommended window,
  // while contextWindow above keeps the full figure.
  std::optional<std::uint64_t> limit = window;
  if (auto recommended = positive(element, "recommendedContextWindow");
      recommended && (!limit || *recommended < *limit)) {
    limit = recommended;
  }
  const auto max_output = positive(element, "maxOutputTokens");
  const auto max_input = positive(element, "maxInputTokens");
  std::optional<std::uint64_t> written_output;
  if (max_output) {
    written_output = limit && *limit < *max_output ? *limit : *max_output;
    model["maxOutputTokens"] = *written_output;
  }
  if (max_output && limit) {
    // Output was capped at the limit, so this cannot go below zero. With a window of 200000, a
    // recommended window of 128000 and an output of 48000, the input is 80000; a maxInputTokens of
    // 60000 would lower it to 60000.
    std::uint64_t input = *limit - *written_output;
    if (max_input && *max_input < input) input = *max_input;
    model["maxInputTokens"] = input;
  } else if (max_input) {
    // Without both an output figure and a limit there is nothing to subtract, so the entry's own
    // input figure is written.
    model["maxInputTokens"] = *max_input;
  }
  const json *reasoning = boolean_member(element, "reasoning");
  if (reasoning) model["thinking"] = *reasoning;
  if (const json *streaming = boolean_member(element, "streaming")) model["streaming"] = *streaming;
  if (reasoning && reasoning->get<bool>()) {
    const json *levels = base::json_member(element, "reasoningLevels");
    if (levels && levels->is_array()) {
      json efforts = reasoning_efforts(*levels);
      // Written even when the list is empty; the format and the default go only with a non-empty
      // list.
      model["supportsReasoningEffort"] = efforts;
      if (!efforts.empty()) {
        model["reasoningEffortFormat"] = shape.api_type;
        const json *preferred = base::json_member(element, "defaultReasoningLevel");
        // A default that is not among the efforts just written is left out.
        if (preferred && preferred->is_string() && base::json_array_contains(efforts, preferred->get<std::string>())) {
          model["defaultReasoningEffort"] = *preferred;
        }
      }
    }
    if (std::string_view(shape.api_type) == "messages") {
      if (const json *adaptive = boolean_member(element, "adaptiveThinking")) model["adaptiveThinking"] = *adaptive;
      const auto low = base::json_unsigned(base::json_member(element, "minThinkingBudget"));
      auto high = base::json_unsigned(base::json_member(element, "maxThinkingBudget"));
      if (low && high) {
        // The thinking budget has to stay below the output written above: with an output of 8000,
        // a maximum of 10000 becomes 7999. If the minimum is then larger than that, say 9000,
        // neither bound is written.
        if (written_output && *written_output - 1 < *high) high = *written_output - 1;
        if (*low >= 1 && *low <= *high) {
          model["minThinkingBudget"] = *low;
          model["maxThinkingBudget"] = *high;
        }
      }
    }
  }
  if (const json *vision = boolean_member(element, "vision")) model["vision"] = *vision;
  return model;
}

}  // namespace

bool declares_supported_protocol(const json &entry) {
  const json *protocols = base::json_member(entry, "protocols");
  // An entry that declares nothing usable is not ruled out: a missing, non-array or empty list
  // passes.
  if (!protocols || !protocols->is_array() || protocols->empty()) return true;
  for (std::string_view name :
       {"responses", "openai-responses", "anthropic-messages", "messages", "chat-completions"}) {
    if (base::json_array_contains(*protocols, name)) return true;
  }
  return false;
}

Result<json> vscode_model_entry(const json &models, std::string_view model_id, std::string_view base_url,
                                std::string_view fallback_protocol) {
  json list = models.is_array() ? models : json::array();
  if (!model_id.empty()) {
    const bool listed = std::any_of(list.begin(), list.end(), [&](const json &element) {
      const json *id = base::json_member(element, "id");
      return id && id->is_string() && id->get<std::string>() == model_id;
    });
    // A requested model that the catalogue lacks is added with its id alone. It still goes through
    // the filters below and gets the defaults of copilot_model.
    if (!listed) list.push_back({{"id", std::string(model_id)}});
  }
  json kept = json::array();
  std::set<std::string> kept_ids;
  for (const json &element : list) {
    const json *id_value = base::json_member(element, "id");
    if (!id_value || !id_value->is_string()) continue;
    const std::string id = id_value->get<std::string>();
    if (!validate_client_model_name("vscode", id).ok()) continue;
    if (catalog::is_retired_lifecycle(element) || catalog::classify_model_kind(element)) continue;
    // The id is noted only after the other filters, so the first acceptable entry wins and a
    // rejected one does not block a later one with the same id.
    if (!kept_ids.insert(id).second) continue;
    kept.push_back(copilot_model(element, id, base_url, fallback_protocol));
  }
  // Other models drop out silently, but losing the requested one is an error. With an empty
  // model_id the list of models may end up empty.
  if (!model_id.empty() && !kept_ids.contains(std::string(model_id))) return fail(kModelNotForCopilot);
  return json{{"name", kGroupName}, {"vendor", "customendpoint"}, {"models", kept}};
}

Result<std::string> parse_vscode_model_groups(std::string_view text, const json &group) {
  TSY_ASSIGN_OR_RETURN(auto list, scan_groups(text));
  TSY_ASSIGN_OR_RETURN(auto index, tessary_index(list));
  // A new group is laid out as the file is, as the user's editor writes it.
  if (!index) return jsonc_append_element(text, {}, group);
  const GroupSpan &span = list.elements[*index];
  // dump() without an indent puts the replaced group on a single line.
  return replace_span(text, span.start, span.end, group.dump());
}

Result<ClientFileWrite> write_vscode_model_group(const std::filesystem::path &path, json group) {
  TSY_ASSIGN_OR_RETURN(auto read, store::read_state_file(path));
  const bool existed = read.has_value();
  // A missing file is edited as an empty list; existed keeps the difference for the record.
  const std::string before = existed ? *read : std::string("[]");
  TSY_ASSIGN_OR_RETURN(auto value, jsonc_to_value(before));
  if (!value.is_array()) return fail(kModelGroupsNotList);
  json before_group = nullptr;
  for (const json &element : value) {
    if (base::json_text_member(element, "name") == kGroupName) {
      before_group = element;
      break;
    }
  }
  // The settings found on the existing group are carried into the new one, so writing the group
  // again does not lose them. This must happen before the text and the record are made from it.
  if (const json *settings = base::json_member(before_group, "settings")) group["settings"] = *settings;
  TSY_ASSIGN_OR_RETURN(auto text, parse_vscode_model_groups(before, group));
  // A null beforeGroup says there was no group before, which replace_vscode_model_group reads as
  // an order to remove ours. The record copies text, so it has to be built before text is moved
  // out below.
  json record = {{"file", path.string()},       {"before", before},      {"beforeExisted", existed}, {"content", text},
                 {"beforeGroup", before_group}, {"managedGroup", group}, {"jsonGroup", true}};
  return ClientFileWrite{path, std::move(text), std::move(record)};
}

// Works on the current text and touches only our group, without bringing back the recorded
// "before" text, so changes made to other groups in the meantime are kept.
Result<std::string> replace_vscode_model_group(std::string_view current, const json &record) {
  TSY_ASSIGN_OR_RETURN(auto list, scan_groups(current));
  TSY_ASSIGN_OR_RETURN(auto index, tessary_index(list));
  const json &before_group = base::json_member_or_null(record, "beforeGroup");
  if (!index) {
    // The group is gone and there was none before, so the earlier state is already reached. If
    // there had been one, its removal is a change from outside and is refused.
    if (before_group.is_null()) return std::string(current);
    return fail(kModelGroupChangedOutside);
  }
  const GroupSpan &span = list.elements[*index];
  // A group that is already the earlier one needs nothing.
  if (!before_group.is_null() && span.value == before_group) return std::string(current);
  // Settings are left out on both sides, so a user who changed only those can still have the group
  // undone; any other difference from what was written refuses.
  if (group_without_settings(span.value) != group_without_settings(base::json_member_or_null(record, "managedGroup"))) {
    return fail(kModelGroupChangedOutside);
  }
  if (before_group.is_null()) return remove_group(current, list, *index);
  return replace_span(current, span.start, span.end, before_group.dump());
}

json group_without_settings(const json &value) {
  json copy = value;
  // Erasing by key throws on a value that is not an object, so such a value is returned unchanged.
  if (copy.is_object()) copy.erase("settings");
  return copy;
}

}  // namespace tessary::clients
