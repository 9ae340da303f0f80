/*
 * Turns a connection's models into the entries and the alias map of a Claude Desktop profile.
 * Stored entries and the models named per family are merged into one list, the Claude ids in it
 * are reserved as names, and then each candidate is filtered, named and given a tier. An id that
 * does not count as a Claude id goes out under an alias built from its hash, and the alias map
 * leads back to the id. Ids are lowered before they meet the patterns, while aliases and family
 * comparisons use the id as spelled.
 */
#include "clients/claude_desktop/claude_desktop_models.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <re2/re2.h>

#include "base/ascii_text.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "catalog/compatibility_limits.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 4> kFamilies{"fable", "opus", "sonnet", "haiku"};
constexpr std::array<std::string_view, 4> kUsableProtocols{"anthropic-messages", "openai-responses", "responses",
                                                           "chat-completions"};

const re2::RE2 &not_chat_pattern() {
  static const re2::RE2 pattern(R"(^(?:text-embedding|gpt-image)(?:-|$))");
  return pattern;
}

// Searched anywhere in the lowered id except where a word boundary narrows it: "ling-1t" matches,
// "sibling" does not. A hit overrules claude_pattern, so an id that mixes both kinds of name gets
// an alias.
const re2::RE2 &other_vendor_pattern() {
  static const re2::RE2 pattern(
      R"(ark-code|astron|command-r|deepseek|doubao|gemini|gemma|glm|gpt|grok|hermes|hy3|kimi|lfm|\bling\b|llama|)"
      R"(longcat|mimo|minimax|mistral|mixtral|moonshot|nemotron|openai|phi-|qianfan|qwen|\bunic\b|yi-|stepfun|)"
      R"(step-3|seed-|bytedance|hunyuan|granite|amazon\.nova|nova-|devstral|ministral|ernie|codex|arcee|trinity|)"
      R"(abab|phi\d|\bk2\.|\bm2\.|jamba|arctic|solar|mercury|zamba|kat-coder|\bds-|dpsk)");
  return pattern;
}

// The family name has to follow "claude-" directly and end at a separator or the end of the id.
// "claude-opus-4" and "us.anthropic.claude-opus-4" match; "claude-3-opus" and "claude-opus4" do
// not.
const re2::RE2 &claude_pattern() {
  static const re2::RE2 pattern(R"(^claude-(?:haiku|sonnet|opus|fable|mythos)(?:[-.@:]|$)|)"
                                R"((?:^|[./])anthropic\.claude-(?:haiku|sonnet|opus|fable|mythos)(?:[-.@:]|$))");
  return pattern;
}

// std::to_string has no 128-bit overload. Digits come out lowest first, 305 as 5, 0, 3, hence the
// reversal; zero needs its own case because the loop would produce no digit for it.
std::string decimal(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string family_model(const store::Provider &connection, std::string_view family) {
  return std::string(base::json_text_member(connection.claude_models, family));
}

// The connection's models, stored ones first, each id once.
std::vector<json> candidates(const store::Provider &connection, const json &stored) {
  std::vector<json> out;
  std::set<std::string> seen;
  // Drops entries without a non-empty string id, which lets later code read entry["id"] unchecked.
  // A repeated id keeps its first entry, so a stored entry with its details wins over the bare one
  // made from a family setting.
  auto add = [&](const json &entry) {
    const json *id = base::json_member(entry, "id");
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string &>().empty()) return;
    if (seen.insert(id->get<std::string>()).second) out.push_back(entry);
  };
  if (stored.is_array()) {
    for (const json &entry : stored) add(entry);
  }
  for (std::string_view family : kFamilies) {
    const std::string model = family_model(connection, family);
    if (!model.empty()) add(json{{"id", model}});
  }
  return out;
}

bool offers_text(const json &entry) {
  const json *outputs = base::json_member(entry, "outputModalities");
  return outputs == nullptr || !outputs->is_array() || base::json_array_contains(*outputs, "text");
}

