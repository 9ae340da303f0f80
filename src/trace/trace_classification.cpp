/*
 * Classifies captured trace records and builds the session summaries that are read back. On
 * capture, one function turns a record's request and response into members such as the first
 * prompt, a title or a hidden mark, and another marks compaction requests in the record itself. On
 * reading, two overlays are laid over each stored session entry, and then a title session is
 * joined to the single session it names. That join is done either over the whole list or through
 * the store's page index, and both ways apply links in the order of the title sessions. The index
 * must be updated from the store before it is asked.
 */
#include "trace/trace_classification.hpp"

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
#include "trace/session_page_index.hpp"
#include "trace/trace_index.hpp"
#include "trace/trace_store.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

constexpr std::string_view kTitleMarker = "User prompt:\n";
// Counted in code points, not bytes. A longer title is dropped, not cut.
constexpr std::size_t kTitleLimit = 240;

// Counts code points by skipping UTF-8 continuation bytes, which have the form 10xxxxxx: "é" is
// the two bytes C3 A9 and counts as one.
std::size_t scalar_count(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

// A request header by name (given in lower case), whatever case the stored name has.
std::optional<std::string_view> header(const json &request, std::string_view name) {
  const json &headers = base::json_member_or_null(request, "headers");
  // get_ref throws on a value of another type, so the check has to come first.
  if (!headers.is_object()) return std::nullopt;
  for (const auto &[key, value] : headers.get_ref<const json::object_t &>()) {
    // A matching name with a value that is not a string is passed over and the search goes on. The
    // view returned points into the request, so it holds only while the request lives unchanged.
    if (base::equals_ignoring_ascii_case(key, name) && value.is_string()) return value.get_ref<const std::string &>();
  }
  return std::nullopt;
}

// The metadata is JSON carried inside a string, so it is parsed a second time here. The header
// wins over the copy in the body, even when the header's text does not parse. The result is null
// when there is neither or when parsing fails.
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

// The body's prompt is returned untrimmed. The record's own "clientFirstPrompt" is used only when
// the body gives nothing but white space, and the result may still be empty.
std::string first_prompt_of(const json &record, const json &body) {
  std::string prompt = dialects::extract_first_user_prompt(body);
  if (base::trim_ascii(prompt).empty()) prompt = base::json_text_member(record, "clientFirstPrompt");
  return prompt;
}

// Takes all that follows the first marker, trimmed: "User prompt:\n Fix login \n" gives "Fix
// login". A marker at the very end gives an empty string rather than no value, which add_title
// tests for separately.
std::optional<std::string> title_prompt_of(const std::string &first_prompt) {
  auto at = first_prompt.find(kTitleMarker);
  if (at == std::string::npos) return std::nullopt;
  return std::string(base::trim_ascii(std::string_view(first_prompt).substr(at + kTitleMarker.size())));
}

// "title", "utility" or "" for a main turn.
std::string_view auxiliary_kind(const json &body, const json &metadata, const std::string &first_prompt) {
  const std::string_view thread_source = base::json_text_member(metadata, "thread_source");
  const std::string_view turn_trigger = base::json_text_member(metadata, "turn_trigger");
  // Either metadata member settles the matter alone. Titles are tested before utilities, so a
  // record that names both kinds is a title.
  if (thread_source == "thread_title" || turn_trigger == "thread_title") return "title";
  const json &schema_title = base::json_member_or_null(
      base::json_member_or_null(
          base::json_member_or_null(base::json_member_or_null(base::json_member_or_null(body, "text"), "format"),
                                    "schema"),
          "properties"),
      "title");
  // Without metadata, three signs are needed together: a "title" property in the requested output
  // schema, the marker, and the wording of the task. An ordinary turn that merely asks for
  // structured output with a title stays a main turn.
  if (schema_title.is_object() && first_prompt.find(kTitleMarker) != std::string::npos &&
      first_prompt.find("short title for a task") != std::string::npos) {
    return "title";
  }
  if (thread_source == "composer_predictions" || turn_trigger == "composer_predictions") return "utility";
  return {};
}

// Moves a record from the editor's source to the command line's when the headers show it and no
// identifier disagrees. For thread "t1" the key "codex-vscode:t1" becomes "codex-cli:t1". Both
// members are written at the very end, so an early return leaves neither in `out`.
void reattribute_command_line(const json &record, const json &request, const json &metadata, json &out) {
  if (base::json_text_member(record, "source") != "codex-vscode") return;
  std::string originator = base::lower_ascii(header(request, "originator").value_or(""));
  std::string agent = base::lower_ascii(header(request, "user-agent").value_or(""));
  // A non-empty originator decides alone; the user agent counts only when it is missing or empty.
  // The slash in the prefixes ends the name, so "codex-tui-helper/1" does not match.
  bool evidence = originator == "codex_exec" || originator == "codex-tui" || originator == "codex_cli_rs" ||
                  (originator.empty() && (agent.starts_with("codex_exec/") || agent.starts_with("codex-tui/") ||
                                          agent.starts_with("codex_cli_rs/")));
  if (!evidence) return;
  auto header_thread = header(request, "thread-id");
  std::string thread = std::string(base::json_text_member(metadata, "thread_id"));
  // The header stands in only when the metadata has no string "thread_id". An empty string there
  // is not replaced and ends the attempt below.
  if (!base::json_member_or_null(metadata, "thread_id").is_string()) thread = header_thread.value_or("");
  if (thread.empty()) return;
  // Session and thread identifiers that are present must all equal the chosen thread; one that is
  // absent is no objection.
  const json &session = base::json_member_or_null(metadata, "session_id");
  if (session.is_string() && session.get_ref<const std::string &>() != thread) return;
  if (header_thread && *header_thread != thread) return;
  auto header_session = header(request, "session-id");
  if (header_session && *header_session != thread) return;
  // The recorded key must be the one built from this same thread, so a key formed in another way
  // is never rewritten.
  if (base::json_text_member(record, "clientConversationKey") != "codex-vscode:" + thread) return;
  out["source"] = "codex-cli";
  out["clientConversationKey"] = "codex-cli:" + thread;
}

// Tries three response shapes in turn: "output" items, the first entry of "choices", then
// top-level "content" parts. Empty text from "output" falls through to the next shape, while a
// string in the first choice is returned even if empty.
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

// An answer counts as finished when the record has no error and one of the three shapes reports a
// normal end. A "finish_reason" of "length" is not enough, so a truncated answer is not read for a
// title.
bool answer_finished(const json &record, const json &body) {
  const json &error = base::json_member_or_null(record, "error");
  if (!error.is_null()) return false;
  const json &choices = base::json_member_or_null(body, "choices");
  bool chat_stop =
      choices.is_array() && !choices.empty() && base::json_member_or_null(choices[0], "finish_reason") == "stop";
  return base::json_member_or_null(body, "status") == "completed" ||
         base::json_member_or_null(body, "stop_reason") == "end_turn" || chat_stop;
}

// The digest is stored before the answer is examined. A title request that failed can thus still
// be linked to its host and take its conversation key, though it has no title to give.
void add_title(const json &record, const std::string &first_prompt, json &out) {
  if (auto prompt = title_prompt_of(first_prompt); prompt && !prompt->empty()) {
    out["titlePromptHash"] = base::sha256_hex(*prompt);
  }
  const json &body = base::json_member_or_null(base::json_member_or_null(record, "response"), "body");
  if (!answer_finished(record, body)) return;
  // The answer has to be JSON with a string "title"; a title given as plain text is ignored.
  auto parsed = base::try_parse_json(answer_text(body));
  if (!parsed) return;
  const json &title = base::json_member_or_null(*parsed, "title");
  if (!title.is_string()) return;
  std::string_view trimmed = base::trim_ascii(title.get_ref<const std::string &>());
  if (!trimmed.empty() && scalar_count(trimmed) <= kTitleLimit) out["title"] = std::string(trimmed);
}

// Compared without regard to ASCII case, and only with the start of a turn.
constexpr std::string_view kCompactionPrompts[] = {
    "you are performing a context checkpoint compaction.",
    "your task is to create a detailed summary of the conversation so far"};
// The two entries are named by index, so a further prompt must be added here too, or
// append_prompt_start may keep too little text to match it. At present the lengths are 51 and 68
// bytes, which gives 68.
constexpr std::size_t kCompactionPromptLongest = std::max(kCompactionPrompts[0].size(), kCompactionPrompts[1].size());
constexpr const char *kPromptSpaces = " \t\r\n\f\v";

// Appends `text` to `joined` as far as `is_compaction_prompt` reads: up to the longest
// prompt's length past the first byte that is not white space. A user turn is often many
// kilobytes, and only its start tells a compaction prompt.
void append_prompt_start(std::string &joined, std::string_view text) {
  const std::size_t start = joined.find_first_not_of(kPromptSpaces);
  if (start == std::string::npos) {
    // So far `joined` holds only white space or nothing, so the count starts at the first other
    // byte of `text`. A piece that is all white space is kept whole.
    const std::size_t in_text = text.find_first_not_of(kPromptSpaces);
    joined.append(in_text == std::string_view::npos ? text : text.substr(0, in_text + kCompactionPromptLongest));
    return;
  }
  // The test also keeps the unsigned subtraction from wrapping once enough is held. With "  You
  // are" in `joined`, `start` is 2 and the size 9, so at most 2 + 68 - 9 = 61 bytes are added.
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
  // An "input" array rules out "messages" even when it is empty.
  if (input.is_array()) {
    if (!input.empty()) last = &input.back();
  } else {
    const json &messages = base::json_member_or_null(body, "messages");
    if (messages.is_array() && !messages.empty()) last = &messages.back();
  }
  // Only the last item counts: a compaction prompt further back in the history, or one followed by
  // another role's item, does not mark the request.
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
    // The line feed takes part in the comparison, so a prompt split in the middle across two parts
    // does not match. Leading ones are skipped as white space.
    if (!first) append_prompt_start(joined, "\n");
    append_prompt_start(joined, text.get_ref<const std::string &>());
    first = false;
  }
  return is_compaction_prompt(joined);
}

