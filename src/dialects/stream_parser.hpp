#pragma once
// Assembles the whole text of an upstream's event stream into the single answer the
// same upstream would have given without streaming, in the upstream's own dialect.
//
// Each dialect has an explicit completion condition (a Responses completion event, a
// known Chat finish reason, a Messages stop reason plus "message_stop"); a body that
// ends before it fails with a message, so a truncated answer is never passed on as a
// finished one.
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessary::dialects {

// `protocol` is "responses", "chat-completions", or anything else for Anthropic
// Messages. `model` names the answer until the stream says otherwise.
Result<nlohmann::json> parse_upstream_stream(std::string_view body, std::string_view protocol, std::string_view model);

// The same assembly for a relay that reads the events while they arrive, so that the
// body is parsed once: each piece goes in as it comes, and the events it completes
// come back for the relay to look at. Reading stops at the completion event (later
// pieces give no events) or at the first failure, which finish() then answers.
class UpstreamStreamAssembly {
 public:
  UpstreamStreamAssembly(std::string_view protocol, std::string_view model);
  ~UpstreamStreamAssembly();
  UpstreamStreamAssembly(const UpstreamStreamAssembly &) = delete;
  UpstreamStreamAssembly &operator=(const UpstreamStreamAssembly &) = delete;

  Result<std::vector<nlohmann::json>> feed(std::string_view piece);
  // The body ended: the answer parse_upstream_stream gives for the same body.
  Result<nlohmann::json> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessary::dialects
