/*
 * Decides how a request's effort word is written for the model and service it goes to, then edits
 * the JSON body in place. The model id is first reduced to a key that the family tests read. For
 * Chat Completions, apply_chat_reasoning gets a ReasoningProfile from choose_reasoning_profile,
 * sets the thinking switch and writes the word that map_effort_word returns. For Messages,
 * apply_messages_reasoning uses neither profile nor base URL: apply_messages_effort branches on
 * the key, and thinking blocks are settled afterwards. In both, the first matching rule wins, so
 * the order of the tests is part of the behaviour.
 */
#include "dialects/reasoning.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "dialects/protocol_json.hpp"
#include "dialects/thinking_blocks.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// Host markers of services whose base URLs name no product word of their own.
constexpr std::string_view kAlibabaCloudDomain = "aliyuncs.com";
constexpr std::string_view kDeepSeekApiHost = "api.deepseek.com";
constexpr std::string_view kOpenAiApiHost = "api.openai.com";
constexpr std::string_view kXaiApiHost = "api.x.ai";

// The order matters: reasoning_effort_index returns a word's position in this array.
constexpr std::array<std::string_view, 7> kEffortLadder = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};

// Matches anywhere in the text and is case-sensitive, so callers pass lower-cased text and
// lower-case needles.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

bool starts_with_any(std::string_view key, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return key.starts_with(p); });
}

// Leaves on_value at its default "enabled"; a family that needs another word sets it on the
// result.
ReasoningProfile profile(ThinkingSwitch switch_member, EffortMember effort_member, EffortStyle style,
                         bool disable_to_low = false) {
  ReasoningProfile chosen;
  chosen.switch_member = switch_member;
  chosen.effort_member = effort_member;
  chosen.style = style;
  chosen.disable_to_low = disable_to_low;
  return chosen;
}

using TS = ThinkingSwitch;
using EM = EffortMember;
using ES = EffortStyle;

// Rules for services hosted by Alibaba Cloud (DashScope, Bailian), which carry models
// of several families behind one API.
ReasoningProfile alibaba_cloud_profile(std::string_view key) {
  if (starts_with_any(key, {"qwen", "qwq"})) {
    // Family names are written as sanitize_identifier leaves them, so an id "qwen3.8-max" arrives
    // as "qwen3-8-max" and matches "qwen3-8".
    return profile(TS::kEnableThinking, is_model_family(key, "qwen3-8") ? EM::kReasoningEffort : EM::kNone,
                   ES::kPassthrough);
  }
  if (key.starts_with("deepseek")) return profile(TS::kEnableThinking, EM::kReasoningEffort, ES::kDeepseek);
  if (starts_with_any(key, {"kimi", "moonshot", "mimo"})) {
    // These narrower tests come before the general Kimi result, which would drop the effort word.
    if (is_kimi_k3_model(key) || is_kimi_k2_8_model(key))
      return profile(TS::kEnableThinking, EM::kReasoningEffort, ES::kKimi);
    // With neither a switch nor an effort member, the body gets no reasoning members for this
    // model, whatever the client asked.
    if (is_kimi_coding_fast_model(key)) return profile(TS::kNone, EM::kNone, ES::kPassthrough);
    return profile(TS::kEnableThinking, EM::kNone, ES::kPassthrough);
  }
  if (starts_with_any(key, {"glm", "chatglm"})) {
    // There is no switch to turn off here, so the last argument makes a disabling word end as
    // "reasoning_effort": "low".
    if (is_model_family(key, "glm-5-3")) return profile(TS::kNone, EM::kReasoningEffort, ES::kThreeTier, true);
    if (is_model_family(key, "glm-5-2")) return profile(TS::kEnableThinking, EM::kReasoningEffort, ES::kHighMax);
    return profile(TS::kEnableThinking, EM::kNone, ES::kPassthrough);
  }
  return profile(TS::kNone, EM::kReasoningEffort, ES::kPassthrough);
}

void set_switch(json &body, const ReasoningProfile &chosen, bool off) {
  switch (chosen.switch_member) {
    case TS::kNone:
      break;
    case TS::kThinking:
      // Replaces the whole "thinking" object, so members it held before are lost. The type when on
      // comes from the profile: "enabled", or "adaptive" for minimax-m3.
      body["thinking"] = json{{"type", off ? std::string_view("disabled") : chosen.on_value}};
      break;
    case TS::kEnableThinking:
      body["enable_thinking"] = !off;
      break;
    case TS::kReasoningSplit:
      body["reasoning_split"] = !off;
      break;
  }
}

