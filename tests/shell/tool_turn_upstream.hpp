#pragma once
// A model service in one dialect ("anthropic-messages", "chat-completions" or
// "responses") that leads a coding client through one turn with a tool: a request that
// offers one of the tools it knows is answered with a call of that tool; a request that
// carries the tool's output back (it holds `result_marker`) is answered with
// kToolTurnFinalText; anything else a client asks on the side (titles, routing checks,
// model lists, token counts) gets a short answer. Answers are streamed when the request
// asks for it, and every answer reports its token usage. Like the strictest services of
// its dialect it refuses (400) a conversation with an assistant turn that says nothing,
// or (Chat) with two assistant turns in a row.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"

namespace tessary::testing {

inline constexpr const char *kToolTurnFinalText = "Tessary final answer 4821";
// The usage every answer reports.
inline constexpr int kToolTurnInputTokens = 21;
inline constexpr int kToolTurnOutputTokens = 6;

class ToolTurnUpstream {
 public:
  struct ToolCall {
    std::string name;
    nlohmann::json arguments;
  };

  ToolTurnUpstream(std::string dialect, std::vector<ToolCall> calls, std::string result_marker);
  ToolTurnUpstream(const ToolTurnUpstream &) = delete;
  ToolTurnUpstream &operator=(const ToolTurnUpstream &) = delete;

  std::string url(const std::string &path = "") const { return server_.url(path); }
  // The tool it called ("" before any call), and whether the tool's output came back.
  std::string called_tool() const;
  bool output_returned() const;
  // Method and path of every request, in arrival order, for failure messages.
  std::vector<std::string> seen() const;
  // Why requests were refused, in arrival order.
  std::vector<std::string> refusals() const;
  // How many requests carried the tool's output back.
  std::size_t outputs_returned() const;

 private:
  void serve(FakeStream &stream);

  std::string dialect_;
  std::vector<ToolCall> calls_;
  std::string result_marker_;
  mutable std::mutex mutex_;
  std::string called_;
  bool returned_ = false;
  std::size_t outputs_returned_ = 0;
  std::vector<std::string> refusals_;
  std::vector<std::string> seen_;
  FakeHttpServer server_;  // last: it serves until destroyed, before the rest goes
};

}  // namespace tessary::testing
