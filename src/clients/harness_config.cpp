/*
 * Works out the text edits that make a harness client use the gateway, and the edits that undo
 * them. The last path given is a credentials mapping that receives the gateway key; the paths
 * before it are YAML patch lists that receive a marked block. Nothing is written to disk here: the
 * caller gets planned writes, each with a JSON record from which the restore functions later take
 * the block or the key out again. The user's text is edited as text, which keeps its comments and
 * layout, and YAML parsing serves to check it and to read values.
 */
#include "clients/harness_config.hpp"

#include <re2/re2.h>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "clients/clients_messages.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Shorter than a full block, so it still finds one whose content was edited after it was written.
constexpr std::string_view kBeginWords = "# Tessary managed models begin";
constexpr std::string_view kMarkerWords = "Tessary managed models";
// Has to stay above kFreshCredentials, which is built from it: constants like these are
// initialised in the order they stand in the file.
const std::string kKeyLine = "  TESSARY_GATEWAY_KEY: " + std::string(kGatewayKey);
const std::string kFreshCredentials = "version: 1\nrefs:\n" + kKeyLine + "\n";

// The lines of a text without their line feeds; a final line feed ends the last line.
std::vector<std::string> harness_lines(std::string_view text) {
  // "a\n\nb\n" gives "a", "" and "b", with no empty line after the last feed. A carriage return
  // stays part of its line.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool is_blank_or_comment(std::string_view line) {
  std::string_view trimmed = base::trim_ascii(line);
  return trimmed.empty() || trimmed.front() == '#';
}

// A rewrite string for RE2 that inserts `text` as it is (backslashes are its escapes).
std::string literal_rewrite(const std::string &text) {
  std::string escaped;
  // Without the doubling, RE2 would read a backslash and a digit in a user's value as a reference
  // to a captured group.
  for (char c : text) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return escaped;
}

// A missing, null or non-scalar node gives "", so callers can compare the result without testing
// the kind first.
std::string scalar_text(const YAML::Node &node) { return node && node.IsScalar() ? node.Scalar() : std::string(); }

// The last patch of the list whose `op` is `op`, copied; nothing when there is none.
std::optional<YAML::Node> last_patch(const YAML::Node &list, std::string_view op) {
  std::optional<YAML::Node> found;
  for (const YAML::Node &patch : list) {
    // yaml-cpp nodes are references to shared data, so the clone keeps later edits out of the
    // parsed list. A later match replaces an earlier one.
    if (patch.IsMap() && scalar_text(patch["op"]) == op) found = YAML::Clone(patch);
  }
  return found;
}

// Describes the model under the fixed id "tessary/default", with the real model as its name. The
// limits are left out when the catalog entry is missing or gives no unsigned number.
YAML::Node harness_model(const std::string &model, const std::optional<json> &entry) {
  YAML::Node node(YAML::NodeType::Map);
  node["id"] = "tessary/default";
  node["name"] = model;
  if (entry) {
    if (auto window = base::json_unsigned(base::json_member(*entry, "contextWindow"))) node["contextWindow"] = *window;
    if (auto output = base::json_unsigned(base::json_member(*entry, "maxOutputTokens"))) node["maxTokens"] = *output;
  }
  YAML::Node input(YAML::NodeType::Sequence);
  const json *modalities = entry ? base::json_member(*entry, "inputModalities") : nullptr;
  if (modalities && modalities->is_array()) {
    for (const json &modality : *modalities) {
      // Other modalities are dropped: ["text", "audio", "image"] gives text and image, while
      // ["audio"] leaves nothing and falls back to text below.
      if (modality == "text" || modality == "image") input.push_back(modality.get<std::string>());
    }
  }
  if (input.size() == 0) input.push_back("text");
  node["input"] = input;
  return node;
}