void write_effort(json &body, EffortMember member, const std::string &word) {
  if (member == EM::kReasoningEffort) body["reasoning_effort"] = word;
  // Assigns a fresh object, so "effort" becomes the sole member of "reasoning".
  if (member == EM::kReasoningDotEffort) body["reasoning"] = json{{"effort", word}};
}

std::uint64_t thinking_budget(std::string_view word) {
  if (word == "minimal") return 1024;
  if (word == "low") return 4096;
  if (word == "high") return 16384;
  if (word == "xhigh") return 24576;
  if (word == "max") return 32000;
  // "medium" lands here, as does any word the tests above do not name.
  return 8192;
}

// Claude models that take an effort word instead of a thinking budget.
enum class ClaudeEffortControl { kNone, kAdaptiveThinking, kEffortOnly };

// Searches inside the key rather than at its start, so an id with a vendor prefix still matches:
// "anthropic.claude-opus-4-7" becomes "anthropic-claude-opus-4-7" and gets adaptive thinking.
// Claude models in neither list yield kNone and fall through to the token budget.
ClaudeEffortControl claude_effort_control(std::string_view key) {
  if (contains_any(key, {"claude-fable-", "claude-opus-4-7", "claude-haiku-4-7", "claude-sonnet-5", "claude-opus-5",
                         "claude-haiku-5"})) {
    return ClaudeEffortControl::kAdaptiveThinking;
  }
  if (contains_any(key, {"claude-mythos-5", "claude-sonnet-4-6", "claude-opus-4-6", "claude-haiku-4-6",
                         "claude-opus-4-5", "claude-opus-4-8"})) {
    return ClaudeEffortControl::kEffortOnly;
  }
  return ClaudeEffortControl::kNone;
}

}  // namespace

int reasoning_effort_index(std::string_view word) {
  auto found = std::find(kEffortLadder.begin(), kEffortLadder.end(), word);
  return found == kEffortLadder.end() ? -1 : static_cast<int>(found - kEffortLadder.begin());
}

bool is_disabling_effort(std::string_view word) { return word == "none" || word == "off" || word == "disabled"; }

std::string sanitize_identifier(std::string_view model_id) {
  auto slash = model_id.rfind('/');
  // Drops any organisation prefix: "Org/GLM-5.2" becomes "glm-5-2". An id that ends in "/" leaves
  // an empty key, which belongs to no family.
  if (slash != std::string_view::npos) model_id.remove_prefix(slash + 1);
  std::string key = base::lower_ascii(model_id);
  for (char &c : key) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) c = '-';
  }
  return key;
}

bool is_model_family(std::string_view key, std::string_view family) {
  if (!key.starts_with(family)) return false;
  // The "-" keeps longer names apart: "glm-5" accepts "glm-5-air" but not "glm-50". It also
  // accepts "glm-5-2", so callers must test the narrower family first.
  return key.size() == family.size() || key[family.size()] == '-';
}

bool is_kimi_k3_model(std::string_view key) {
  // The short names must match exactly, since a bare "k3" prefix would be too loose to identify a
  // family.
  return is_model_family(key, "kimi-k3") || key == "k3" || key == "k3-256k";
}

bool is_kimi_k2_5_or_6_model(std::string_view key) {
  return is_model_family(key, "kimi-k2-6") || is_model_family(key, "kimi-k2-5");
}

bool is_kimi_coding_fast_model(std::string_view key) {
  return key.starts_with("kimi-k2-7-code") || key.starts_with("kimi-for-coding-highspeed");
}

bool is_kimi_k2_8_model(std::string_view key) {
  // The highspeed names are left out because is_kimi_coding_fast_model claims them; the two tests
  // never both hold for one key.
  return key.starts_with("kimi-k2-8") || key == "kimi-for-coding" ||
         (key.starts_with("kimi-for-coding-") && !key.starts_with("kimi-for-coding-highspeed"));
}

