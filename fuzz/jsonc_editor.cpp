// The JSON-with-comments editor: any bytes clean or are refused without a crash, and
// for every document that cleans
//   - the cleaned text has the same length and differs only where bytes were blanked;
//   - a value replaced and then set back gives the bytes that setting it back alone
//     gives, which are the bytes read when the value was written compactly;
//   - removing an absent key gives the bytes read;
//   - every edit leaves a document that cleans and holds the old values with that edit
//     made, and a key added then removed leaves the old values;
//   - a path through something that is no object is refused, never written;
//   - editing the document to a value gives a document of exactly that value, and
//     editing it to its own value changes no byte.
#include "clients/formats/jsonc_editor.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "fuzz_support.hpp"

using namespace tessary;
using clients::JsonKeyPath;
using nlohmann::json;

namespace {

[[noreturn]] void jsonc_property_failed(const char *what, const std::string &detail) {
  std::fprintf(stderr, "jsonc_editor property failed: %s\n%s\n", what, detail.c_str());
  std::abort();
}

std::string key_path_text(const JsonKeyPath &path) {
  std::string out;
  for (const auto &key : path) out += "[" + key + "]";
  return out;
}

void walk(const json &value, JsonKeyPath &path, std::vector<JsonKeyPath> &members, std::vector<JsonKeyPath> &objects,
          std::vector<JsonKeyPath> &scalars) {
  if (members.size() > 200) return;
  if (!value.is_object()) {
    scalars.push_back(path);
    return;
  }
  objects.push_back(path);
  for (const auto &[key, member] : value.items()) {
    path.push_back(key);
    members.push_back(path);
    walk(member, path, members, objects, scalars);
    path.pop_back();
  }
}

json with(json value, const JsonKeyPath &path, const std::optional<json> &member) {
  json *at = &value;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    if (!at->contains(path[i])) (*at)[path[i]] = json::object();
    at = &(*at)[path[i]];
  }
  if (member) {
    (*at)[path.back()] = *member;
  } else {
    at->erase(path.back());
  }
  return value;
}

std::string edited(std::string_view text, const JsonKeyPath &path, const std::optional<json> &value, const char *what) {
  auto result = clients::jsonc_set_value(text, path, value);
  if (!result.ok()) jsonc_property_failed(what, key_path_text(path) + ": " + result.error() + "\n" + std::string(text));
  return *result;
}

void expect_value(const std::string &text, const json &expected, const char *what, const JsonKeyPath &path) {
  auto value = clients::jsonc_to_value(text);
  if (!value.ok() || *value != expected) {
    jsonc_property_failed(what, key_path_text(path) + "\n--- text\n" + text + "\n--- expected\n" + expected.dump());
  }
}

// The bytes of the value at the path, as the finder sees them.
std::optional<std::string> value_text(const std::string &text, const std::string &cleaned, const JsonKeyPath &path) {
  std::size_t position = 0;
  std::optional<clients::JsoncMember> member;
  for (const auto &key : path) {
    auto found = clients::jsonc_find_member(cleaned, position, key);
    if (!found.ok() || !*found) return std::nullopt;
    member = **found;
    position = member->value_start;
  }
  if (!member) return std::nullopt;
  return text.substr(member->value_start, member->value_end - member->value_start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(fuzzing::as_text(data, size));
  auto cleaned = clients::jsonc_parse_document(text);
  auto value = clients::jsonc_to_value(text);
  if (cleaned.ok() != value.ok()) jsonc_property_failed("cleaning and reading disagree", text);
  if (!cleaned.ok()) return 0;
  if (cleaned->size() != text.size()) jsonc_property_failed("cleaning changed the length", text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((*cleaned)[i] != text[i] && (*cleaned)[i] != ' ') jsonc_property_failed("cleaning wrote something else", text);
  }

  std::vector<JsonKeyPath> members, objects, scalars;
  JsonKeyPath scratch;
  walk(*value, scratch, members, objects, scalars);
  const std::vector<json> candidates = {json("new \"value\" // not a comment /* */"),
                                        json(42),
                                        json(-0.5),
                                        json(true),
                                        json(nullptr),
                                        json::array({1, "two", json::object()}),
                                        json::object({{"k", json::object({{"deep", 1}})}})};
  std::size_t seed = std::hash<std::string>{}(text);
  auto pick = [&](std::size_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(seed >> 33) % n;
  };

  for (int round = 0; round < 4 && !members.empty(); ++round) {
    const JsonKeyPath &path = members[pick(members.size())];
    const json &replacement = candidates[pick(candidates.size())];
    const json old = *clients::json_lookup_path(*value, path);
    const std::string replaced = edited(text, path, replacement, "replacing failed");
    expect_value(replaced, with(*value, path, replacement), "values after replacing", path);
    const std::string restored = edited(replaced, path, old, "setting the old value back failed");
    const std::string direct = edited(text, path, old, "setting the same value failed");
    if (restored != direct)
      jsonc_property_failed("replace and restore differ from a direct set", key_path_text(path) + "\n" + text);
    if (value_text(text, *cleaned, path) == base::wire_json(old) && restored != text) {
      jsonc_property_failed("replace and restore changed bytes",
                            key_path_text(path) + "\n" + text + "\n---\n" + restored);
    }

    const std::string removed = edited(text, path, std::nullopt, "removing failed");
    expect_value(removed, with(*value, path, std::nullopt), "values after removing", path);
  }

  for (int round = 0; round < 4 && !objects.empty(); ++round) {
    JsonKeyPath path = objects[pick(objects.size())];
    path.push_back(round % 2 ? "fuzz \u00e9 new" : "fuzz_new");
    if (clients::json_lookup_path(*value, path)) continue;
    if (edited(text, path, std::nullopt, "removing an absent key failed") != text) {
      jsonc_property_failed("removing an absent key changed bytes", key_path_text(path) + "\n" + text);
    }
    if (round >= 2) path.push_back("deeper");
    const json &member = candidates[pick(candidates.size())];
    const std::string added = edited(text, path, member, "adding failed");
    expect_value(added, with(*value, path, member), "values after adding", path);
    const std::string removed = edited(added, path, std::nullopt, "removing the added key failed");
    json expected = with(*value, path, std::nullopt);
    expect_value(removed, expected, "values after add and remove", path);
  }

  // Editing to a value reaches exactly that value; to the document's own, it changes
  // no byte.
  auto same = clients::jsonc_edit_to_value(text, *value);
  if (!same.ok() || *same != text) jsonc_property_failed("editing to the same value changed bytes", text);
  if (value->is_object()) {
    json target = *value;
    if (!members.empty()) target = with(target, members[pick(members.size())], std::nullopt);
    target["fuzz_added"] = candidates[pick(candidates.size())];
    auto reached = clients::jsonc_edit_to_value(text, target);
    if (!reached.ok()) jsonc_property_failed("editing to a value failed", reached.error() + "\n" + text);
    expect_value(*reached, target, "values after editing to a value", {});
  }

  if (!scalars.empty()) {
    JsonKeyPath path = scalars[pick(scalars.size())];
    path.push_back("below");
    auto refused = clients::jsonc_set_value(text, path, json(1));
    if (refused.ok())
      jsonc_property_failed("a path through a non-object was written", key_path_text(path) + "\n" + text);
  }
  return 0;
}
