#pragma once
// What each family of model services wants to be told about reasoning: which member
// switches thinking on or off, which member carries the effort, and which effort
// words the family accepts.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::dialects {

// Position of a word on the ladder none, minimal, low, medium, high, xhigh, max (0 to
// 6; exact, case-sensitive), or -1.
int reasoning_effort_index(std::string_view word);

// "none", "off" and "disabled" ask for reasoning to be switched off.
bool is_disabling_effort(std::string_view word);

// The key every family test reads: the part after the last "/", lower-cased, every
// character that is not an ASCII letter or digit replaced by "-".
std::string sanitize_identifier(std::string_view model_id);

// The key equals the family name or begins with it followed by "-".
bool is_model_family(std::string_view key, std::string_view family);

bool is_kimi_k3_model(std::string_view key);
bool is_kimi_k2_5_or_6_model(std::string_view key);
bool is_kimi_coding_fast_model(std::string_view key);
bool is_kimi_k2_8_model(std::string_view key);

enum class ThinkingSwitch { kNone, kThinking, kEnableThinking, kReasoningSplit };
enum class EffortMember { kNone, kReasoningEffort, kReasoningDotEffort };
enum class EffortStyle { kPassthrough, kDeepseek, kKimi, kThreeTier, kHighMax, kLowHigh, kOpenrouter };

// How one Chat Completions service and model want reasoning expressed.
struct ReasoningProfile {
  ThinkingSwitch switch_member = ThinkingSwitch::kNone;
  std::string_view on_value = "enabled";  // "type" of "thinking" when reasoning is on
  EffortMember effort_member = EffortMember::kNone;
  EffortStyle style = EffortStyle::kPassthrough;
  bool disable_to_low = false;  // models that cannot switch reasoning off get "low"

  bool operator==(const ReasoningProfile &) const = default;
};

// The profile for a connection's base URL and an upstream model id; nothing for models
// that must get no reasoning members at all.
std::optional<ReasoningProfile> choose_reasoning_profile(std::string_view base_url, std::string_view model_id);

// The word an effort style sends for the client's word.
std::string map_effort_word(EffortStyle style, std::string_view word);

// Removes "temperature" and "top_p" (models whose sampling is fixed refuse them).
void strip_sampling_parameters(nlohmann::json &body);

// Applies the reasoning rules to a converted Chat Completions body for the body's
// "model". `effort` is the Responses form's "reasoning"."effort" (nullptr when absent).
void apply_chat_reasoning(nlohmann::json &chat_body, const nlohmann::json *effort, std::string_view base_url);

// Applies the reasoning rules to a converted Messages body for the body's "model";
// `effort` is "" when the client gave none. Thinking is not asked for when the last
// tool turn lacks the signed thinking that must open it, and thinking blocks stay in
// the messages only when thinking is asked for.
void apply_messages_reasoning(nlohmann::json &messages_body, std::string_view effort);

}  // namespace tessary::dialects