std::optional<ReasoningProfile> choose_reasoning_profile(std::string_view base_url, std::string_view model_id) {
  const std::string url = base::lower_ascii(base_url);
  const std::string key = sanitize_identifier(model_id);
  // Searching URL and key together lets either one select a rule. The space stops a needle from
  // matching across the join.
  const std::string text = url + " " + key;
  // Comes before the host rules so that no host can give this model a profile;
  // apply_chat_reasoning then adds nothing.
  if (is_model_family(key, "qwen3-coder-plus")) return std::nullopt;

  // Hosts that serve many families are tested before the model families, because the host's API
  // form overrides the model's own: a Kimi model behind openrouter gets "reasoning"."effort", not
  // "thinking".
  if (contains_any(text, {"openrouter"})) return profile(TS::kNone, EM::kReasoningDotEffort, ES::kOpenrouter);
  if (contains_any(text, {"siliconflow"})) {
    if (is_model_family(key, "glm-5-3")) return profile(TS::kNone, EM::kReasoningEffort, ES::kThreeTier);
    if (is_model_family(key, "glm-5-2")) return profile(TS::kNone, EM::kReasoningEffort, ES::kHighMax);
    return profile(TS::kEnableThinking, EM::kNone, ES::kPassthrough);
  }
  if (contains_any(text, {"dashscope", "bailian"}) || url.find(kAlibabaCloudDomain) != std::string::npos) {
    return alibaba_cloud_profile(key);
  }
  if (contains_any(text, {"deepseek"})) {
    // Only the service's own host gets its words mapped; a DeepSeek model served elsewhere
    // receives the client's word unchanged.
    bool own_api = url.find(kDeepSeekApiHost) != std::string::npos;
    return profile(TS::kThinking, EM::kReasoningEffort, own_api ? ES::kDeepseek : ES::kPassthrough);
  }
  // Must precede the general minimax rule below, which would choose "reasoning_split" for this
  // model too.
  if (is_model_family(key, "minimax-m3")) {
    ReasoningProfile adaptive = profile(TS::kThinking, EM::kNone, ES::kPassthrough);
    adaptive.on_value = "adaptive";
    return adaptive;
  }
  if (key == "minimax-m2-5") return profile(TS::kNone, EM::kReasoningEffort, ES::kPassthrough);
  if (contains_any(text, {"minimax"})) return profile(TS::kReasoningSplit, EM::kNone, ES::kPassthrough);
  if (contains_any(text, {"stepfun"}) || is_model_family(key, "step-3-5-flash")) {
    // With kLowHigh "medium" is sent as "high"; with kPassthrough it stays "medium".
    return profile(TS::kNone, EM::kReasoningEffort, contains_any(text, {"2603"}) ? ES::kLowHigh : ES::kPassthrough);
  }
  // These services take a plain "reasoning_effort" and no thinking switch. Returning here keeps a
  // Qwen or Kimi model on one of them from reaching the family rules below, which would add switch
  // members.
  if (contains_any(text, {"gemini", "googleapis", "mistral", "tencent", "groq", "cerebras", "nvidia", "together",
                          "fireworks", "perplexity", "huggingface"}) ||
      url.find(kOpenAiApiHost) != std::string::npos || url.find(kXaiApiHost) != std::string::npos) {
    ES style = is_model_family(key, "glm-5-3")   ? ES::kThreeTier
               : is_model_family(key, "glm-5-2") ? ES::kHighMax
                                                 : ES::kPassthrough;
    return profile(TS::kNone, EM::kReasoningEffort, style);
  }
  // The two versioned families go first because "glm-5" below matches their keys as well.
  if (is_model_family(key, "glm-5-3")) return profile(TS::kNone, EM::kReasoningEffort, ES::kThreeTier, true);
  if (is_model_family(key, "glm-5-2")) return profile(TS::kNone, EM::kReasoningEffort, ES::kHighMax);
  // "glm-5v" needs its own test: no "-" follows "glm-5" in it, so the "glm-5" family does not
  // cover it.
  if (is_model_family(key, "glm-5") || is_model_family(key, "glm-5v") || is_model_family(key, "glm-4")) {
    return profile(TS::kThinking, EM::kNone, ES::kPassthrough);
  }
  // The Kimi tests run from narrow to general. The last one looks for "kimi" anywhere, and placed
  // earlier it would take these models and lose their effort word.
  if (is_kimi_k3_model(key)) return profile(TS::kNone, EM::kReasoningEffort, ES::kKimi, true);
  if (is_kimi_coding_fast_model(key)) return profile(TS::kNone, EM::kNone, ES::kPassthrough);
  if (is_kimi_k2_8_model(key)) return profile(TS::kThinking, EM::kReasoningEffort, ES::kKimi);
  if (contains_any(text, {"kimi", "moonshot", "mimo"})) return profile(TS::kThinking, EM::kNone, ES::kPassthrough);
  if (is_model_family(key, "qwen3-8")) return profile(TS::kEnableThinking, EM::kReasoningEffort, ES::kPassthrough);
  if (contains_any(text, {"qwen", "dashscope", "bailian"}))
    return profile(TS::kEnableThinking, EM::kNone, ES::kPassthrough);
  // Unrecognised models get the client's word unchanged in "reasoning_effort"; doubao-seed models
  // get the "thinking" switch as well.
  return profile(is_model_family(key, "doubao-seed") ? TS::kThinking : TS::kNone, EM::kReasoningEffort,
                 ES::kPassthrough);
}

