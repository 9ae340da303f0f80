#pragma once
// Model-API handling: every request the intake classified as a model-API call comes
// here. Codex's and Claude's own Responses and Messages requests pass on untouched and
// unread (the fast path); requests of the catalogued clients and of the Chat
// Completions and Gemini dialects are read, given the client's route and converted to
// the Responses form (the slow path), and their answers converted back.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "gateway/gateway_message.hpp"
#include "gateway/routing_snapshot.hpp"

namespace tessary::gateway {

inline constexpr std::size_t kGeminiModelListLimit = 4194304;
inline constexpr std::size_t kConvertedAnswerLimit = 33554432;
// Set by the forwarding stages on an answer already in the Chat Completions form;
// removed here before the client sees it.
inline constexpr std::string_view kNativeChatHeader = "x-tsy-native-chat";

// Never fails: every refusal is an answer in the client's dialect.
boost::asio::awaitable<GatewayResponse> handle_api_request(std::shared_ptr<GatewayState> state, GatewayRequest request);

// The query's "&"-separated pairs whose key is neither "key" nor "alt", in their
// order, joined with "&".
std::string filter_query_pairs(std::string_view query);

// One Gemini model entry per element of an OpenAI-style model list that has a text
// "id": {"name": "models/<id>", "displayName": id, "supportedGenerationMethods":
// ["generateContent", "streamGenerateContent"]}.
nlohmann::json gemini_models_list(const nlohmann::json &data);

}  // namespace tessary::gateway
