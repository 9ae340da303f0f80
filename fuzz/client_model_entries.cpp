// Model lists from services and subscriptions: every builder takes any element, and an
// entry it yields always has a non-empty id and protocols from the three the clients
// speak; the list normalisation takes any list with any catalog records.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "clients/model_entries.hpp"
#include "fuzz_json.hpp"

using namespace tessary;
using nlohmann::json;

namespace {

void check(const std::optional<json> &entry) {
  if (!entry) return;
  const json *id = entry->contains("id") ? &(*entry)["id"] : nullptr;
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string &>().empty()) std::abort();
  const json &protocols = (*entry)["protocols"];
  if (!protocols.is_array() || protocols.empty()) std::abort();
  for (const auto &p : protocols)
    if (p != "openai-responses" && p != "chat-completions" && p != "anthropic-messages") std::abort();
}

void build_all(const json &element) {
  check(clients::official_model_entry(element));
  check(clients::chatgpt_models_from_directory(element));
  check(clients::anthropic_model_entry(element));
  check(clients::xai_model_entry(element));
  check(clients::copilot_models_from_endpoint(element));
  check(clients::cursor_models_from_directory(element));
  if (element.is_string()) check(clients::imported_model_entry(element.get<std::string>(), "auto"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto input = fuzzing::json_input(fuzzing::as_text(data, size));
  if (!input) return 0;
  build_all(*input);
  if (input->is_array())
    for (const auto &element : *input) build_all(element);
  (void)clients::protocol_from_api_format(*input);
  for (const char *adapter : {"auto", "chat-completions", "responses"}) {
    for (const auto &entry : clients::normalize_provider_model_list(*input, adapter, *input)) check(entry);
  }
  return 0;
}
