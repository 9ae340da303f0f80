/*
 * Writes JSON payloads as event frames and cuts incoming text back into JSON events.
 * SseEventReader keeps the unread text between calls: feed() normalises line ends and reads the
 * blocks that are closed, and finish() must follow the last piece to read what is left. Once a
 * block fails to parse, the reader stays failed. read_sse_events runs both calls over a whole
 * body, while is_final_stream_block judges a single block without a reader.
 */
#include "dialects/sse.hpp"

#include <nlohmann/json.hpp>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/dialects_messages.hpp"
#include "net/sse_data.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

bool is_sse_white_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Reads one block; an event is appended unless the block is skipped.
Status read_block(std::string_view block, std::vector<json> &events) {
  std::string data = net::joined_sse_data_payloads(block);
  if (data.empty() || data == "[DONE]") return ok_status();
  auto event = base::try_parse_json(data);
  if (!event) return fail(std::string(kBrokenSseJson));
  events.push_back(std::move(*event));
  return ok_status();
}

}  // namespace

std::string sse_frame(std::string_view event_name, json &&payload) {
  json owned = std::move(payload);
  std::string frame;
  // The fixed parts take 16 bytes (7 + 7 + 2), so 20 covers them; the payload's text grows the
  // string beyond that.
  frame.reserve(event_name.size() + 20);
  frame += "event: ";
  frame += event_name;
  frame += "\ndata: ";
  frame += base::wire_json(owned);
  frame += "\n\n";
  return frame;
}

void responses_event(std::uint32_t &counter, std::string &out, std::string_view event_name, json &&payload) {
  // The payload has to be an object, or null, which becomes one here; indexing any other JSON
  // value by name throws.
  payload["type"] = event_name;
  payload["sequence_number"] = counter;
  ++counter;
  out += sse_frame(event_name, std::move(payload));
}

bool looks_like_sse(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  while (!body.empty() && is_sse_white_space(body.front())) body.remove_prefix(1);
  return body.starts_with("data:") || body.starts_with("event:");
}

Result<std::vector<json>> SseEventReader::feed(std::string_view piece) {
  if (failed_) return fail(std::string(kBrokenSseJson));
  // "\r\n" becomes "\n"; a carriage return at the end of a piece waits for the next
  // piece to tell whether a line feed follows.
  pending_.reserve(pending_.size() + piece.size() + 1);
  for (char c : piece) {
    if (carriage_return_held_) {
      carriage_return_held_ = false;
      // The held carriage return was not part of "\r\n", so it goes back in ahead of this
      // character. With pieces "x\r" and "\n\r\n" nothing is put back, and the text becomes
      // "x\n\n", one closed block.
      if (c != '\n') pending_.push_back('\r');
    }
    if (c == '\r') {
      carriage_return_held_ = true;
      continue;
    }
    pending_.push_back(c);
  }
  std::vector<json> events;
  TSY_TRY(read_complete_blocks(events, false));
  return events;
}

Result<std::vector<json>> SseEventReader::finish() {
  if (failed_) return fail(std::string(kBrokenSseJson));
  if (carriage_return_held_) {
    pending_.push_back('\r');
    carriage_return_held_ = false;
  }
  std::vector<json> events;
  TSY_TRY(read_complete_blocks(events, true));
  return events;
}

Status SseEventReader::read_complete_blocks(std::vector<json> &events, bool at_end) {
  // This view points into pending_, so the text that was read is erased only after the loop.
  std::string_view rest(pending_);
  std::size_t consumed = 0;
  for (;;) {
    auto end = rest.find("\n\n");
    if (end == std::string_view::npos) break;
    if (auto read = read_block(rest.substr(0, end), events); !read.ok()) {
      failed_ = true;
      return read;
    }
    rest.remove_prefix(end + 2);
    consumed += end + 2;
  }
  if (at_end) {
    // An empty rest is harmless here: it has no data, and read_block skips it.
    if (auto read = read_block(rest, events); !read.ok()) {
      failed_ = true;
      return read;
    }
    consumed = pending_.size();
  }
  pending_.erase(0, consumed);
  return ok_status();
}

Result<std::vector<json>> read_sse_events(std::string_view body) {
  SseEventReader reader;
  auto events = reader.feed(body);
  if (!events.ok()) return events;
  auto tail = reader.finish();
  if (!tail.ok()) return tail;
  for (auto &event : *tail) events->push_back(std::move(event));
  return events;
}

bool is_final_stream_block(std::string_view block) {
  // Two plain searches spare most blocks the parsing. A match alone proves nothing, since an
  // answer's text may mention either word, so the payload itself is checked below.
  const bool done = block.find("[DONE]") != std::string_view::npos;
  const bool stop = block.find("message_stop") != std::string_view::npos;
  if (!done && !stop) return false;
  const std::string data = net::joined_sse_data_payloads(block);
  if (done && base::trim_ascii(data) == "[DONE]") return true;
  if (!stop) return false;
  const std::optional<nlohmann::json> event = base::try_parse_json(data);
  return event && base::json_text_member(*event, "type") == "message_stop";
}

}  // namespace tessary::dialects