std::string map_effort_word(EffortStyle style, std::string_view word) {
  switch (style) {
    case ES::kPassthrough:
      return std::string(word);
    case ES::kDeepseek:
      if (word == "minimal" || word == "low") return "low";
      if (word == "max" || word == "ultra") return "max";
      // Covers "medium", "high" and "xhigh", and unknown words too.
      return "high";
    case ES::kKimi:
    case ES::kThreeTier:
      if (word == "minimal" || word == "low") return "low";
      if (word == "medium" || word == "high") return "high";
      // Whatever is above "high" goes to the top tier, so "xhigh" becomes "max"; an unknown word
      // does as well.
      return "max";
    case ES::kHighMax:
      // Only two tiers exist here, so even "low" is raised to "high".
      return word == "max" || word == "ultra" ? "max" : "high";
    case ES::kLowHigh:
      return word == "minimal" || word == "low" ? "low" : "high";
    case ES::kOpenrouter:
      // Here "xhigh" is the top word, so "max" is lowered to it and the rest pass through.
      return word == "max" || word == "xhigh" ? "xhigh" : std::string(word);
  }
  return std::string(word);
}

void strip_sampling_parameters(json &body) {
  // Erasing by key throws on a JSON value that is not an object, hence the early return.
  if (!body.is_object()) return;
  body.erase("temperature");
  body.erase("top_p");
}

void apply_chat_reasoning(json &body, const json *effort, std::string_view base_url) {
  if (!effort || !effort->is_string()) return;
  // Removed before the profile is chosen, so that a "reasoning_effort" left in the body afterwards
  // was written by the rules below. `effort` must not point at this member, because its text is
  // read after the erase.
  body.erase("reasoning_effort");
  const std::string &word = effort->get_ref<const std::string &>();
  const std::string key = sanitize_identifier(base::json_text_member(body, "model"));
  auto chosen = choose_reasoning_profile(base_url, base::json_text_member(body, "model"));
  if (!chosen) return;

  // Done before the on/off decision, so these models lose their sampling members even when
  // reasoning is switched off.
  if (is_kimi_k3_model(key) || is_kimi_coding_fast_model(key) || is_kimi_k2_5_or_6_model(key) ||
      is_kimi_k2_8_model(key)) {
    strip_sampling_parameters(body);
  }
  const bool off = is_disabling_effort(word);
  set_switch(body, *chosen, off);
  if (!off) {
    write_effort(body, chosen->effort_member, map_effort_word(chosen->style, word));
    return;
  }
  // For example, glm-5.3 under the general rule turns "none" into "low". The same model under the
  // siliconflow rule lacks the flag and gets "none" further down.
  if (chosen->disable_to_low) {
    if (chosen->effort_member == EM::kReasoningEffort) body["reasoning_effort"] = "low";
    return;
  }
  if (chosen->effort_member == EM::kReasoningDotEffort) {
    body["reasoning"] = json{{"effort", "none"}};
  } else if (chosen->effort_member == EM::kReasoningEffort) {
    // Without a switch, the effort word is the only way to say off. Where a switch exists,
    // set_switch has already said it.
    if (chosen->switch_member == TS::kNone) {
      body["reasoning_effort"] = "none";
    } else if (key == "minimax-m2-5") {
      body["reasoning_effort"] = word;
    }
  }
}

