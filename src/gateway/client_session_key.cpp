/*
 * Looks for a conversation id in a fixed order, from the client's own headers through the shared
 * ones to the request body, and stops at the first usable text. The small helpers turn each source
 * into an optional, so a blank or missing value simply passes the search to the next source.
 * Changing the order can change the key of an ongoing conversation when a request carries several
 * ids.
 */
#include "gateway/client_session_key.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "net/loopback_http.hpp"

namespace tessary::gateway {

using nlohmann::json;

namespace {

// Blank text counts as absent: "  abc " gives "abc", and "   " gives nothing.
std::optional<std::string> non_empty(std::string_view text) {
  std::string_view trimmed = base::trim_ascii(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> header_key(const http::fields &headers, std::string_view name) {
  return non_empty(net::visible_header(headers, name));
}

// The first of `names` that is a non-empty text member of `object`.
std::optional<std::string> member_key(const json &object, std::initializer_list<std::string_view> names) {
  // The order of the names is their precedence.
  for (std::string_view name : names)
    if (auto key = non_empty(base::json_text_member(object, name))) return key;
  return std::nullopt;
}

std::optional<std::string> embedded_json_key(std::string_view text, std::initializer_list<std::string_view> names) {
  if (text.empty()) return std::nullopt;  // most requests carry none; a failed parse is not free
  auto parsed = base::try_parse_json(text);
  // Valid JSON that is not an object, such as a list or a number, has no members to look up and
  // yields nothing.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return member_key(*parsed, names);
}

// Checks the 8-4-4-4-12 layout: 32 hex digits of either case plus hyphens at indexes 8, 13, 18 and
// 23 make 36 characters. Version and variant digits are not examined.
bool is_uuid_shaped(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Listed in order of precedence; both client styles search it.
constexpr std::array<std::string_view, 7> kSessionHeaders = {"x-codex-thread-id",  "session_id", "x-session-id",
                                                             "thread-id",          "session-id", "x-opencode-session",
                                                             "x-gemini-session-id"};

}  // namespace

std::optional<std::string> client_session_key(const http::fields &headers, const json &body, bool codex_style) {
  if (codex_style) {
    if (auto key =
            embedded_json_key(net::visible_header(headers, "x-codex-turn-metadata"), {"thread_id", "session_id"}))
      return key;
  } else if (auto key = header_key(headers, "x-claude-code-session-id")) {
    return key;
  }
  for (std::string_view name : kSessionHeaders)
    if (auto key = header_key(headers, name)) return key;
  const json &metadata = base::json_member_or_null(body, "metadata");
  if (codex_style)
    if (auto key = member_key(base::json_member_or_null(body, "client_metadata"), {"thread_id", "session_id"}))
      return key;
  if (auto key = member_key(metadata, {"session_id"})) return key;
  if (codex_style) {
    std::string_view cache_key = base::json_text_member(body, "prompt_cache_key");
    // Other cache keys are not taken as conversation ids. No trimming is needed, because a space
    // fails the shape test.
    if (is_uuid_shaped(cache_key)) return std::string(cache_key);
    return std::nullopt;
  }
  // Here user_id is itself JSON text inside a string: {"session_id":"abc"} gives "abc", while a
  // plain user name fails to parse and gives no key.
  return embedded_json_key(base::json_text_member(metadata, "user_id"), {"session_id"});
}

}  // namespace tessary::gateway
