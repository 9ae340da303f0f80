/*
 * Pins how a client's effort word becomes the fields that a given model and service accept. The
 * early tests cover the single steps: ranking the word, normalising the model name, matching it to
 * a group, choosing a profile by base URL and model, and mapping the word to the profile's style.
 * The later ones run the whole path on request bodies. Chat bodies depend on both URL and model,
 * while messages bodies are handled without a URL. Two helpers build a body, apply the change and
 * strip the model, so a comparison shows just what is left.
 */
#include "dialects/reasoning.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessary::dialects {
namespace {

using nlohmann::json;
using ES = EffortStyle;
using EM = EffortMember;
using TS = ThinkingSwitch;

// The index is a rank from 0 for "none" to 6 for "max", and -1 means the word is not on the
// ladder. Matching is case-sensitive. "ultra" has no rank here, although some styles of
// map_effort_word still accept it and turn it into "max".
TEST(ReasoningEffortIndex, ExactWordsOnTheLadder) {
  EXPECT_EQ(reasoning_effort_index("none"), 0);
  EXPECT_EQ(reasoning_effort_index("medium"), 3);
  EXPECT_EQ(reasoning_effort_index("xhigh"), 5);
  EXPECT_EQ(reasoning_effort_index("max"), 6);
  EXPECT_EQ(reasoning_effort_index("High"), -1);
  EXPECT_EQ(reasoning_effort_index("ultra"), -1);
}

// Everything up to the last slash is dropped, then dots, underscores and spaces become dashes.
// That is why the group checks below are written against names such as "kimi-k2-5" rather than
// "kimi-k2.5". A name ending in a slash leaves an empty identifier.
TEST(SanitizeIdentifier, KeepsLastSegmentLowerCasedWithDashes) {
  EXPECT_EQ(sanitize_identifier("zai-org/GLM-5.3"), "glm-5-3");
  EXPECT_EQ(sanitize_identifier("a/b/Kimi_K2.6"), "kimi-k2-6");
  EXPECT_EQ(sanitize_identifier("model"), "model");
  EXPECT_EQ(sanitize_identifier("x/"), "");
  EXPECT_EQ(sanitize_identifier("qwen3 max"), "qwen3-max");
  EXPECT_EQ(sanitize_identifier("ä"), "--");  // one dash per byte of a non-ASCII character
}

// A family matches the exact name or the name followed by a dash, so "glm-5-air" belongs to
// "glm-5" but "glm-5v" does not. A plain prefix test would also take "kimi-k2-50" for "kimi-k2-5".
TEST(ModelGroups, FamiliesAndKimiGroups) {
  EXPECT_TRUE(is_model_family("glm-5", "glm-5"));
  EXPECT_TRUE(is_model_family("glm-5-air", "glm-5"));
  EXPECT_FALSE(is_model_family("glm-5v", "glm-5"));
  EXPECT_TRUE(is_kimi_k3_model("k3-256k"));
  EXPECT_TRUE(is_kimi_k3_model("kimi-k3-preview"));
  EXPECT_FALSE(is_kimi_k3_model("k3-128k"));
  EXPECT_TRUE(is_kimi_k2_5_or_6_model("kimi-k2-5"));
  EXPECT_FALSE(is_kimi_k2_5_or_6_model("kimi-k2-50"));
  EXPECT_TRUE(is_kimi_coding_fast_model("kimi-for-coding-highspeed-x"));
  EXPECT_TRUE(is_kimi_k2_8_model("kimi-for-coding"));
  EXPECT_TRUE(is_kimi_k2_8_model("kimi-for-coding-pro"));
  // The highspeed name also starts with "kimi-for-coding-", so it has to be excluded here;
  // otherwise it would be in this group as well as the fast one.
  EXPECT_FALSE(is_kimi_k2_8_model("kimi-for-coding-highspeed"));
  EXPECT_TRUE(is_kimi_k2_8_model("kimi-k2-8-turbo"));
}

// The two defaults suit most rows of the table below. Passing low as true marks models that are
// switched off by sending the effort "low", and on is the word written to the thinking switch when
// it is enabled.
ReasoningProfile make(TS s, EM m, ES style, bool low = false, std::string_view on = "enabled") {
  ReasoningProfile p;
  p.switch_member = s;
  p.effort_member = m;
  p.style = style;
  p.disable_to_low = low;
  p.on_value = on;
  return p;
}

// One case per row of the profile table, in row order, each chosen so that it would
// fall to a later row if its own row were missing.
TEST(ChooseReasoningProfile, EveryRowOfTheTable) {
  struct Case {
    // Used only in failure messages, to tell which row of the table went wrong.
    int row;
    const char *base_url;
    const char *model;
    ReasoningProfile expected;
  };
  // The host matters as much as the model: glm-5.2 gets an enable_thinking switch on dashscope
  // (row 11) but only reasoning_effort on api.openai.com (row 19).
  const char *dashscope = "https://dashscope.aliyuncs.com/compatible-mode/v1";
  const char *aliyun = "https://coding.example.aliyuncs.com/v1";
  const char *plain = "https://llm.example.net/v1";
  // The order of rows decides when several could match. For example, glm-5.3 is taken by row 2 on
  // siliconflow, by row 10 on the aliyuncs host and by row 20 only on a host with no row of its
  // own. Rows 8 and 24 give a profile that has neither a switch nor an effort member, which is
  // still a match and not an empty result.
  const Case cases[] = {
      {1, "https://openrouter.ai/api/v1", "z-ai/glm-5.3", make(TS::kNone, EM::kReasoningDotEffort, ES::kOpenrouter)},
      {2, "https://api.siliconflow.cn/v1", "zai-org/GLM-5.3", make(TS::kNone, EM::kReasoningEffort, ES::kThreeTier)},
      {3, "https://api.siliconflow.cn/v1", "zai-org/GLM-5.2", make(TS::kNone, EM::kReasoningEffort, ES::kHighMax)},
      {4, "https://api.siliconflow.cn/v1", "Qwen/Qwen3-8B", make(TS::kEnableThinking, EM::kNone, ES::kPassthrough)},
      {5, dashscope, "qwen3-max", make(TS::kEnableThinking, EM::kNone, ES::kPassthrough)},
      {5, aliyun, "Qwen3-8", make(TS::kEnableThinking, EM::kReasoningEffort, ES::kPassthrough)},
      {6, dashscope, "deepseek-v4", make(TS::kEnableThinking, EM::kReasoningEffort, ES::kDeepseek)},
      {7, "https://bailian.example/v1", "kimi-k3", make(TS::kEnableThinking, EM::kReasoningEffort, ES::kKimi)},
      {8, dashscope, "kimi-k2.7-code", make(TS::kNone, EM::kNone, ES::kPassthrough)},
      {9, dashscope, "moonshot-v1-8k", make(TS::kEnableThinking, EM::kNone, ES::kPassthrough)},
      {10, aliyun, "glm-5.3", make(TS::kNone, EM::kReasoningEffort, ES::kThreeTier, true)},
      {11, dashscope, "glm-5.2", make(TS::kEnableThinking, EM::kReasoningEffort, ES::kHighMax)},
      {12, dashscope, "chatglm-4", make(TS::kEnableThinking, EM::kNone, ES::kPassthrough)},
      {13, dashscope, "doubao-seed-1", make(TS::kNone, EM::kReasoningEffort, ES::kPassthrough)},
      {14, "https://api.deepseek.com/v1", "deepseek-chat", make(TS::kThinking, EM::kReasoningEffort, ES::kDeepseek)},
      {14, plain, "deepseek-r2", make(TS::kThinking, EM::kReasoningEffort, ES::kPassthrough)},
      {15, plain, "MiniMax-M3", make(TS::kThinking, EM::kNone, ES::kPassthrough, false, "adaptive")},
      {16, "https://api.minimax.io/v1", "MiniMax-M2.5", make(TS::kNone, EM::kReasoningEffort, ES::kPassthrough)},
      {17, "https://api.minimax.io/v1", "MiniMax-M2", make(TS::kReasoningSplit, EM::kNone, ES::kPassthrough)},
      {18, "https://api.stepfun.com/v1", "step-3.5-flash-2603", make(TS::kNone, EM::kReasoningEffort, ES::kLowHigh)},
      {18, plain, "step-3.5-flash", make(TS::kNone, EM::kReasoningEffort, ES::kPassthrough)},
      {19, "https://api.groq.com/openai/v1", "glm-5.3", make(TS::kNone, EM::kReasoningEffort, ES::kThreeTier)},
      {19, "https://api.openai.com/v1", "glm-5.2", make(TS::kNone, EM::kReasoningEffort, ES::kHighMax)},
      {19, "https://api.x.ai/v1", "kimi-k3", make(TS::kNone, EM::kReasoningEffort, ES::kPassthrough)},
      {20, plain, "GLM-5.3", make(TS::kNone, EM::kReasoningEffort, ES::kThreeTier, true)},
      {21, plain, "glm-5.2-air", make(TS::kNone, EM::kReasoningEffort, ES::kHighMax)},
      {22, plain, "glm-5v", make(TS::kThinking, EM::kNone, ES::kPassthrough)},
      {23, plain, "k3", make(TS::kNone, EM::kReasoningEffort, ES::kKimi, true)},
      {24, plain, "kimi-for-coding-highspeed", make(TS::kNone, EM::kNone, ES::kPassthrough)},
      {25, plain, "kimi-for-coding", make(TS::kThinking, EM::kReasoningEffort, ES::kKimi)},
      {26, "https://api.moonshot.ai/v1", "kimi-k2.6", make(TS::kThinking, EM::kNone, ES::kPassthrough)},
      {27, plain, "qwen3-8-instruct", make(TS::kEnableThinking, EM::kReasoningEffort, ES::kPassthrough)},
      {28, plain, "qwen3-max", make(TS::kEnableThinking, EM::kNone, ES::kPassthrough)},
      {29, plain, "doubao-seed-2", make(TS::kThinking, EM::kReasoningEffort, ES::kPassthrough)},
      {29, plain, "gpt-6", make(TS::kNone, EM::kReasoningEffort, ES::kPassthrough)},
  };
  for (const Case &c : cases) {
    auto chosen = choose_reasoning_profile(c.base_url, c.model);
    // Stops the test before the dereference below, since reading an empty optional is undefined
    // behaviour.
    ASSERT_TRUE(chosen.has_value()) << "row " << c.row;
    EXPECT_TRUE(*chosen == c.expected) << "row " << c.row << " " << c.base_url << " " << c.model;
  }
  // This model gets no profile even on a host that row 1 would match, so the exclusion has to win
  // over the host rows.
  EXPECT_FALSE(choose_reasoning_profile("https://openrouter.ai/api/v1", "qwen/qwen3-coder-plus").has_value());
}

// Each style folds the ladder onto the words its service takes. The same word can end up
// differently: "xhigh" becomes "high" for kDeepseek, "max" for kKimi and stays as it is for
// kOpenrouter, where it is also the result for "max". kPassthrough returns even unknown words
// unchanged.
TEST(MapEffortWord, EveryStyle) {
  struct Case {
    ES style;
    const char *in;
    const char *out;
  };
  const Case cases[] = {
      {ES::kPassthrough, "whatever", "whatever"},
      {ES::kDeepseek, "minimal", "low"},
      {ES::kDeepseek, "ultra", "max"},
      {ES::kDeepseek, "medium", "high"},
      {ES::kDeepseek, "xhigh", "high"},
      {ES::kKimi, "low", "low"},
      {ES::kKimi, "medium", "high"},
      {ES::kKimi, "xhigh", "max"},
      {ES::kThreeTier, "ultra", "max"},
      {ES::kHighMax, "ultra", "max"},
      {ES::kHighMax, "low", "high"},
      {ES::kLowHigh, "minimal", "low"},
      {ES::kLowHigh, "max", "high"},
      {ES::kOpenrouter, "max", "xhigh"},
      {ES::kOpenrouter, "xhigh", "xhigh"},
      {ES::kOpenrouter, "medium", "medium"},
  };
  for (const Case &c : cases) EXPECT_EQ(map_effort_word(c.style, c.in), c.out) << c.in;
}

json chat_after(const char *base_url, const char *model, json effort, json extra = json::object()) {
  // The seeded effort is a marker: if "from-converter" shows up in a result, the old value was
  // neither replaced nor removed.
  json body = {{"model", model}, {"messages", json::array()}, {"reasoning_effort", "from-converter"}};
  body.update(extra);
  // The model is not passed separately and has to be read from the body, so it may be erased only
  // after this call.
  apply_chat_reasoning(body, &effort, base_url);
  body.erase("messages");
  body.erase("model");
  return body;
}

TEST(ApplyChatReasoning, CasesFromEachKindOfService) {
  // Row 1 puts the effort in a nested reasoning object, and its style lowers "max" to "xhigh". The
  // top-level reasoning_effort must be gone.
  EXPECT_EQ(chat_after("https://openrouter.ai/api/v1", "anthropic/claude-x", "max"),
            json::parse(R"({"reasoning":{"effort":"xhigh"}})"));
  EXPECT_EQ(chat_after("https://dashscope.aliyuncs.com/compatible-mode/v1", "qwen3-max", "none"),
            json::parse(R"({"enable_thinking":false})"));
  // Row 20 sets disable_to_low, so "off" is sent as "low" rather than "none".
  EXPECT_EQ(chat_after("https://llm.example.net/v1", "GLM-5.3", "off"), json::parse(R"({"reasoning_effort":"low"})"));
  // With no profile for the model, the effort is dropped and unrelated fields such as temperature
  // stay.
  EXPECT_EQ(chat_after("https://dashscope.aliyuncs.com/v1", "qwen3-coder-plus", "high", {{"temperature", 1}}),
            json::parse(R"({"temperature":1})"));
  EXPECT_EQ(chat_after("https://api.deepseek.com", "deepseek-chat", "medium"),
            json::parse(R"({"reasoning_effort":"high","thinking":{"type":"enabled"}})"));
  EXPECT_EQ(chat_after("https://llm.example.net/v1", "gpt-6", "medium"),
            json::parse(R"({"reasoning_effort":"medium"})"));
  // Without a switch, "disabled" is sent as the effort "none".
  EXPECT_EQ(chat_after("https://llm.example.net/v1", "gpt-6", "disabled"),
            json::parse(R"({"reasoning_effort":"none"})"));
  EXPECT_EQ(chat_after("https://openrouter.ai/api/v1", "m", "none"), json::parse(R"({"reasoning":{"effort":"none"}})"));
  // With a switch, turning off is expressed by the switch alone, and reasoning_effort is removed.
  EXPECT_EQ(chat_after("https://llm.example.net/v1", "doubao-seed-2", "none"),
            json::parse(R"({"thinking":{"type":"disabled"}})"));
  // These two profiles have no effort member, so "high" and "low" only turn reasoning on; the
  // level itself is lost.
  EXPECT_EQ(chat_after("https://api.minimax.io/v1", "MiniMax-M2", "high"), json::parse(R"({"reasoning_split":true})"));
  EXPECT_EQ(chat_after("https://llm.example.net/v1", "MiniMax-M3", "low"),
            json::parse(R"({"thinking":{"type":"adaptive"}})"));
  // The one model that keeps the client's word when switched off beside a switch.
  EXPECT_EQ(chat_after("https://api.deepseek.com", "minimax-m2.5", "off"),
            json::parse(R"({"reasoning_effort":"off","thinking":{"type":"disabled"}})"));
}

// Both temperature and top_p are removed for the Kimi models, while gpt-6 serves as the control
// that keeps them.
TEST(ApplyChatReasoning, SamplingFixedKimiModelsLoseTemperature) {
  json extra = {{"temperature", 0.3}, {"top_p", 0.9}};
  EXPECT_EQ(chat_after("https://llm.example.net/v1", "kimi-for-coding", "low", extra),
            json::parse(R"({"reasoning_effort":"low","thinking":{"type":"enabled"}})"));
  EXPECT_EQ(chat_after("https://llm.example.net/v1", "kimi-k2.6", "high", extra),
            json::parse(R"({"thinking":{"type":"enabled"}})"));
  EXPECT_EQ(chat_after("https://llm.example.net/v1", "gpt-6", "high", extra),
            json::parse(R"({"reasoning_effort":"high","temperature":0.3,"top_p":0.9})"));
}

// A number or a null pointer in place of an effort word must leave the body alone, including the
// reasoning_effort already in it.
TEST(ApplyChatReasoning, NonStringEffortLeavesTheConvertedBody) {
  json body = {{"model", "gpt-6"}, {"reasoning_effort", 3}};
  json effort = 3;
  apply_chat_reasoning(body, &effort, "https://x");
  EXPECT_EQ(body["reasoning_effort"], 3);
  apply_chat_reasoning(body, nullptr, "https://x");
  EXPECT_EQ(body["reasoning_effort"], 3);
}

// Starts with a temperature, so a result also shows whether sampling fields survived. Values in
// extra overwrite the defaults, which is how the budget test below sets its own max_tokens.
json messages_after(const char *model, const char *effort, json extra = json::object()) {
  json body = {{"model", model}, {"max_tokens", 8192}, {"temperature", 0.5}};
  body.update(extra);
  apply_messages_reasoning(body, effort);
  body.erase("model");
  return body;
}

// The model name decides the shape. The opus name matches despite its date suffix and gets
// adaptive thinking beside the effort, whereas the sonnet one gets the effort alone. The Kimi
// cases lose temperature and the deepseek one keeps it while thinking is on. An empty model with
// an empty effort changes nothing.
TEST(ApplyMessagesReasoning, ClaudeEffortKimiDeepseekAndBudgets) {
  EXPECT_EQ(
      messages_after("claude-opus-4-7-20260101", "minimal"),
      json::parse(
          R"({"max_tokens":8192,"temperature":0.5,"output_config":{"effort":"low"},"thinking":{"type":"adaptive"}})"));
  EXPECT_EQ(messages_after("claude-sonnet-4-6", "xhigh"),
            json::parse(R"({"max_tokens":8192,"temperature":0.5,"output_config":{"effort":"xhigh"}})"));
  EXPECT_EQ(
      messages_after("deepseek-v4", "minimal"),
      json::parse(
          R"({"max_tokens":8192,"temperature":0.5,"output_config":{"effort":"low"},"thinking":{"type":"enabled"}})"));
  EXPECT_EQ(messages_after("kimi-k3", "medium"),
            json::parse(R"({"max_tokens":8192,"output_config":{"effort":"high"}})"));
  EXPECT_EQ(messages_after("kimi-k2.7-code", "high"),
            json::parse(R"({"max_tokens":8192,"thinking":{"keep":"all","type":"enabled"}})"));
  EXPECT_EQ(messages_after("kimi-k2.5", "high"), json::parse(R"({"max_tokens":8192,"thinking":{"type":"enabled"}})"));
  EXPECT_EQ(messages_after("kimi-for-coding", "ultra"),
            json::parse(R"({"max_tokens":8192,"output_config":{"effort":"max"},"thinking":{"type":"enabled"}})"));
  EXPECT_EQ(messages_after("", ""), json::parse(R"({"max_tokens":8192,"temperature":0.5})"));
}

TEST(ApplyMessagesReasoning, ThinkingBudgetIsCappedAtHalfTheOutput) {
  struct Case {
    // Held as json so that a case can also give a value that is not a number.
    json max_tokens;
    const char *effort;
    json thinking;  // null: no thinking requested
  };
  // The budget is the smaller of the effort's own figure and half of max_tokens, and below 1024 no
  // thinking is requested. So 4096 with "high" gives 2048, 2048 with "low" gives exactly 1024, and
  // 2047 halves to 1023 and gives none. A max_tokens that is not a number yields 4096 even for
  // "max", whose own figure is 32000.
  const Case cases[] = {
      {1500, "high", nullptr},
      {4096, "high", json::parse(R"({"budget_tokens":2048,"type":"enabled"})")},
      {2048, "low", json::parse(R"({"budget_tokens":1024,"type":"enabled"})")},
      {2047, "low", nullptr},
      {100000, "minimal", json::parse(R"({"budget_tokens":1024,"type":"enabled"})")},
      {100000, "xhigh", json::parse(R"({"budget_tokens":24576,"type":"enabled"})")},
      {100000, "max", json::parse(R"({"budget_tokens":32000,"type":"enabled"})")},
      {100000, "medium", json::parse(R"({"budget_tokens":8192,"type":"enabled"})")},
      {"many", "max", json::parse(R"({"budget_tokens":4096,"type":"enabled"})")},
  };
  for (const Case &c : cases) {
    json body = messages_after("some-model", c.effort, {{"max_tokens", c.max_tokens}});
    if (c.thinking.is_null()) {
      EXPECT_FALSE(body.contains("thinking")) << c.max_tokens << " " << c.effort;
      // Temperature is dropped only together with an actual budget, so a request too small for
      // thinking keeps its sampling.
      EXPECT_TRUE(body.contains("temperature"));
    } else {
      EXPECT_EQ(body["thinking"], c.thinking) << c.max_tokens << " " << c.effort;
      EXPECT_FALSE(body.contains("temperature"));
    }
  }
}

TEST(ApplyMessagesReasoning, SwitchingOffOnlyForModelsThatCanBeTold) {
  // Switching deepseek off removes temperature and top_p too, although the same model keeps its
  // temperature when thinking is on.
  EXPECT_EQ(messages_after("deepseek-v4", "none", {{"top_p", 1}}),
            json::parse(R"({"max_tokens":8192,"thinking":{"type":"disabled"}})"));
  EXPECT_EQ(messages_after("k3", "off"), json::parse(R"({"max_tokens":8192,"thinking":{"type":"disabled"}})"));
  // For this model nothing is written and the temperature stays, so the request goes on as if no
  // effort had been given.
  EXPECT_EQ(messages_after("claude-opus-4-7", "disabled"), json::parse(R"({"max_tokens":8192,"temperature":0.5})"));
}

}  // namespace
}  // namespace tessary::dialects