namespace {

// Reasoning rules for a Messages body. Thinking is asked for only through `think`,
// which refuses it when the last tool turn lacks the signed thinking that must open it.
void apply_messages_effort(json &body, std::string_view effort, const std::function<bool(json)> &think) {
  if (effort.empty()) return;
  const std::string key = sanitize_identifier(base::json_text_member(body, "model"));
  if (is_disabling_effort(effort)) {
    // Only these families are told explicitly that thinking is off. For the others the body is
    // left as it is, with no thinking requested.
    if (key.starts_with("deepseek") || is_kimi_k3_model(key) || is_kimi_k2_5_or_6_model(key)) {
      body["thinking"] = json{{"type", "disabled"}};
      strip_sampling_parameters(body);
    }
    return;
  }
  if (auto control = claude_effort_control(key); control != ClaudeEffortControl::kNone) {
    // "minimal" is sent as "low"; other words pass unchanged. The effort is written even when
    // `think` refuses, so a refusal costs the request its thinking but not its effort level.
    body["output_config"] = json{{"effort", effort == "minimal" ? std::string_view("low") : effort}};
    if (control == ClaudeEffortControl::kAdaptiveThinking) think(json{{"type", "adaptive"}});
    return;
  }
  if (key.starts_with("deepseek")) {
    // The result of `think` is ignored on purpose in this and the Kimi branches: the members that
    // follow are set whether or not thinking was granted.
    think(json{{"type", "enabled"}});
    body["output_config"] = json{{"effort", map_effort_word(ES::kDeepseek, effort)}};
    return;
  }
  if (is_kimi_k3_model(key)) {
    // This family is steered by effort alone, so `think` is not called.
    body["output_config"] = json{{"effort", map_effort_word(ES::kKimi, effort)}};
    strip_sampling_parameters(body);
    return;
  }
  if (is_kimi_coding_fast_model(key)) {
    think(json{{"keep", "all"}, {"type", "enabled"}});
    strip_sampling_parameters(body);
    return;
  }
  if (is_kimi_k2_5_or_6_model(key)) {
    think(json{{"type", "enabled"}});
    strip_sampling_parameters(body);
    return;
  }
  if (is_kimi_k2_8_model(key)) {
    think(json{{"type", "enabled"}});
    body["output_config"] = json{{"effort", map_effort_word(ES::kKimi, effort)}};
    strip_sampling_parameters(body);
    return;
  }
  auto max_tokens = base::json_unsigned(base::json_member_or_null(body, "max_tokens"));
  // Keeps at least half of max_tokens for the answer. With max_tokens 6000 and "high", the cap is
  // 3000 and the budget is min(16384, 3000) = 3000. When max_tokens is missing or unreadable the
  // cap is 4096.
  std::uint64_t cap = max_tokens ? *max_tokens / 2 : 4096;
  // Below 1024 the request goes without thinking instead of with a smaller budget: max_tokens 2000
  // gives a cap of 1000 and stops here.
  if (cap < 1024) return;
  // The sampling members are removed only if thinking was really granted; a refused request keeps
  // them.
  if (think(json{{"budget_tokens", std::min(thinking_budget(effort), cap)}, {"type", "enabled"}})) {
    strip_sampling_parameters(body);
  }
}

}  // namespace

void apply_messages_reasoning(json &body, std::string_view effort) {
  // The pointer stays valid while members are added to the body, because nlohmann's default object
  // is a std::map, whose insertions do not move existing elements.
  json *messages = body.is_object() && body.contains("messages") ? &body["messages"] : nullptr;
  // A tool turn without its signed thinking (the client could not send it back) would
  // make the service refuse the whole request; that one request goes without thinking.
  const bool can_think = messages == nullptr || !last_tool_turn_lacks_thinking(*messages);
  // This callback is how the effort rules set an active "thinking" type, so the check on the last
  // tool turn applies to every family. A false result tells the caller that nothing was written.
  apply_messages_effort(body, effort, [&](json thinking) {
    if (!can_think) return false;
    body["thinking"] = std::move(thinking);
    return true;
  });
  // Thinking blocks are only handed back to a request that thinks.
  std::string_view mode = base::json_text_member(base::json_member_or_null(body, "thinking"), "type");
  // Must run after the effort rules, since it reads the "thinking" member they leave behind. A
  // missing member gives an empty mode and drops the blocks, as "disabled" does.
  if (mode != "enabled" && mode != "adaptive" && messages != nullptr) drop_thinking_blocks(*messages);
}

}  // namespace tessary::dialects