// The managed block for one patch file: our two patches between the markers.
Result<std::string> managed_block(const YAML::Node &patches, const std::string &model, const std::optional<json> &entry,
                                  const std::string &api, const std::string &base) {
  YAML::Node llm;
  // Starting from the user's last patch of this kind carries its other settings into ours. The
  // user's own patch stays where it is, outside the block.
  if (auto found = last_patch(patches, "llm-pi-ai")) {
    llm = *found;
  } else {
    llm = YAML::Node(YAML::NodeType::Map);
    llm["op"] = "llm-pi-ai";
    llm["name"] = "@deepseek-ai/dsh-llm-pi-ai";
    llm["config"] = YAML::Node(YAML::NodeType::Map);
  }
  YAML::Node agent;
  if (auto found = last_patch(patches, "agent-default-model")) {
    agent = *found;
  } else {
    agent = YAML::Node(YAML::NodeType::Map);
    agent["op"] = "agent-default-model";
    agent["config"] = YAML::Node(YAML::NodeType::Map);
  }
  // These are references into `llm` and `agent`, which is how the changes made through them below
  // reach the emitted list.
  YAML::Node llm_config = llm["config"];
  YAML::Node agent_config = agent["config"];
  // A copied patch may have no config or one of another kind; it is refused, since the keys below
  // need a mapping.
  if (!llm_config.IsMap() || !agent_config.IsMap()) return fail(kHarnessPatchShape);
  if (llm_config["providers"].IsDefined() && !llm_config["providers"].IsMap()) return fail(kHarnessPatchShape);
  if (!llm_config["providers"].IsDefined()) llm_config["providers"] = YAML::Node(YAML::NodeType::Map);

  YAML::Node provider(YAML::NodeType::Map);
  provider["displayName"] = "Tessary";
  provider["apiKeyEnv"] = std::string(kGatewayKeyVariable);
  provider["api"] = api;
  provider["baseURL"] = base;
  YAML::Node models(YAML::NodeType::Sequence);
  models.push_back(harness_model(model, entry));
  provider["models"] = models;
  llm_config["providers"]["tessary"] = provider;
  agent_config["provider"] = "tessary";
  // Must match the id that harness_model gives the model, or the agent would name a model the
  // provider does not list.
  agent_config["model"] = "tessary/default";
  // A copied patch can bring this setting along; it is dropped from the copy only.
  agent_config.remove("reasoningEffort");

  YAML::Node list(YAML::NodeType::Sequence);
  list.push_back(llm);
  list.push_back(agent);
  YAML::Emitter out;
  out << list;
  if (!out.good()) return fail(kHarnessPatchShape);
  return std::string(kManagedBlockBegin) + out.c_str() + "\n" + std::string(kManagedBlockEnd);
}

Result<ClientFileWrite> patch_file_write(const fs::path &path, const std::string &model,
                                         const std::optional<json> &entry, const std::string &api,
                                         const std::string &base) {
  TSY_ASSIGN_OR_RETURN(auto read, store::read_state_file(path));
  const bool existed = read.has_value();
  const std::string before = read.value_or(std::string());
  // Empty YAML parses as null and not as a list, so a missing or blank file is read as an empty
  // list.
  TSY_ASSIGN_OR_RETURN(auto patches,
                       parse_client_yaml(base::trim_ascii(before).empty() ? std::string_view("[]") : before));
  if (!patches.IsSequence()) return fail(kHarnessNotPatchList);
  TSY_ASSIGN_OR_RETURN(auto block, managed_block(patches, model, entry, api, base));
  // A second block would leave the restore with two to tell apart, so the earlier one has to be
  // taken out first.
  if (before.find(kBeginWords) != std::string::npos) return fail(kHarnessAlreadyManaged);
  std::string text;
  for (const std::string &line : harness_lines(before)) {
    // The block adds items in block style, which cannot follow a "[]" in the same document.
    // restore_harness_block puts the "[]" back when nothing else is left.
    if (base::trim_ascii(line) != "[]") text += line + "\n";
  }
  text += block;
  json record = {{"file", path.string()}, {"before", before},  {"beforeExisted", existed},
                 {"content", text},       {"yamlBlock", true}, {"block", block}};
  return ClientFileWrite{path, std::move(text), std::move(record)};
}

