#pragma once
// Testing a configured model service before it is offered to the coding clients: one
// tiny question (or, with no model known, the model list) and a small verdict of what
// came back; and the model directory of an official OpenAI or ChatGPT connection. Both
// run without the application lock; the caller passes the values they need.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "store/settings.hpp"

namespace tessary::clients {

// Probe answers are read up to this many bytes.
inline constexpr std::size_t kProbeBodyLimit = 2'097'152;
inline constexpr std::string_view kProbeQuestion = "What is 2 + 2?";

struct ProbeContext {
  std::filesystem::path data_dir;
  // The dialect a connection's model is spoken in upstream, or the fallback given
  // (decided by the gateway from the connection's adapter and the model directories).
  std::function<std::string(const store::Provider &, std::string_view model, std::string_view fallback)>
      resolve_protocol;
  std::chrono::milliseconds timeout{30000};
  // Proxies from the environment; tests talking to loopback fakes switch them off.
  bool use_proxy = true;
};

// The verdict {status, providerId, providerName, protocol, httpStatus, failureReason}
// for the connection and the model (the connection's configured model when none is
// given), with failureText, a message-table text, when the reason has one ("refused").
// The probe never fails: every problem is a verdict.
nlohmann::json probe_provider_connection(const ProbeContext &context, const store::Provider &connection,
                                         const std::optional<std::string> &model);

// The models an official connection offers, as model entries (a JSON array).
Result<nlohmann::json> fetch_official_model_directory(const ProbeContext &context, const store::Provider &connection,
                                                      const std::optional<std::string> &account_id,
                                                      std::string_view bearer_token);

// Letters, digits and "-._~" as they are; any other byte as "%XX" (upper-case hex).
std::string percent_encode_char(unsigned char byte);
// A string that is not blank once trimmed.
bool has_text(const nlohmann::json &value);
// `has_text`, or an array with an element whose "text" member has text.
bool model_list_has_text(const nlohmann::json &value);

}  // namespace tessary::clients
