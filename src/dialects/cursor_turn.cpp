/*
 * Decodes the agent's response stream and gathers it into one chat.completion. Body bytes collect
 * in a buffer until a frame is whole; the frame is then split by field number into answer updates,
 * exec requests and blob requests. Replies leave through the Send callback while the frame is
 * being handled. The same State is filled by the updates and tool calls and read by answer(),
 * which should be called only after a step reports finished, since it judges completeness from
 * what has been gathered.
 */
#include "dialects/cursor_turn.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/cursor_conversation.hpp"
#include "dialects/cursor_protobuf.hpp"
#include "dialects/dialects_messages.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;
using Step = CursorTurn::Step;

constexpr std::size_t kMaxBuffered = 33554432;  // receive buffer and single frame
constexpr std::size_t kMaxAnswer = 33554432;    // text, reasoning and tool calls together

// Client message fields.
constexpr int kExecReply = 2;
constexpr int kBlobReply = 3;
constexpr int kExecControl = 5;

// Wraps bytes as one field of a new message. Nested calls read from the outside in:
// message_with(1, message_with(2, x)) is field 1 holding a message whose field 2 is x.
std::string message_with(std::uint64_t field, std::string_view inner) {
  std::string out;
  put_bytes_field(out, field, inner);
  return out;
}

// Needs at least four bytes. 00 00 01 02 gives 258; the unsigned cast keeps bytes from 0x80 up
// from being sign-extended into the higher bits.
std::uint32_t read_be32(std::string_view bytes) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
  return n;
}

json zero_usage() { return {{"completion_tokens", 0}, {"prompt_tokens", 0}, {"total_tokens", 0}}; }

}  // namespace

struct CursorTurn::State {
  std::vector<json> tools;
  // A reference, unlike the copied tools: the blob store must stay alive as long as the turn.
  const CursorBlobStore &blobs;
  Send send;

  std::string buffer;
  std::string text;
  std::string reasoning;
  std::vector<json> calls;
  // Running total of the calls' JSON size, so that the limit check after each frame need not
  // serialize them again.
  std::size_t calls_bytes = 0;
  json usage = zero_usage();
  // Zero means that no count has been announced, in which case expected_calls_reached() stays
  // false.
  std::uint64_t expected_calls = 0;
  // Set by the usage update, by reaching the announced call count, or by an end frame without an
  // error.
  bool end_seen = false;
  std::optional<json> error_answer;

  State(const std::vector<json> &t, const CursorBlobStore &b, Send s) : tools(t), blobs(b), send(std::move(s)) {}

  bool expected_calls_reached() const { return expected_calls > 0 && calls.size() >= expected_calls; }

  // Applies one update. Text and reasoning arrive in pieces and are appended; usage replaces what
  // was there before.
  Result<Step> on_update(const ProtoFieldView &update) {
    TSY_ASSIGN_OR_RETURN(auto fields, parse_field_views(update.bytes));
    for (const auto &field : fields) {
      TSY_ASSIGN_OR_RETURN(auto inner, parse_field_views(field.bytes));
      switch (field.number) {
        case 1:
          text += first_string(inner, 1);
          break;
        case 4:
          reasoning += first_string(inner, 1);
          break;
        case 14: {
          const std::uint64_t prompt = first_varint(inner, 1), completion = first_varint(inner, 2);
          // Saturates instead of wrapping: with prompt at UINT64_MAX - 5 and completion at 10, 10
          // exceeds the remaining 5 and the total becomes UINT64_MAX.
          const std::uint64_t total = completion > UINT64_MAX - prompt ? UINT64_MAX : prompt + completion;
          usage = {{"completion_tokens", completion},
                   {"completion_tokens_details", {{"reasoning_tokens", first_varint(inner, 5)}}},
                   {"prompt_tokens", prompt},
                   {"prompt_tokens_details",
                    {{"cache_write_tokens", first_varint(inner, 4)}, {"cached_tokens", first_varint(inner, 3)}}},
                   {"total_tokens", total}};
          end_seen = true;
          // Usage ends a text-only answer. Once a tool call has been gathered the turn stays open,
          // because more calls or their count may follow.
          if (calls.empty()) return Step::finished;
          break;
        }
        case 27:
          expected_calls = first_varint(inner, 1);
          // The count can arrive after the calls themselves, which finishes the turn here; if it
          // arrives first, on_exec finishes it with the last call.
          if (expected_calls_reached()) {
            end_seen = true;
            return Step::finished;
          }
          break;
        default:
          break;
      }
    }
    return Step::more;
  }