// A missing, malformed or empty list counts as nothing declared and passes; otherwise one usable
// protocol is enough.
bool speaks_a_usable_protocol(const json &entry) {
  const json *protocols = base::json_member(entry, "protocols");
  if (protocols == nullptr || !protocols->is_array() || protocols->empty()) return true;
  return std::any_of(kUsableProtocols.begin(), kUsableProtocols.end(),
                     [&](std::string_view p) { return base::json_array_contains(*protocols, p); });
}

bool is_chat_candidate(const json &entry, const std::string &lowered_id) {
  return !catalog::is_retired_lifecycle(entry) && !catalog::classify_model_kind(entry) &&
         !re2::RE2::PartialMatch(lowered_id, not_chat_pattern()) && lowered_id != "qwen-vl-ocr" && offers_text(entry) &&
         speaks_a_usable_protocol(entry);
}

}  // namespace

bool is_claude_model_id(std::string_view id) {
  const std::string lowered = base::lower_ascii(id);
  return re2::RE2::PartialMatch(lowered, claude_pattern()) && !re2::RE2::PartialMatch(lowered, other_vendor_pattern());
}

std::string claude_desktop_alias(std::string_view id) {
  const std::string hex = base::sha256_hex(id).substr(0, 32);
  unsigned __int128 value = 0;
  // 32 hex digits are 128 bits, so the value fits the type exactly. Digits "1f" would give 1 * 16
  // + 15 = 31; the letter branch counts on lower-case hex.
  for (char c : hex) value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
  return "claude-sonnet-4-6-v" + decimal(value);
}

std::string first_free_name(const std::string &name, const std::set<std::string> &taken) {
  if (!taken.contains(name)) return name;
  for (std::size_t n = 2;; ++n) {
    std::string candidate = name + ":" + std::to_string(n);
    if (!taken.contains(candidate)) return candidate;
  }
}

ClaudeDesktopModels claude_desktop_models(const store::Provider &connection, const json &stored, bool local,
                                          const ModelProtocolOf &protocol_of) {
  ClaudeDesktopModels result;
  const std::vector<json> models = candidates(connection, stored);
  // Claude ids keep their own names, so an alias never takes one of them.
  std::set<std::string> taken;
  // Runs over the whole list before the first alias is made. In a single pass an alias could take
  // the name of a Claude id further on, and two entries would share it.
  for (const json &entry : models) {
    const std::string &id = entry["id"].get_ref<const std::string &>();
    if (is_claude_model_id(id)) taken.insert(id);
  }
  for (const json &entry : models) {
    const std::string id = entry["id"].get<std::string>();
    const std::string lowered = base::lower_ascii(id);
    if (!is_chat_candidate(entry, lowered)) continue;
    const bool claude_id = is_claude_model_id(id);
    if (!local && (!claude_id || protocol_of(id) != "anthropic-messages")) continue;

    std::string name = id;
    if (!claude_id) {
      name = first_free_name(claude_desktop_alias(id), taken);
      result.aliases[name] = id;
    }
    taken.insert(name);

    std::string tier;
    bool family_default = false;
    for (std::string_view family : kFamilies) {
      // The first match in kFamilies order wins: a model set for both opus and sonnet becomes the
      // opus default, and no entry is marked as the sonnet default.
      if (family_model(connection, family) == id) {
        tier = family;
        family_default = true;
        break;
      }
    }
    if (tier.empty())
      tier = lowered.find("opus") != std::string::npos    ? "opus"
             : lowered.find("haiku") != std::string::npos ? "haiku"
                                                          : "sonnet";
    // A window of 1000000 is the smallest that counts; without a usable value the flag is false.
    const auto window = base::json_unsigned(base::json_member(entry, "contextWindow"));
    result.entries.push_back({{"name", name},
                              {"labelOverride", id},
                              {"anthropicFamilyTier", tier},
                              {"isFamilyDefault", family_default},
                              {"supports1m", window.has_value() && *window > 999999}});
  }
  return result;
}

}  // namespace tessary::clients
