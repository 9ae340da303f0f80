/*
 * Builds a classification object from one recorded exchange, and separately marks compaction
 * requests in the record itself. `classify_trace_request` leaves the record unchanged: it reads
 * the turn metadata and the first prompt, derives the kind of request from both, and lets that
 * kind decide which members the result gets. `classify_compaction` writes into the record it is
 * given, judging by the request path, the last input item or the text of the last user turn. Text
 * matching stops at a short prefix, because prompts can be large. `session_cost_usd` works apart
 * from these, on usage totals. No state is kept between calls.
 */
#include "trace/record/trace_classification.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/ascii_text.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "dialects/protocol_json.hpp"
#include "dialects/user_prompt.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

// Serves twice: as part of the evidence for a title request, and as the point after which the
// prompt to be titled begins.
constexpr std::string_view kTitleMarker = "User prompt:\n";
// Counted in Unicode scalars, not bytes. A longer title is dropped whole, not shortened.
constexpr std::size_t kTitleLimit = 240;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For "é", stored as C3 A9, C3
// counts and A9 does not, which gives 1.
std::size_t scalar_count(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

// A request header by name (given in lower case), whatever case the stored name has.
std::optional<std::string_view> header(const json &request, std::string_view name) {
  // The returned view points into `request`, so the record must outlive it.
  const json &headers = base::json_member_or_null(request, "headers");
  if (!headers.is_object()) return std::nullopt;
  for (const auto &[key, value] : headers.get_ref<const json::object_t &>()) {
    // A matching name with a value that is not a string is passed over, and the search goes on.
    if (base::equals_ignoring_ascii_case(key, name) && value.is_string()) return value.get_ref<const std::string &>();
  }
  return std::nullopt;
}

// The header wins over the copy in the body's "client_metadata". The body is consulted only when
// the header is absent: a header that does not parse gives null, without a second try.
json turn_metadata(const json &request, const json &body) {
  auto text = header(request, "x-codex-turn-metadata");
  if (!text) {
    const json &inner = base::json_member_or_null(body, "client_metadata");
    const json &value = base::json_member_or_null(inner, "x-codex-turn-metadata");
    if (value.is_string()) text = value.get_ref<const std::string &>();
  }
  if (!text) return nullptr;
  return base::try_parse_json(*text).value_or(json());
}

// A prompt of white space alone counts as missing and falls back to "clientFirstPrompt". Otherwise
// the text is returned untrimmed.
std::string first_prompt_of(const json &record, const json &body) {
  std::string prompt = dialects::extract_first_user_prompt(body);
  if (base::trim_ascii(prompt).empty()) prompt = base::json_text_member(record, "clientFirstPrompt");
  return prompt;
}

// Takes what follows the first marker, trimmed: "Task. User prompt:\n Fix login \n" gives "Fix
// login". The result can be an empty string, which the caller has to check for.
std::optional<std::string> title_prompt_of(const std::string &first_prompt) {
  auto at = first_prompt.find(kTitleMarker);
  if (at == std::string::npos) return std::nullopt;
  return std::string(base::trim_ascii(std::string_view(first_prompt).substr(at + kTitleMarker.size())));
}

// "title", "utility" or "" for a main turn.
std::string_view auxiliary_kind(const json &body, const json &metadata, const std::string &first_prompt) {
  const std::string_view thread_source = base::json_text_member(metadata, "thread_source");
  const std::string_view turn_trigger = base::json_text_member(metadata, "turn_trigger");
  if (thread_source == "thread_title" || turn_trigger == "thread_title") return "title";
  const json &schema_title = base::json_member_or_null(
      base::json_member_or_null(
          base::json_member_or_null(base::json_member_or_null(base::json_member_or_null(body, "text"), "format"),
                                    "schema"),
          "properties"),
      "title");
  // Without metadata, a title request needs all three signs: a "title" property in the output
  // schema, the marker and the phrase. A main turn may ask for structured output with a title too,
  // so the schema alone does not decide.
  if (schema_title.is_object() && first_prompt.find(kTitleMarker) != std::string::npos &&
      first_prompt.find("short title for a task") != std::string::npos) {
    return "title";
  }
  if (thread_source == "composer_predictions" || turn_trigger == "composer_predictions") return "utility";
  return {};
}

// Switches the record to the command line only when every identifier present names the same
// thread. Any disagreement leaves `out` without "source" and "clientConversationKey".
void reattribute_command_line(const json &record, const json &request, const json &metadata, json &out) {
  if (base::json_text_member(record, "source") != "codex-vscode") return;
  std::string originator = base::lower_ascii(header(request, "originator").value_or(""));
  std::string agent = base::lower_ascii(header(request, "user-agent").value_or(""));
  // The user agent counts only when the originator is missing or empty. Any other originator rules
  // the command line out, whatever the agent says.
  bool evidence = originator == "codex_exec" || originator == "codex-tui" || originator == "codex_cli_rs" ||
                  (originator.empty() && (agent.starts_with("codex_exec/") || agent.starts_with("codex-tui/") ||
                                          agent.starts_with("codex_cli_rs/")));
  if (!evidence) return;
  auto header_thread = header(request, "thread-id");
  std::string thread = std::string(base::json_text_member(metadata, "thread_id"));
  // The header stands in only when the metadata has no string "thread_id". An empty string there
  // is not replaced, and ends the attempt on the next line.
  if (!base::json_member_or_null(metadata, "thread_id").is_string()) thread = header_thread.value_or("");
  if (thread.empty()) return;
  // A session id that is missing or not a string is no objection; one that is present must equal
  // the thread id. The "session-id" header below is held to the same rule.
  const json &session = base::json_member_or_null(metadata, "session_id");
  if (session.is_string() && session.get_ref<const std::string &>() != thread) return;
  if (header_thread && *header_thread != thread) return;
  auto header_session = header(request, "session-id");
  if (header_session && *header_session != thread) return;
  // For thread "t1" the stored key must be exactly "codex-vscode:t1"; it then becomes
  // "codex-cli:t1". Source and key are set together so that the key's prefix keeps matching the
  // source.
  if (base::json_text_member(record, "clientConversationKey") != "codex-vscode:" + thread) return;
  out["source"] = "codex-cli";
  out["clientConversationKey"] = "codex-cli:" + thread;
}

// Tries three answer shapes in turn: assistant items in "output", the first of "choices", then the
// parts of "content". Parts are joined without a separator, so JSON split over several parts still
// parses in `add_title`.
std::string answer_text(const json &body) {
  std::string text;
  for (const auto &part : assistant_text_parts(base::json_member_or_null(body, "output"))) text += part;
  if (!text.empty()) return text;
  const json &choices = base::json_member_or_null(body, "choices");
  if (choices.is_array() && !choices.empty()) {
    const json &content = base::json_member_or_null(base::json_member_or_null(choices[0], "message"), "content");
    if (content.is_string()) return content.get<std::string>();
  }
  const json &parts = base::json_member_or_null(body, "content");
  if (parts.is_array()) {
    for (const auto &part : parts) {
      const json &piece = base::json_member_or_null(part, "text");
      if (piece.is_string()) text += piece.get<std::string>();
    }
  }
  return text;
}

// Any non-null "error" outweighs a finished status. A chat answer cut off with "finish_reason"
// "length" does not count as finished.
bool answer_finished(const json &record, const json &body) {
  const json &error = base::json_member_or_null(record, "error");
  if (!error.is_null()) return false;
  const json &choices = base::json_member_or_null(body, "choices");
  // The emptiness test has to come before `choices[0]`, since indexing a const empty array is
  // undefined.
  bool chat_stop =
      choices.is_array() && !choices.empty() && base::json_member_or_null(choices[0], "finish_reason") == "stop";
  return base::json_member_or_null(body, "status") == "completed" ||
         base::json_member_or_null(body, "stop_reason") == "end_turn" || chat_stop;
}

// The hash depends only on the request, so it is set before the answer is checked and is kept even
// when the answer is unfinished or is not JSON. The title needs a finished answer that parses to
// an object with a string "title".
void add_title(const json &record, const std::string &first_prompt, json &out) {
  if (auto prompt = title_prompt_of(first_prompt); prompt && !prompt->empty()) {
    out["titlePromptHash"] = base::sha256_hex(*prompt);
  }
  const json &body = base::json_member_or_null(base::json_member_or_null(record, "response"), "body");
  if (!answer_finished(record, body)) return;
  auto parsed = base::try_parse_json(answer_text(body));
  if (!parsed) return;
  const json &title = base::json_member_or_null(*parsed, "title");
  if (!title.is_string()) return;
  std::string_view trimmed = base::trim_ascii(title.get_ref<const std::string &>());
  if (!trimmed.empty() && scalar_count(trimmed) <= kTitleLimit) out["title"] = std::string(trimmed);
}

constexpr std::string_view kCompactionPrompts[] = {
    "you are performing a context checkpoint compaction.",
    "your task is to create a detailed summary of the conversation so far"};
// Names both entries, so a longer prompt added to the list must be added here as well; otherwise
// `append_prompt_start` could cut the text before that prompt's end.
constexpr std::size_t kCompactionPromptLongest = std::max(kCompactionPrompts[0].size(), kCompactionPrompts[1].size());
// Shared by `append_prompt_start` and `is_compaction_prompt`, which must agree on where the text
// begins.
constexpr const char *kPromptSpaces = " \t\r\n\f\v";

// Appends `text` to `joined` as far as `is_compaction_prompt` reads: up to the longest
// prompt's length past the first byte that is not white space. A user turn is often many
// kilobytes, and only its start tells a compaction prompt.
void append_prompt_start(std::string &joined, std::string_view text) {
  const std::size_t start = joined.find_first_not_of(kPromptSpaces);
  if (start == std::string::npos) {
    const std::size_t in_text = text.find_first_not_of(kPromptSpaces);
    joined.append(in_text == std::string_view::npos ? text : text.substr(0, in_text + kCompactionPromptLongest));
    return;
  }
  // The test also keeps the unsigned subtraction from wrapping. With the longest prompt at 68
  // bytes, `start` 2 and 12 bytes joined, up to 58 more are taken.
  if (joined.size() - start < kCompactionPromptLongest)
    joined.append(text.substr(0, start + kCompactionPromptLongest - joined.size()));
}

// Whether the request's last user turn is a client-written compaction prompt: "input"
// when it is text, else the last item of "input" (or of "messages" without it) when it
// is the user's, its text or its parts' texts joined with line feeds (text parts only).
bool asks_client_summary(const json &body) {
  const json &input = base::json_member_or_null(body, "input");
  if (input.is_string()) return is_compaction_prompt(input.get_ref<const std::string &>());
  const json *last = nullptr;
  // An "input" array, even an empty one, keeps "messages" from being read.
  if (input.is_array()) {
    if (!input.empty()) last = &input.back();
  } else {
    const json &messages = base::json_member_or_null(body, "messages");
    if (messages.is_array() && !messages.empty()) last = &messages.back();
  }
  if (last == nullptr || base::json_text_member(*last, "role") != "user") return false;
  const json &content = base::json_member_or_null(*last, "content");
  if (content.is_string()) return is_compaction_prompt(content.get_ref<const std::string &>());
  if (!content.is_array()) return false;
  std::string joined;
  bool first = true;
  for (const auto &part : content) {
    const std::string_view type = base::json_text_member(part, "type");
    const json &text = base::json_member_or_null(part, "text");
    // Every part is looked at: one that is not text means no prompt, wherever it stands.
    if (!(type == "text" || type == "input_text") || !text.is_string()) return false;
    // The line feed counts as white space, so empty leading parts do not hide a prompt. A prompt
    // split across two parts has a line feed inside it and does not match.
    if (!first) append_prompt_start(joined, "\n");
    append_prompt_start(joined, text.get_ref<const std::string &>());
    first = false;
  }
  return is_compaction_prompt(joined);
}

std::optional<double> number_member(const json &value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

}  // namespace

json classify_trace_request(const json &record) {
  const json &request = base::json_member_or_null(record, "request");
  const json &body = base::json_member_or_null(request, "body");
  json metadata = turn_metadata(request, body);
  std::string first_prompt = first_prompt_of(record, body);
  // Views a string literal, so it stays valid after `first_prompt` is moved from below.
  const std::string_view kind = auxiliary_kind(body, metadata, first_prompt);
  json out = json::object();
  out["hasMainTurn"] = kind.empty();
  out["captureClassificationVersion"] = 1;
  // Applies to auxiliary requests as well as main turns.
  reattribute_command_line(record, request, metadata, out);
  if (!kind.empty()) {
    out["auxiliary"] = kind;
    out["hidden"] = true;
  }
  if (kind == "title") add_title(record, first_prompt, out);
  // A main turn's prompt is not read again: it moves into the classification.
  out["firstPrompt"] = kind.empty() ? std::move(first_prompt) : std::string();
  return out;
}

// A record already marked compact is left untouched, including any mode it carries.
void classify_compaction(json &record) {
  if (!record.is_object() || base::json_member_or_null(record, "compact") == true) return;
  const json &request = base::json_member_or_null(record, "request");
  std::string_view path = base::json_text_member(request, "path");
  // Drops the query and then trailing slashes, so "/v1/responses/compact/?a=1" still ends in
  // "/responses/compact".
  path = path.substr(0, path.find('?'));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const json &body = base::json_member_or_null(request, "body");
  const json &input = base::json_member_or_null(body, "input");
  std::string_view mode;
  if (path.ends_with("/responses/compact") ||
      (input.is_array() && !input.empty() && base::json_text_member(input.back(), "type") == "compaction_trigger")) {
    mode = "upstream";
  } else if (asks_client_summary(body)) {
    mode = "client-summary";
  }
  if (mode.empty()) return;
  // `path`, `body` and `input` refer into the record, so none of them is used once it starts to
  // change.
  record["compact"] = true;
  auto changes = record.find("contextChanges");
  if (changes == record.end() || changes->is_null()) record["contextChanges"] = json::object();
  json &context = record["contextChanges"];
  // Existing members of "contextChanges" are kept. A value that is neither null nor an object is
  // left alone, and the record then has "compact" without a mode.
  if (context.is_object()) context["compactionMode"] = mode;
}

// Matches at the start only, after white space and ignoring ASCII case; text after the prompt does
// not matter.
bool is_compaction_prompt(std::string_view text) {
  auto start = text.find_first_not_of(kPromptSpaces);
  if (start == std::string_view::npos) return false;
  // Only as much of the text as a prompt has is compared: the text is a whole user
  // turn, often many kilobytes, and this runs for every record.
  text.remove_prefix(start);
  for (std::string_view prompt : kCompactionPrompts) {
    if (text.size() >= prompt.size() && base::equals_ignoring_ascii_case(text.substr(0, prompt.size()), prompt))
      return true;
  }
  return false;
}

// Models without a cost are skipped, so the total may be partial: 0.5 captured, 0.25 known and one
// model without any give 0.75. A captured cost of 0 is still a cost and stops the fallback.
std::optional<double> session_cost_usd(const json &usage_by_model) {
  std::optional<double> total;
  if (!usage_by_model.is_object()) return total;
  for (const auto &model : usage_by_model) {
    const json &captured = base::json_member_or_null(base::json_member_or_null(model, "capturedCost"), "cost");
    std::optional<double> cost = number_member(captured);
    if (!cost) cost = number_member(base::json_member_or_null(model, "knownCostUsd"));
    if (!cost) cost = number_member(base::json_member_or_null(model, "costUsd"));
    if (cost) total = total.value_or(0) + *cost;
  }
  return total;
}

std::vector<std::string> content_text_parts(const json &items) {
  std::vector<std::string> out;
  if (!items.is_array()) return out;
  for (const auto &item : items) {
    const json &content = base::json_member_or_null(item, "content");
    if (!content.is_array()) continue;
    for (const auto &part : content) {
      const json &text = base::json_member_or_null(part, "text");
      if (text.is_string()) out.push_back(text.get<std::string>());
    }
  }
  return out;
}

std::vector<std::string> assistant_text_parts(const json &items) {
  std::vector<std::string> out;
  if (!items.is_array()) return out;
  for (const auto &item : items) {
    if (base::json_member_or_null(item, "role") != "assistant") continue;
    // Wraps the item in an array of one to reuse the part reading above; this copies the item.
    auto texts = content_text_parts(json::array({item}));
    out.insert(out.end(), texts.begin(), texts.end());
  }
  return out;
}

}  // namespace tessary::trace