  Status collect_tool_call(const ProtoFieldView &field) {
    TSY_ASSIGN_OR_RETURN(auto call, parse_field_views(field.bytes));
    // Field 5 is preferred. Only the fallback name from field 1 loses its prefixes, repeated ones
    // too: "tessary-tessary-read" becomes "read".
    std::string name = first_string(call, 5);
    if (name.empty()) {
      name = first_string(call, 1);
      while (name.starts_with("tessary-")) name.erase(0, 8);
    }
    bool offered = false;
    for (const auto &tool : tools)
      offered = offered || base::json_text_member(base::json_member_or_null(tool, "function"), "name") == name;
    // The client could not run a tool it never offered, so such a call fails the whole turn.
    if (!offered) return fail(kCursorUnofferedToolCall);

    TSY_ASSIGN_OR_RETURN(auto arguments, call_arguments(call));

    std::string id;
    // Line breaks in the id are replaced: "a\nb" becomes "a__b". An id that is empty is generated
    // below.
    for (char c : first_string(call, 3)) id += c == '\n' ? std::string("__") : std::string(1, c);
    if (id.empty()) {
      TSY_ASSIGN_OR_RETURN(auto uuid, new_uuid_v4());
      id = "call_" + uuid;
    }
    json collected = {
        {"function", {{"arguments", std::move(arguments)}, {"name", name}}}, {"id", id}, {"type", "function"}};
    calls_bytes += base::wire_json(collected).size();
    calls.push_back(std::move(collected));
    return ok_status();
  }

  // The arguments object of an MCP call as compact JSON text. The decoded object is
  // gone before the text is handed on, so a large argument is held twice at most.
  static Result<std::string> call_arguments(const ProtoFieldViews &call) {
    // Starts as an object, so a call without arguments yields "{}". An entry without a value gives
    // null, and a repeated key keeps its last value.
    json arguments = json::object();
    for (const auto &entry_field : call) {
      if (entry_field.number != 2) continue;
      TSY_ASSIGN_OR_RETURN(auto entry, parse_field_views(entry_field.bytes));
      json value;
      for (const auto &f : entry) {
        if (f.number != 2) continue;
        TSY_ASSIGN_OR_RETURN(auto decoded, decode_value(f.bytes, 0));
        value = std::move(decoded);
        break;
      }
      arguments[first_string(entry, 1)] = std::move(value);
    }
    return base::wire_json(arguments);
  }

  // Echoes the request's id and key so that the service can match the reply. `kind` is the field
  // number that carries the body, and equals the number of the request being answered.
  std::string exec_reply(std::uint64_t id, const std::string &key, std::uint64_t kind, const std::string &body) {
    std::string reply;
    put_varint_field(reply, 1, id);
    put_bytes_field(reply, 15, key);
    put_bytes_field(reply, kind, body);
    return message_with(kExecReply, reply);
  }

  std::string tool_list_answer() {
    std::string server;
    put_bytes_field(server, 1, "tessary");
    put_bytes_field(server, 2, "tessary");
    put_bytes_field(server, 7, "connected");
    for (const auto &tool : tools) put_bytes_field(server, 5, cursor_tool_definition(tool));
    return message_with(1, message_with(1, server));
  }