// A session summary as `resolve_session_summaries` shows it, read in place: the
// classification overlay's members, else the usage-cache overlay's, else the entry's.
struct SessionView {
  // The pointers own nothing: the parsed entry and the store's overlays must outlive the view.
  const json *entry = nullptr;
  const json *usage_overlay = nullptr;
  const json *classification_overlay = nullptr;

  const json *find(const char *name) const {
    // The topmost layer comes first. A member that is present but null counts as found and hides
    // the layers below, just as with_overlays would overwrite them.
    for (const json *layer : {classification_overlay, usage_overlay, entry}) {
      if (layer == nullptr || !layer->is_object()) continue;
      if (auto it = layer->find(name); it != layer->end()) return &*it;
    }
    return nullptr;
  }
  const json &member(const char *name) const {
    // Static, so that the reference returned for a missing member stays valid after the call.
    static const json kNull;
    const json *found = find(name);
    return found ? *found : kNull;
  }
};

// Gives null for an id that is not a string, for a session without an overlay and for an overlay
// that is not an object. The pointer leads into the map, so it lasts only as long as that element.
const json *overlay_of(const SessionOverlayMap &overlay, const json &id) {
  if (!id.is_string()) return nullptr;
  auto found = overlay.find(id.get_ref<const std::string &>());
  return found == overlay.end() || !found->second.is_object() ? nullptr : &found->second;
}

