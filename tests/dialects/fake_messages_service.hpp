/*
 * Plays the server side of a Messages conversation without a network. answer() records the
 * request, lets refusal() judge it, and then either returns a 400 error object or turns the next
 * scripted Turn into server-sent events. The signature ties the calls together: answer() sends
 * sign(thinking) with the thinking, and refusal() computes it again from what the client sends
 * back. Only the recorded requests and the script position are kept between calls, so the
 * conversation itself must come whole in each request.
 */
#pragma once
// A Messages service for tests: it answers from a script, signs the thinking it
// writes, and refuses a request the way a real one does when thinking is on and the
// assistant turn that called a tool does not begin with that signed thinking, or when
// a thinking block comes back changed.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"

namespace tessary::relay_testing {

class FakeMessagesService {
 public:
  struct Turn {
    std::string thinking;                    // written only when the request asks for thinking
    std::string text;                        // may be empty
    std::optional<nlohmann::json> tool_use;  // {"id","name","input"}
  };

  // The script needs at least one turn, since answer() takes the position modulo its size.
  explicit FakeMessagesService(std::vector<Turn> script) : script_(std::move(script)) {}

  // Depends on the text alone, so a signature can be checked without remembering which answer
  // issued it.
  static std::string sign(const std::string &thinking) { return "sig-" + base::sha256_hex(thinking); }

  // Why the service refuses the request; nothing when it takes it.
  static std::optional<std::string> refusal(const nlohmann::json &request) {
    using nlohmann::json;
    const std::string mode = request.contains("thinking") ? request["thinking"].value("type", "") : "";
    const bool thinking_on = mode == "enabled" || mode == "adaptive";
    const json &messages = request.at("messages");
    // Runs over the whole history and also when thinking is off, so one altered block in an old
    // turn is enough for a refusal. String content has no blocks to check.
    for (const json &message : messages) {
      if (!message["content"].is_array()) continue;
      for (const json &block : message["content"]) {
        if (block.value("type", "") != "thinking") continue;
        if (block.value("signature", "") != sign(block.value("thinking", ""))) {
          return "Invalid `signature` in `thinking` block";
        }
      }
    }
    if (!thinking_on) return std::nullopt;
    // Walks back to the last assistant message and judges only that one. With user, assistant
    // [text, tool_use], user, it skips the last user message, finds the call, sees text in first
    // place and refuses. An assistant message without a call ends the search with no demand.
    for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
      if ((*message)["role"] != "assistant") continue;
      const json &content = (*message)["content"];
      bool calls_tool = false;
      for (const json &block : content) calls_tool = calls_tool || block.value("type", "") == "tool_use";
      if (!calls_tool) break;
      const std::string first = content.empty() ? "" : content[0].value("type", "");
      if (first != "thinking" && first != "redacted_thinking") {
        return "messages: When thinking is enabled, a final assistant message must start with a thinking block";
      }
      break;
    }
    return std::nullopt;
  }

  // The next scripted answer as the service's event stream, or the refusal.
  struct Answer {
    int status = 200;
    std::string body;  // event stream, or the error object's JSON
  };
  Answer answer(const nlohmann::json &request) {
    using nlohmann::json;
    // Recorded before the check, so tests can also inspect the requests that were refused.
    requests.push_back(request);
    if (auto refused = refusal(request)) {
      return {400, base::wire_json(
                       {{"error", {{"message", *refused}, {"type", "invalid_request_error"}}}, {"type", "error"}})};
    }
    // A refusal returns before this line and uses up no turn. The script repeats: with two turns,
    // the third answer is turn 0 again, but its id is msg_fake_3 because next_ itself keeps
    // growing.
    const Turn &turn = script_.at(next_++ % script_.size());
    const std::string mode = request.contains("thinking") ? request["thinking"].value("type", "") : "";
    std::string out = event({{"message",
                              {{"content", json::array()},
                               {"id", "msg_fake_" + std::to_string(next_)},
                               {"model", request.value("model", "")},
                               {"role", "assistant"},
                               {"stop_reason", nullptr},
                               {"type", "message"},
                               {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}},
                             {"type", "message_start"}});
    // Moves on only at a block's stop event, so start, deltas and stop share one number and a
    // skipped block leaves no gap: text and a tool without thinking get 0 and 1.
    int index = 0;
    if ((mode == "enabled" || mode == "adaptive") && !turn.thinking.empty()) {
      out += event({{"content_block", {{"thinking", ""}, {"type", "thinking"}}},
                    {"index", index},
                    {"type", "content_block_start"}});
      out += event({{"delta", {{"thinking", turn.thinking}, {"type", "thinking_delta"}}},
                    {"index", index},
                    {"type", "content_block_delta"}});
      out += event({{"delta", {{"signature", sign(turn.thinking)}, {"type", "signature_delta"}}},
                    {"index", index},
                    {"type", "content_block_delta"}});
      out += event({{"index", index++}, {"type", "content_block_stop"}});
    }
    if (!turn.text.empty()) {
      out += event(
          {{"content_block", {{"text", ""}, {"type", "text"}}}, {"index", index}, {"type", "content_block_start"}});
      // Small slices make the reader join deltas: "hello world" arrives as "hell", "o wo", "rld".
      for (std::size_t at = 0; at < turn.text.size(); at += 4) {
        out += event({{"delta", {{"text", turn.text.substr(at, 4)}, {"type", "text_delta"}}},
                      {"index", index},
                      {"type", "content_block_delta"}});
      }
      out += event({{"index", index++}, {"type", "content_block_stop"}});
    }
    if (turn.tool_use) {
      // A copy, because the script may be replayed. The block starts with an empty input; the real
      // arguments follow as JSON text in one delta.
      json start = *turn.tool_use;
      start["type"] = "tool_use";
      start["input"] = json::object();
      out += event({{"content_block", start}, {"index", index}, {"type", "content_block_start"}});
      out += event(
          {{"delta", {{"partial_json", base::wire_json((*turn.tool_use)["input"])}, {"type", "input_json_delta"}}},
           {"index", index},
           {"type", "content_block_delta"}});
      out += event({{"index", index++}, {"type", "content_block_stop"}});
    }
    out += event({{"delta", {{"stop_reason", turn.tool_use ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
                  {"type", "message_delta"},
                  {"usage", {{"output_tokens", 30}}}});
    out += event({{"type", "message_stop"}});
    return {200, out};
  }

  std::vector<nlohmann::json> requests;

 private:
  // The payload must have a string type, which is repeated as the event name. The blank line ends
  // the event.
  static std::string event(const nlohmann::json &payload) {
    return "event: " + payload["type"].get<std::string>() + "\ndata: " + base::wire_json(payload) + "\n\n";
  }

  std::vector<Turn> script_;
  std::size_t next_ = 0;
};

}  // namespace tessary::relay_testing