  // Answers environment (10) and tool list (36) requests on the spot and records MCP calls (11)
  // without replying, as their results have to come from the chat client.
  Result<Step> on_exec(const ProtoFieldView &request) {
    TSY_ASSIGN_OR_RETURN(auto fields, parse_field_views(request.bytes));
    const std::uint64_t id = first_varint(fields, 1);
    const std::string key = first_string(fields, 15);
    bool served = false, mcp_call = false;
    for (const auto &field : fields) {
      if (field.number == 10) {
        TSY_TRY(send(exec_reply(id, key, 10, message_with(1, message_with(1, message_with(4, cursor_environment()))))));
        served = true;
      } else if (field.number == 11) {
        TSY_TRY(collect_tool_call(field));
        served = mcp_call = true;
      } else if (field.number == 36) {
        TSY_TRY(send(exec_reply(id, key, 36, tool_list_answer())));
        served = true;
      }
    }
    // Requests of any other kind are refused explicitly by id, and the turn goes on.
    if (!served) {
      std::string refusal;
      put_varint_field(refusal, 1, id);
      put_bytes_field(refusal, 2, "not available");
      TSY_TRY(send(message_with(kExecControl, message_with(2, refusal))));
    }
    // Answered and refused requests are closed by id. An MCP call is left open, since no result
    // has been sent for it.
    if (!mcp_call) {
      std::string close;
      put_varint_field(close, 1, id);
      TSY_TRY(send(message_with(kExecControl, message_with(1, close))));
    }
    return expected_calls_reached() ? Step::finished : Step::more;
  }

  Status on_blob_request(const ProtoFieldView &request) {
    TSY_ASSIGN_OR_RETURN(auto fields, parse_field_views(request.bytes));
    const std::uint64_t id = first_varint(fields, 1);
    // Each fetch or store field gets its own reply under the shared id; other fields, the id
    // itself included, are passed over.
    for (const auto &field : fields) {
      std::string reply;
      put_varint_field(reply, 1, id);
      if (field.number == 2) {
        TSY_ASSIGN_OR_RETURN(auto fetch, parse_field_views(field.bytes));
        std::string digest;
        for (const auto &f : fetch) {
          if (f.number == 1) {
            digest = f.bytes;
            break;
          }
        }
        auto found = blobs.find(digest);
        if (found != blobs.end()) {
          put_bytes_field(reply, 2, message_with(1, found->second));
        } else {
          // An unknown blob is reported to the service and does not fail the turn.
          put_bytes_field(reply, 2, message_with(2, message_with(1, "blob not found")));
        }
      } else if (field.number == 3) {
        // Acknowledges field 3 without keeping its content; the store is read-only here.
        put_bytes_field(reply, 3, "");
      } else {
        continue;
      }
      TSY_TRY(send(message_with(kBlobReply, reply)));
    }
    return ok_status();
  }

  Result<Step> on_data_frame(std::string_view payload) {
    TSY_ASSIGN_OR_RETURN(auto fields, parse_field_views(payload));
    for (const auto &field : fields) {
      Result<Step> step = Step::more;
      if (field.number == 1) {
        step = on_update(field);
      } else if (field.number == 2) {
        step = on_exec(field);
      } else if (field.number == 4) {
        TSY_TRY(on_blob_request(field));
      }
      // A finish or failure stops at this field, so later fields of the same frame are not
      // handled.
      if (!step.ok() || *step == Step::finished) return step;
    }
    return Step::more;
  }

  Result<Step> on_frame(std::uint8_t flags, std::string_view payload) {
    if (flags & kConnectCompressedFlag) return fail(kCursorUnnegotiatedCompression);
    if (flags & kConnectEndStreamFlag) {
      auto end = base::try_parse_json(payload);
      if (!end) return fail(kCursorEndFrameInvalid);
      // An error end frame still finishes the turn normally; answer() then returns the error
      // object. The status passed is 200 because the HTTP exchange itself had succeeded.
      if (base::json_member_or_null(*end, "error").is_object()) {
        error_answer = cursor_error_body(*end, 200);
      } else {
        end_seen = true;
      }
      return Step::finished;
    }
    auto step = on_data_frame(payload);
    if (!step.ok()) return step;
    // Checked once the frame has been applied, so the gathered answer can exceed the limit by what
    // one frame adds before the turn fails.
    if (text.size() + reasoning.size() + calls_bytes > kMaxAnswer) return fail(kCursorAnswerTooLarge);
    return step;
  }
};