// `text` with the gateway key under `refs`, by the first rule that applies.
Result<std::string> credentials_with_key(const std::string &text, bool has_refs) {
  static const RE2 key_line("(?m)^([ \t]+)TESSARY_GATEWAY_KEY:[^\r\n]*");
  static const RE2 refs_line("(?m)^refs:[ \t]*(?:#[^\r\n]*)?\r?$");
  static const RE2 empty_refs("(?m)^(refs:[ \t]*)\\{\\}([ \t]*(?:#[^\r\n]*)?)(\r?)$");
  std::string edited = text;
  // First rule: the key has a line already, so only its value changes and its indentation stays.
  if (RE2::Replace(&edited, key_line, "\\1TESSARY_GATEWAY_KEY: " + std::string(kGatewayKey))) return edited;
  re2::StringPiece input(text);
  re2::StringPiece match;
  // Second rule: a bare "refs:" line, with or without a comment, gets the key directly below it.
  // When the text ends right there without a line feed, the insert starts with one instead of
  // ending with one.
  if (refs_line.Match(input, 0, text.size(), RE2::UNANCHORED, &match, 1)) {
    std::size_t end = static_cast<std::size_t>(match.data() - text.data()) + match.size();
    std::string insert = kKeyLine + "\n";
    if (end < text.size() && text[end] == '\n') {
      ++end;
    } else {
      insert = "\n" + kKeyLine;
    }
    return text.substr(0, end) + insert + text.substr(end);
  }
  // Third rule: "refs: {}" loses its braces and becomes a block mapping. The third group is the
  // carriage return, repeated after the new line so that CRLF endings stay whole.
  if (RE2::Replace(&edited, empty_refs, "\\1\\2\\3\n" + kKeyLine + "\\3")) return edited;
  if (!has_refs) return text + (text.empty() || text.back() == '\n' ? "" : "\n") + "refs:\n" + kKeyLine + "\n";
  // What remains is a refs written in another form, such as a filled {a: b} on one line, which is
  // refused rather than rewritten.
  return fail(kHarnessCredentialsUneditable);
}

Result<ClientFileWrite> credentials_file_write(const fs::path &path) {
  TSY_ASSIGN_OR_RETURN(auto read, store::read_state_file(path));
  const bool existed = read.has_value();
  const std::string before = read.value_or(std::string());
  // Stays null when the key was not there before, which tells the restore to delete the line
  // instead of putting back a value.
  json before_key = nullptr;
  std::string text;
  if (base::trim_ascii(before).empty()) {
    text = kFreshCredentials;
  } else {
    auto value = parse_client_yaml(before);
    if (!value.ok() || !value->IsMap()) return fail(kHarnessCredentialsShape);
    const YAML::Node &document = *value;
    if (scalar_text(document["version"]) != "1") return fail(kHarnessCredentialsVersion);
    const YAML::Node refs = document["refs"];
    // A "refs:" with nothing under it parses as null and is accepted; the second rule above fills
    // it.
    if (refs.IsDefined() && !refs.IsNull() && !refs.IsMap()) return fail(kHarnessRefsShape);
    if (refs.IsMap()) {
      // A missing key of a const mapping is an invalid node: only its truth may be asked.
      const YAML::Node key = refs["TESSARY_GATEWAY_KEY"];
      if (key && key.IsScalar()) before_key = key.Scalar();
    }
    TSY_ASSIGN_OR_RETURN(auto edited, credentials_with_key(before, refs.IsDefined()));
    text = std::move(edited);
  }
  // The patterns know nothing of YAML nesting and could match a line under another mapping, so the
  // key is read back from the result before it is accepted.
  auto check = parse_client_yaml(text);
  if (!check.ok() || !check->IsMap() || scalar_text((*check)["refs"]["TESSARY_GATEWAY_KEY"]) != kGatewayKey) {
    return fail(kHarnessCredentialsNotWritten);
  }
  json record = {{"file", path.string()}, {"before", before},    {"beforeExisted", existed},
                 {"content", text},       {"yamlMapping", true}, {"beforeKey", before_key}};
  return ClientFileWrite{path, std::move(text), std::move(record)};
}

}  // namespace

Result<YAML::Node> parse_client_yaml(std::string_view text) {
  // yaml-cpp throws on text it cannot parse, and this turns that into a failed result. Node access
  // can throw later as well, so callers keep a catch of their own.
  try {
    return YAML::Load(std::string(text));
  } catch (const std::exception &) {
    return fail(kYamlUnreadable);
  }
}

Result<std::vector<ClientFileWrite>> harness_writes(const std::vector<fs::path> &paths, const std::string &model,
                                                    const std::optional<json> &entry, const std::string &protocol,
                                                    const std::string &base_url) {
  // At least one patch file and the credentials file are needed.
  if (paths.size() < 2) return fail(kClientConfigPathIncomplete);
  const bool messages = protocol == "anthropic-messages";
  std::string base = base_url;
  if (messages && base.ends_with("/v1")) base.resize(base.size() - 3);
  const std::string api = messages ? "anthropic-messages" : "openai-completions";
  std::vector<ClientFileWrite> writes;
  try {
    // Stops before the last path, the credentials file. A failure on any path drops the writes
    // gathered so far, so the caller gets the full set or none.
    for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
      TSY_ASSIGN_OR_RETURN(auto write, patch_file_write(paths[i], model, entry, api, base));
      writes.push_back(std::move(write));
    }
    TSY_ASSIGN_OR_RETURN(auto credentials, credentials_file_write(paths.back()));
    writes.push_back(std::move(credentials));
  } catch (const std::exception &) {
    // A node of an unexpected kind met on the way.
    return fail(kHarnessPatchShape);
  }
  return writes;
}