SessionView view_of(const TraceStore &store, const json &entry) {
  SessionView view{&entry, nullptr, nullptr};
  if (entry.is_object()) {
    const json &id = base::json_member_or_null(entry, "id");
    view.usage_overlay = overlay_of(store.usage_cache_overlay, id);
    view.classification_overlay = overlay_of(store.classification_overlay, id);
  }
  return view;
}

// Every entry parsed, and its view.
struct SessionViews {
  // The views point into `entries`. Moving the struct keeps them valid, but a copy's views would
  // still point at the original's entries.
  std::vector<json> entries;
  std::vector<SessionView> views;
};

SessionViews session_views(const TraceStore &store) {
  SessionViews out;
  out.entries.reserve(store.sessions.size());
  for (std::size_t i = 0; i < store.sessions.size(); ++i) out.entries.push_back(store.sessions.at(i));
  // Views are built only once all entries are in place, since a vector that grows moves its
  // elements and would leave earlier views dangling.
  out.views.reserve(out.entries.size());
  for (const json &entry : out.entries) out.views.push_back(view_of(store, entry));
  return out;
}

// `entry` with the overlays of `view` applied (the view's own entry is not read).
json with_overlays(json entry, const SessionView &view) {
  if (!entry.is_object()) return entry;
  // Applied from the lowest layer up, so the classification overlay wins over the usage cache, the
  // same precedence as in SessionView::find.
  for (const json *overlay : {view.usage_overlay, view.classification_overlay}) {
    if (overlay == nullptr) continue;
    for (auto it = overlay->begin(); it != overlay->end(); ++it) entry[it.key()] = it.value();
  }
  return entry;
}

json materialise(const SessionView &view) { return with_overlays(*view.entry, view); }