CursorTurn::CursorTurn(const std::vector<json> &tools, const CursorBlobStore &blobs, Send send)
    : state_(std::make_unique<State>(tools, blobs, std::move(send))) {}

// Defined here because State is complete only in this file, and unique_ptr needs the full type to
// delete it.
CursorTurn::~CursorTurn() = default;

// Accepts chunks cut at any point: several frames may arrive at once, and an unfinished one waits
// in the buffer for the next call.
Result<Step> CursorTurn::on_body(std::string_view chunk) {
  State &s = *state_;
  if (s.buffer.size() + chunk.size() > kMaxBuffered) return fail(kCursorResponseTooLarge);
  s.buffer.append(chunk);
  std::size_t pos = 0;
  Result<Step> step = Step::more;
  // Five header bytes come before each payload: one of flags, then four of length.
  while (s.buffer.size() - pos >= 5) {
    const std::uint32_t length = read_be32(std::string_view(s.buffer).substr(pos + 1, 4));
    if (length > kMaxBuffered) return fail(kCursorFrameTooLarge);
    // With 12 bytes left and a length of 10, 15 are needed, so the loop stops and keeps the 12.
    if (s.buffer.size() - pos < 5 + static_cast<std::size_t>(length)) break;
    const auto flags = static_cast<std::uint8_t>(s.buffer[pos]);
    // A view: the frame is read where it lies, and the buffer is not touched until the
    // frames of this chunk are done.
    const std::string_view payload = std::string_view(s.buffer).substr(pos + 5, length);
    pos += 5 + length;
    step = s.on_frame(flags, payload);
    if (!step.ok() || *step == Step::finished) break;
  }
  // Drops the handled frames in one go, including the one that finished or failed the turn.
  s.buffer.erase(0, pos);
  return step;
}

Result<Step> CursorTurn::on_body_end() {
  const State &s = *state_;
  // A body that just stops is accepted if the end was seen or a tool call was gathered; text alone
  // might be cut short, so it counts as interrupted.
  if (s.end_seen || !s.calls.empty()) return Step::finished;
  return fail(kCursorResponseInterrupted);
}

Result<json> CursorTurn::answer(const json &request_model) const {
  const State &s = *state_;
  // Comes before the completeness checks, which an error answer would usually not pass.
  if (s.error_answer) return *s.error_answer;
  // Without tool calls there must be both an end and some text; reasoning alone is not an answer.
  // With calls the text may be empty.
  if (s.calls.empty() && (!s.end_seen || s.text.empty())) return fail(kCursorAnswerIncomplete);
  // Fewer tool calls than the service announced is an incomplete answer too.
  if (!s.calls.empty() && s.expected_calls > s.calls.size()) return fail(kCursorAnswerIncomplete);
  json message = {{"content", s.text}, {"role", "assistant"}};
  if (!s.reasoning.empty()) message["reasoning_content"] = s.reasoning;
  if (!s.calls.empty()) message["tool_calls"] = s.calls;
  TSY_ASSIGN_OR_RETURN(auto id, new_uuid_v4());
  return json{{"choices", json::array({{{"finish_reason", s.calls.empty() ? "stop" : "tool_calls"},
                                        {"index", 0},
                                        {"message", std::move(message)}}})},
              {"id", "chatcmpl-" + id},
              {"model", request_model},
              {"object", "chat.completion"},
              {"usage", s.usage}};
}

}  // namespace tessary::dialects
