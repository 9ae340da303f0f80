#pragma once
// The first half of forwarding a model request: the values every later step reads, and
// every change made to the body before it goes upstream. The body is parsed once; its
// received bytes go upstream unchanged unless a step changed the tree (or the request
// must be re-encoded anyway), so the common same-dialect request costs one parse.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "dialects/continuation.hpp"
#include "dialects/tool_catalogue.hpp"
#include "gateway/gateway_message.hpp"
#include "gateway/routing_snapshot.hpp"

namespace tessary::gateway {

inline constexpr std::size_t kForwardBodyLimit = 16777216;
inline constexpr std::string_view kCompactionDirective =
    "\nYou are performing a CONTEXT CHECKPOINT COMPACTION. Output only a concise handoff summary including "
    "progress, decisions, user constraints, next steps and critical references.";

// Values of one request, fixed before its body is changed.
struct ForwardValues {
  bool messages_client = false;  // the path ends with "/messages" or begins with "/claude-desktop/"
  RouteTargetPtr target;
  bool subscription = false;
  std::uint64_t start_ms = 0;
  std::uint64_t request_number = 0;
  std::string client_name;
  std::string session_key;  // "" when the client names no session
  std::string conversation_key;
  bool get = false;
  bool wham = false;
  std::string client_label;       // "anthropic-messages" or "responses"
  std::string upstream_protocol;  // "responses", "chat-completions" or "anthropic-messages"
  bool native_chat = false;
  bool transformed = false;
  bool compaction_emulated = false;
  bool stream_requested = false;
};

// The conversation key: "{client}:{session key}", or "{client}:request-{start}-{n}".
std::string conversation_key_for(std::string_view client_name, std::string_view session_key, std::uint64_t start_ms,
                                 std::uint64_t request_number);

// A Responses request turned into the plain summary request of an emulated compaction.
nlohmann::json compaction_summary_request(const nlohmann::json &body);

// Input items kept by the compaction emulation and the tool filters.
bool is_plain_input_item(const nlohmann::json &item);
bool is_not_additional_tools_item(const nlohmann::json &item);

// What the continuation store needs to know of a target.
dialects::ContinuationConnection continuation_connection(const RouteTarget &target);

// What preparation needs besides the values.
struct PreparationInput {
  std::filesystem::path data_root;
  std::filesystem::path codex_home;
  std::optional<std::string> model_override;
  std::string_view path;
  std::string_view query;
};

// The request as it goes upstream.
struct PreparedRequest {
  // The body as parsed and changed; null when the body is not JSON. For a transformed
  // request, the Responses-form body before translation.
  nlohmann::json body;
  bool body_is_json = false;
  // The translated body for a transformed request (what is sent), else null.
  nlohmann::json translated;
  std::string bytes;  // the bytes sent
  std::string client_model;
  std::string query;  // after the "beta" pair rule
  std::string url;
  std::optional<dialects::ToolCatalogue> tools;
  bool model_remapped = false;
  bool history_restored = false;

  // The body as sent.
  const nlohmann::json &sent_body() const { return translated.is_null() ? body : translated; }
  nlohmann::json &sent_body_mut();
  // The body's "model" as sent, "" when it has none.
  std::string sent_model() const;
};

// Moves `body` out for an owner that keeps it; what stays is an object with only its
// "model", which is all `PreparedRequest::sent_model` reads afterwards.
nlohmann::json take_keeping_model(nlohmann::json &body);

// The request as it goes upstream: aliases, the model override and the continuation,
// then the path check, then each rule of the target's backend. A refusal is the answer
// to give.
std::variant<PreparedRequest, GatewayResponse> prepare_request(const ForwardValues &values,
                                                               const PreparationInput &input,
                                                               std::optional<nlohmann::json> parsed,
                                                               std::string received);

}  // namespace tessary::gateway