Result<std::string> restore_harness_block(std::string_view current, const json &record) {
  const json *before = base::json_member(record, "before");
  const json *block = base::json_member(record, "block");
  if (!before || !before->is_string() || !block || !block->is_string() || block->get<std::string>().empty()) {
    return fail(kHarnessEvidenceDamaged);
  }
  // The file already holds its earlier text, so there is nothing to take out.
  if (current == before->get<std::string>()) return std::string(current);
  auto list = parse_client_yaml(current);
  if (!list.ok() || !list->IsSequence()) return fail(kHarnessRestoreNotList);
  const std::string &managed = block->get_ref<const std::string &>();
  // The block has to be found exactly as it was written. If it is not, the begin marker decides
  // the message: still there means the block was changed, gone means it was removed.
  const std::size_t at = current.find(managed);
  if (at == std::string_view::npos) {
    return fail(current.find(kBeginWords) == std::string_view::npos ? kHarnessBlockRemoved : kHarnessBlockChanged);
  }
  const std::string rest = std::string(current.substr(0, at)) + std::string(current.substr(at + managed.size()));
  std::string text;
  bool has_content = false;
  for (const std::string &line : harness_lines(rest)) {
    // Drops marker lines that are still left once the block is cut out.
    if (line.find(kMarkerWords) != std::string::npos) continue;
    has_content = has_content || !is_blank_or_comment(line);
    text += line + "\n";
  }
  // With only comments or blank lines left the text would parse as null, so "[]" keeps it a list.
  if (!has_content) text += "[]\n";
  return text;
}

Result<std::string> restore_harness_credentials(std::string_view current, const json &record) {
  static const RE2 key_line("(?m)^([ \t]+)TESSARY_GATEWAY_KEY:[^\r\n]*(?:\r?\n|$)");
  static const RE2 refs_line("(?m)^refs:[ \t]*(#[^\r\n]*)?\r?$");
  const json *before_key = base::json_member(record, "beforeKey");
  // A missing member differs from null: null says that there was no key before, while a missing
  // one leaves that unknown and is refused.
  if (!before_key || !(before_key->is_null() || before_key->is_string())) return fail(kHarnessBeforeKeyUnknown);
  try {
    auto value = parse_client_yaml(current);
    // Only a key that still has the gateway's value is taken out; one the user has changed since
    // is left alone.
    if (!value.ok() || !value->IsMap() || scalar_text((*value)["refs"]["TESSARY_GATEWAY_KEY"]) != kGatewayKey) {
      return fail(kHarnessKeyChanged);
    }
    std::string text(current);
    std::string indent;
    if (!RE2::PartialMatch(text, key_line, &indent)) return fail(kHarnessKeyChanged);
    // The old value returns as a quoted JSON string, which YAML reads as well: abc gives
    // TESSARY_GATEWAY_KEY: "abc" at the line's own indentation. Without an old value the
    // replacement is empty and the whole line goes, its line end included.
    const std::string replacement =
        before_key->is_string() ? indent + "TESSARY_GATEWAY_KEY: " + before_key->dump() + "\n" : std::string();
    RE2::Replace(&text, key_line, literal_rewrite(replacement));
    auto restored = parse_client_yaml(text);
    if (!restored.ok()) return fail(kHarnessCredentialsNotWritten);
    const YAML::Node refs = (*restored)["refs"];
    // Removing the last key leaves "refs:" without a value; it is written as an empty mapping, and
    // a comment on that line is kept after the braces.
    if (refs.IsDefined() && (refs.IsNull() || (refs.IsMap() && refs.size() == 0))) {
      std::string comment;
      RE2::PartialMatch(text, refs_line, &comment);
      RE2::Replace(&text, refs_line, literal_rewrite(comment.empty() ? "refs: {}" : "refs: {} " + comment));
      if (auto again = parse_client_yaml(text); !again.ok()) return fail(kHarnessCredentialsNotWritten);
    }
    return text;
  } catch (const std::exception &) {
    return fail(kHarnessKeyChanged);
  }
}

}  // namespace tessary::clients
