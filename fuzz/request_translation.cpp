// Request translation: any JSON client body becomes the body for each upstream dialect,
// with the reasoning settings of several service families, or a refusal text.
//
// Input: one byte (bits 0-1: the upstream dialect, bit 2: a Messages client, bits 3-5:
// the service's base URL), then the client body.
//
// Dictionary: fuzz/dialects.dict
#include "dialects/request_translation.hpp"

#include <nlohmann/json.hpp>

#include "fuzz_json.hpp"
#include "json_mutator.hpp"
#include "store/settings.hpp"

using namespace tessary;

TESSARY_JSON_MUTATOR(1)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kProtocols[] = {"responses", "chat-completions", "anthropic-messages",
                                                    "anthropic-messages"};
  static constexpr const char *kBaseUrls[] = {
      "http://127.0.0.1:9/v1",        "https://api.deepseek.com/v1",
      "https://openrouter.ai/api/v1", "https://dashscope.aliyuncs.com/compatible-mode/v1",
      "https://api.minimax.io/v1",    "https://api.siliconflow.cn/v1",
      "https://llm.example.net/v1",   "https://coding.example.aliyuncs.com/v1"};
  const std::uint8_t choice = data[0];
  const std::string_view protocol = kProtocols[choice & 3];
  const bool client_speaks_messages = (choice & 4) != 0;
  store::Provider connection;
  connection.id = "fuzz";
  connection.base_url = kBaseUrls[(choice >> 3) & 7];
  connection.adapter = std::string(protocol);

  auto body = fuzzing::json_input(fuzzing::as_text(data + 1, size - 1));
  if (!body) return 0;
  Result<nlohmann::json> client_body = std::move(*body);
  std::optional<dialects::ToolCatalogue> tools;
  auto translated = dialects::translate_request_for_upstream(client_body, client_speaks_messages, protocol, connection,
                                                             tools, "fuzz-model", fuzzing::scratch().path());
  if (translated.ok()) (void)translated->dump();
  return 0;
}
