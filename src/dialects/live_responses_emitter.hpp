#pragma once
// The Responses events of a live relay: output items opened while the upstream
// streams, their deltas, and at the end the closing of every item against the final
// answer. Events are numbered from 0 without gaps; every frame is also kept as the
// client's text.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "dialects/tool_catalogue.hpp"

namespace tessary::dialects {

class ResponsesEmitter {
 public:
  using FrameSink = std::function<void(std::string)>;
  enum class DeltaKind { text, reasoning };

  // `tools` must outlive the emitter.
  ResponsesEmitter(std::string response_id, const ToolMap &tools, FrameSink sink);

  const std::string &response_id() const { return response_id_; }
  std::string &client_text() { return client_text_; }

  // Completes the event with "type" and "sequence_number" and sends it.
  void emit_live_event(std::string_view event_name, nlohmann::json &&event);
  // The output index of the item with this key; a new key opens the item
  // ("response.output_item.added").
  std::size_t register_output_item(const std::string &key, nlohmann::json item);
  // A piece of answer text or reasoning summary; nothing for an empty piece.
  void emit_text_delta(DeltaKind kind, std::string_view text);
  // A piece of the tool call with the upstream's index `index`. The call is opened
  // once its name is a known tool and its id is known; its arguments stream from then.
  void emit_tool_call_delta(std::uint64_t index, std::string_view call_id, std::string_view name,
                            std::string_view arguments);

  // Closes every live item against the final response object, then sends the final
  // items that never streamed, and sets the object's "output" to the items in the
  // order sent. A disagreement fails with its message (nothing further is sent).
  Status close_items(nlohmann::json &final_object);
  // "response.failed" with the error code and message.
  void emit_failure(std::string_view code, std::string_view message);

 private:
  struct LiveItem {
    std::string key;
    nlohmann::json item;
    std::string streamed;
  };
  struct ToolAccumulator {
    std::string call_id;
    std::string name;
    std::string arguments;
  };

  Status close_live_item(const LiveItem &live, nlohmann::json &final_items, nlohmann::json &output);
  void close_text_item(const nlohmann::json &item, std::size_t output_index, std::string_view streamed,
                       std::string_view final_text);
  void close_tool_item(const nlohmann::json &item, std::size_t output_index, std::string_view streamed,
                       std::string_view final_text);
  void emit_unstreamed_item(const nlohmann::json &item, std::size_t output_index);

  std::string response_id_;
  const ToolMap &tools_;
  FrameSink sink_;
  std::vector<LiveItem> items_;
  std::map<std::uint64_t, ToolAccumulator> tool_calls_;
  std::uint32_t sequence_ = 0;
  std::string client_text_;
};

}  // namespace tessary::dialects
