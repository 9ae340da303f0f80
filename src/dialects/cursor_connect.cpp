/*
 * Builds the wire pieces of a Cursor exchange, namely length-prefixed frames, blobs keyed by their
 * digest and the fixed request headers, and turns a failed exchange into the error object for the
 * client. The functions do not depend on each other and need no call order. The blob map belongs
 * to the caller, and nothing is remembered between calls. For an error, the code picks the status,
 * and the most detailed text found becomes the message.
 */
#include "dialects/cursor_connect.hpp"

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"

namespace tessary::dialects {
namespace {

constexpr std::size_t kMaxMessageChars = 1000;

// The first `count` Unicode scalar values of UTF-8 text.
std::string first_chars(const std::string &text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    // Step over the lead byte, then over its continuation bytes (10xxxxxx), so the cut never falls
    // inside a character.
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return text.substr(0, pos);
}

int status_for_code(const std::string &code, int given) {
  if (code == "permission_denied") return 403;
  if (code == "unauthenticated") return 401;
  if (code == "resource_exhausted") return 429;
  if (code == "invalid_argument") return 400;
  if (code == "unavailable") return 503;
  // A failure reported under a success status must not be answered as one: an unknown code with
  // 200 becomes 502, with 404 it stays 404.
  return given >= 400 ? given : 502;
}

}  // namespace

std::string connect_frame(std::string_view payload, std::uint8_t flags) {
  std::string frame;
  frame.reserve(5 + payload.size());
  const auto n = static_cast<std::uint32_t>(payload.size());
  frame.push_back(static_cast<char>(flags));
  // Most significant byte first: a 300-byte payload gives 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  frame.append(payload);
  return frame;
}

std::string store_blob(CursorBlobStore &store, std::string bytes) {
  // Hash before the move below empties `bytes`.
  std::string digest = base::sha256_raw(bytes);
  store.try_emplace(digest, std::move(bytes));
  return digest;
}

std::vector<net::HttpHeader> cursor_client_headers() {
  return {{"connect-protocol-version", "1"},
          {"x-cursor-client-version", "cli-2026.09.23-86fc751"},
          {"x-cursor-client-type", "cli"},
          {"x-ghost-mode", "true"}};
}

nlohmann::json cursor_error_body(const nlohmann::json &error, int status) {
  const nlohmann::json *err = &error;
  if (error.is_object()) {
    auto it = error.find("error");
    // Accept both a wrapped {"error": {...}} and the bare error object.
    if (it != error.end() && it->is_object()) err = &*it;
  }
  const std::string code = std::string(base::json_text_member(*err, "code"));
  std::string message = std::string(base::json_text_member(*err, "message"));
  if (err->is_object()) {
    auto details = err->find("details");
    if (details != err->end() && details->is_array()) {
      for (const auto &element : *details) {
        const nlohmann::json &inner = base::json_member_or_null(base::json_member_or_null(element, "debug"), "details");
        std::string joined;
        for (const char *name : {"title", "detail"}) {
          const std::string part = std::string(base::json_text_member(inner, name));
          if (part.empty()) continue;
          if (!joined.empty()) joined += ": ";
          joined += part;
        }
        // Details replace the general message, and the last element with any text wins.
        if (!joined.empty()) message = joined;
      }
    }
  }
  // A bare "Error" says nothing, so the code stands in: resource_exhausted with message "Error" is
  // answered as 429 with the text "resource_exhausted".
  if (message.empty() || message == "Error") message = code;
  const int answer_status = status_for_code(code, status);
  if (message.empty()) message = "HTTP " + std::to_string(answer_status);
  return {{"_cursor_status", answer_status},
          {"error",
           {{"message", "Cursor：" + first_chars(message, kMaxMessageChars)},
            {"type", code.empty() ? std::string("upstream_error") : code}}}};
}

}  // namespace tessary::dialects