std::optional<std::int64_t> started_ms(const SessionView &summary) {
  const json &text = summary.member("startedAt");
  if (!text.is_string()) return std::nullopt;
  return base::rfc3339_to_unix_ms(text.get<std::string>());
}

// Two sessions that both lack a source count as the same source; if just one lacks it, they
// differ. A source that is present but null counts as a value.
bool same_source(const SessionView &a, const SessionView &b) {
  const json *sa = a.find("source");
  const json *sb = b.find("source");
  if (sa == nullptr || sb == nullptr) return (sa == nullptr) == (sb == nullptr);
  return *sa == *sb;
}

// A hidden title session and the one session it titles.
struct TitleLink {
  // Both are positions in the list of views, which equal the positions in the store's sessions.
  std::size_t title = 0;
  std::size_t host = 0;
};

// Which title sessions name exactly one visible session of the same source, whose first
// prompt has the digest the title was asked for and which started within the window.
// Hosts are found by digest, so that the work follows the sessions, not sessions times
// titles.
std::vector<TitleLink> title_links(const std::vector<SessionView> &views) {
  std::vector<TitleLink> links;
  std::vector<std::size_t> titles;
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (views[i].member("titlePromptHash").is_string()) titles.push_back(i);
  }
  // Leaves before any prompt is hashed when there is no title session to place.
  if (titles.empty()) return links;
  std::map<std::string, std::vector<std::size_t>> hosts_by_digest;
  for (std::size_t i = 0; i < views.size(); ++i) {
    const SessionView &candidate = views[i];
    if (candidate.member("hidden") == true) continue;
    const json &prompt = candidate.member("firstPrompt");
    if (!prompt.is_string()) continue;
    // Trimmed as in title_prompt_of, because the two digests match only if both sides hash the
    // same bytes.
    std::string_view trimmed = base::trim_ascii(prompt.get_ref<const std::string &>());
    if (trimmed.empty()) continue;
    // A prompt the index keeps cut carries the digest of the whole one.
    const json &whole = candidate.member("firstPromptHash");
    hosts_by_digest[whole.is_string() ? whole.get<std::string>() : base::sha256_hex(trimmed)].push_back(i);
  }
  for (std::size_t title : titles) {
    const SessionView &title_session = views[title];
    auto found = hosts_by_digest.find(title_session.member("titlePromptHash").get<std::string>());
    if (found == hosts_by_digest.end()) continue;
    auto title_started = started_ms(title_session);
    std::optional<std::size_t> host;
    int candidates = 0;
    for (std::size_t i : found->second) {
      if (!same_source(views[i], title_session)) continue;
      auto host_started = started_ms(views[i]);
      if (!title_started || !host_started) continue;
      // The title may start before or after its host, and a gap of exactly the window still
      // counts. A session whose start time is not known was passed over above.
      std::int64_t gap = *title_started - *host_started;
      if (gap > kTitleLinkWindowMs || gap < -kTitleLinkWindowMs) continue;
      host = i;
      ++candidates;
    }
    // A title is linked only when its host is beyond doubt: two sessions in the window that open
    // with the same prompt make two candidates and so no link. Testing the count first also keeps
    // an empty `host` from being read.
    if (candidates != 1 || *host == title) continue;
    links.push_back({title, *host});
  }
  return links;
}

// Applies one link to the summaries materialised for it (null where a session is not).
void apply_link_between(const SessionView &title, const SessionView &host, json *title_session, json *host_session) {
  // Values are read from the views, never from the summaries being changed, so one link cannot
  // feed another. When several titles name one host the last one applied sets its title, which is
  // why callers go through links in ascending title position.
  if (title_session != nullptr) {
    (*title_session)["clientConversationKey"] = host.member("clientConversationKey");
    (*title_session)["titleHostSessionId"] = host.member("id");
  }
  if (host_session != nullptr && title.member("title").is_string()) (*host_session)["title"] = title.member("title");
}

void apply_title_link(const std::vector<SessionView> &views, const TitleLink &link, json *title_session,
                      json *host_session) {
  apply_link_between(views[link.title], views[link.host], title_session, host_session);
}

std::optional<double> number_member(const json &value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

}  // namespace

// The main-turn flag, the version and "firstPrompt" are written for every record; the other
// members appear only where they apply. An auxiliary request gets an empty "firstPrompt", so its
// instructions do not pass for something the user wrote.
json classify_trace_request(const json &record) {
  const json &request = base::json_member_or_null(record, "request");
  const json &body = base::json_member_or_null(request, "body");
  json metadata = turn_metadata(request, body);
  std::string first_prompt = first_prompt_of(record, body);
  // `kind` refers to string literals, not to the prompt, so it stays valid when the prompt is
  // moved below.
  const std::string_view kind = auxiliary_kind(body, metadata, first_prompt);
  json out = json::object();
  out["hasMainTurn"] = kind.empty();
  out["captureClassificationVersion"] = 1;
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

// A record already marked compact is left as it is, so running this twice changes nothing and a
// mode set earlier is kept.
void classify_compaction(json &record) {
  if (!record.is_object() || base::json_member_or_null(record, "compact") == true) return;
  const json &request = base::json_member_or_null(record, "request");
  std::string_view path = base::json_text_member(request, "path");
  // The query goes first and trailing slashes after it: "/v1/responses/compact/?x=1" becomes
  // "/v1/responses/compact".
  path = path.substr(0, path.find('?'));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const json &body = base::json_member_or_null(request, "body");
  const json &input = base::json_member_or_null(body, "input");
  std::string_view mode;
  // The path and the trigger item are tested before the prompt text, so a request that fits both
  // ways is recorded as "upstream".
  if (path.ends_with("/responses/compact") ||
      (input.is_array() && !input.empty() && base::json_text_member(input.back(), "type") == "compaction_trigger")) {
    mode = "upstream";
  } else if (asks_client_summary(body)) {
    mode = "client-summary";
  }
  if (mode.empty()) return;
  record["compact"] = true;
  auto changes = record.find("contextChanges");
  // A missing or null member is replaced by an object. A value of any other type is kept, and then
  // the record is marked compact without a mode.
  if (changes == record.end() || changes->is_null()) record["contextChanges"] = json::object();
  json &context = record["contextChanges"];
  if (context.is_object()) context["compactionMode"] = mode;
}

// True when the text, after leading white space, begins with one of the prompts; whatever follows
// is ignored. Empty or blank text gives false.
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

// The list has one summary per session in store order, so the positions in a link index it
// directly.
json resolve_session_summaries(const TraceStore &store) {
  const SessionViews parsed = session_views(store);
  const std::vector<SessionView> &views = parsed.views;
  json list = json::array();
  for (const SessionView &view : views) list.push_back(materialise(view));
  for (const TitleLink &link : title_links(views)) {
    apply_title_link(views, link, &list[link.title], &list[link.host]);
  }
  return list;
}

// Adds up one cost per model, the first number among captured, known and plain cost. Captured 0.5,
// a plain 1.25 and a model with none give 1.75. A captured 0 is a number and stops the fallback.
// No value means that no model had a cost, which differs from a total of 0.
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

// Pages run from the end of the visible sessions. With 120 visible and a limit of 50, the first
// page covers 70 to 120; passing its offset 70 as `before` gives 20 to 70, and passing 20 gives 0
// to 20.
SessionPage resolve_session_page(TraceStore &store, std::uint64_t limit, std::optional<std::uint64_t> before) {
  SessionPageIndex &index = store.page_index;
  index.update(store);
  SessionPage page;
  page.total = index.visible_count();
  page.total_tokens = index.total_tokens();
  page.cost_usd = index.total_cost();
  // `before` is exclusive, and a value beyond the total is cut to it.
  const std::uint64_t end = std::min<std::uint64_t>(before.value_or(page.total), page.total);
  page.offset = end > limit ? end - limit : 0;
  // Only the page's entries, and the ends of its title links, are parsed.
  std::map<std::size_t, json> parsed;
  // Parses each entry once, on first use. A std::map does not move its elements when it grows, so
  // views handed out earlier stay valid while more entries are parsed.
  auto view_at = [&](std::size_t position) {
    auto at = parsed.find(position);
    if (at == parsed.end()) at = parsed.emplace(position, store.sessions.at(position)).first;
    return view_of(store, at->second);
  };
  // Position in "sessions" -> where it stands on the page.
  std::map<std::size_t, std::size_t> on_page;
  page.sessions = json::array();
  for (std::size_t position : index.visible_positions(page.offset, end)) {
    on_page.emplace(position, page.sessions.size());
    page.sessions.push_back(materialise(view_at(position)));
  }
  // A link is applied wherever one of its ends stands on the page, in the order of the
  // title sessions, as over the whole list.
  std::map<std::size_t, std::size_t> links;
  // Links are gathered from both ends, since the other end may lie off the page. The map is keyed
  // by title position, so a link found twice is kept once, and the loop below runs in ascending
  // order.
  for (const auto &[position, slot] : on_page) {
    if (auto host = index.host_of_title(position)) links.emplace(position, *host);
    for (std::size_t title : index.titles_naming(position)) {
      if (auto host = index.host_of_title(title); host && *host == position) links.emplace(title, position);
    }
  }
  for (const auto &[title_position, host_position] : links) {
    auto title = on_page.find(title_position);
    auto host = on_page.find(host_position);
    // An end that is off the page is still parsed, because the other end takes its key or title
    // from it; only the summary to write to is null.
    const SessionView title_view = view_at(title_position);
    const SessionView host_view = view_at(host_position);
    apply_link_between(title_view, host_view, title == on_page.end() ? nullptr : &page.sessions[title->second],
                       host == on_page.end() ? nullptr : &page.sessions[host->second]);
  }
  return page;
}

// The index must be up to date, as it is only read here. A title session for which no host was
// settled keeps its own key.
json resolved_conversation_key(const SessionPageIndex &index, std::size_t position) {
  // A title session linked to its host takes the host's key.
  if (index.has_title_hash(position)) {
    if (auto host = index.host_of_title(position)) return index.conversation_key(*host);
  }
  return index.conversation_key(position);
}

// Gives one summary for each position asked for, in the order given.
json resolve_summaries_at(TraceStore &store, const std::vector<std::size_t> &positions) {
  SessionPageIndex &index = store.page_index;
  index.update(store);
  json list = json::array();
  std::map<std::size_t, json> parsed;
  auto view_at = [&](std::size_t at) {
    auto found = parsed.find(at);
    if (found == parsed.end()) found = parsed.emplace(at, store.sessions.at(at)).first;
    return view_of(store, found->second);
  };
  for (std::size_t member : positions) {
    // Links in the order of their title sessions, as over the whole list.
    std::map<std::size_t, std::size_t> links;
    if (auto host = index.host_of_title(member)) links.emplace(member, *host);
    for (std::size_t title : index.titles_naming(member)) {
      if (auto host = index.host_of_title(title); host && *host == member) links.emplace(title, member);
    }
    // A member already parsed for an earlier link takes the other path, which reuses that entry
    // instead of parsing it again.
    if (links.empty() && !parsed.contains(member)) {
      // An entry read for its own summary alone becomes that summary, without a copy: a
      // cleanup at the budget resolves each session it takes so.
      json entry = store.sessions.at(member);
      // Taken before the move. Afterwards only the overlay pointers of the view are read, as its
      // entry pointer then leads to an emptied value.
      const SessionView view = view_of(store, entry);
      list.push_back(with_overlays(std::move(entry), view));
      continue;
    }
    // A copy, because the parsed entry must stay unlinked for the views that later links read.
    json summary = materialise(view_at(member));
    for (const auto &[title, host] : links) {
      apply_link_between(view_at(title), view_at(host), title == member ? &summary : nullptr,
                         host == member ? &summary : nullptr);
    }
    list.push_back(std::move(summary));
  }
  return list;
}

// Collects the sessions that share the resolved conversation key, in store order, so a title
// session comes along with its host. An unknown id gives an empty array.
json resolve_conversation_summaries(TraceStore &store, const std::string &session_id) {
  auto position = session_position(store, session_id);
  if (!position) return json::array();
  store.page_index.update(store);
  const json key = resolved_conversation_key(store.page_index, *position);
  // Without a usable key only entries with the id itself are taken; otherwise all sessions that
  // lack a key would be gathered as one conversation.
  const bool by_key = key.is_string() && !key.get_ref<const std::string &>().empty();
  std::vector<std::size_t> members;
  for (std::size_t i = 0; i < store.sessions.size(); ++i) {
    const SessionEntryFields &fields = store.sessions.fields(i);
    if ((fields.has_id() && fields.id() == session_id) ||
        (by_key && resolved_conversation_key(store.page_index, i) == key))
      members.push_back(i);
  }
  return resolve_summaries_at(store, members);
}

// Flattens the texts of all items in order. Items without a "content" array and parts without a
// string "text" are skipped, and a part's type is not looked at.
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
    // The item is wrapped in an array of one because content_text_parts takes a list and returns
    // nothing for a bare object.
    auto texts = content_text_parts(json::array({item}));
    out.insert(out.end(), texts.begin(), texts.end());
  }
  return out;
}

}  // namespace tessary::trace
