#include "clients/import/import_entries.hpp"

#include <algorithm>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "clients/claude/claude_provider.hpp"
#include "clients/codex/codex_toml.hpp"
#include "net/url_parts.hpp"
#include "store/settings.hpp"

namespace tessary::clients {
using nlohmann::json;
namespace {

constexpr const char *kOpenaiBase = "https://api.openai.com/v1";

struct PlanEndpoint {
  const char *base_url;
  const char *preset;
};

// The coding plans' published endpoints, OpenAI and Anthropic forms.
constexpr PlanEndpoint kCodingPlans[] = {
    {"https://coding.dashscope.aliyuncs.com/v1", "qwen-coding-plan"},
    {"https://coding.dashscope.aliyuncs.com/apps/anthropic", "qwen-coding-plan"},
    {"https://open.bigmodel.cn/api/coding/paas/v4", "zhipu-coding-plan"},
    {"https://open.bigmodel.cn/api/anthropic", "zhipu-coding-plan"},
    {"https://api.z.ai/api/coding/paas/v4", "zai-coding-plan"},
    {"https://api.z.ai/api/anthropic", "zai-coding-plan"},
    {"https://api.kimi.com/coding/v1", "kimi-coding-plan"},
    {"https://api.kimi.com/coding", "kimi-coding-plan"},
};

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string lower(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool host_is_or_under(const std::string &host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

// Hosts of subscription services whose sessions cannot be carried over as a key.
bool is_subscription_service(const net::UrlParts &url) {
  const std::string host = lower(url.host);
  if (host_is_or_under(host, "chatgpt.com") && url.path.starts_with("/backend-api")) return true;
  return host_is_or_under(host, "githubcopilot.com") || host == "api2.cursor.sh" || host == "api.cursor.sh" ||
         host_is_or_under(host, "grok.com");
}

std::optional<int> port_number(const std::string &text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  return port;
}

std::string text_at(const json &object, std::string_view name) {
  return std::string(base::json_text_member(object, name));
}

std::string fingerprint_of(std::string_view source, const ImportCandidate &c) {
  std::string material(source);
  for (const std::string &part : {c.adapter, without_trailing_slashes(c.base_url), c.key}) {
    material.push_back('\n');
    material += part;
  }
  return base::sha256_hex(material);
}

std::string classify_reason(const ImportCandidate &c, const std::set<int> &proxy_ports) {
  if (c.key.find('$') != std::string::npos || c.key.find('`') != std::string::npos || c.key.starts_with("{env:") ||
      c.key.starts_with("{file:"))
    return "密钥来自环境变量、文件或命令，请手动配置";
  auto url = net::parse_url_parts(c.base_url);
  if (!url) return "API 地址无效";
  if (url->has_credentials || url->has_query || url->has_fragment) return "API 地址包含不支持的认证或参数";
  const std::string host = lower(url->host);
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") {
    auto port = port_number(url->port);
    if (port && ((*port >= 45233 && *port <= 45242) || proxy_ports.contains(*port)))
      return "指向配置管理器本地代理，不能作为上游导入";
  }
  if (is_subscription_service(*url) || c.key.starts_with("sk-ant-oat")) return "此条目需要重新登录订阅账号";
  if (c.key == "PROXY_MANAGED" || c.key == "PROXY_MANAGED_TOKEN" || c.key == "VUDOZI_MANAGED")
    return "只有本地代理占位密钥，不能导入";
  if (c.key.empty()) return "没有可迁移的 API Key，请重新登录订阅或手动配置";
  return {};
}

std::string preset_for(const std::string &base_url) {
  const std::string url = without_trailing_slashes(base_url);
  for (const PlanEndpoint &plan : kCodingPlans)
    if (url == plan.base_url) return plan.preset;
  return "custom";
}

json provider_of(std::string_view fingerprint, const ImportCandidate &c) {
  store::Provider p;
  p.id = "import-" + std::string(fingerprint.substr(0, 16));
  p.display_name = c.name;
  p.provider_preset = preset_for(c.base_url);
  p.base_url = c.base_url;
  p.bearer_token = c.key;
  p.adapter = c.adapter;
  if (!c.models.empty()) p.codex_model = c.models.front();
  return store::write_provider(p);
}

}  // namespace

json ImportItem::to_json() const {
  json out = {{"fingerprint", fingerprint}, {"name", name},     {"baseUrl", base_url},
              {"adapter", adapter},         {"status", status}, {"reason", reason}};
  if (!account_kind.empty()) out["accountKind"] = account_kind;
  return out;
}

ImportCandidate read_claude_env_entry(std::string name, const json &settings) {
  ImportCandidate c;
  c.name = std::move(name);
  c.adapter = "anthropic-messages";
  const json *env = base::json_member(settings, "env");
  if (env == nullptr || !env->is_object()) {
    c.unsupported = "Claude 配置格式不受支持，原文件已保留";
    return c;
  }
  c.base_url = text_at(*env, "ANTHROPIC_BASE_URL");
  if (c.base_url.empty()) c.base_url = kOfficialAnthropicBase;
  c.key = text_at(*env, "ANTHROPIC_AUTH_TOKEN");
  if (c.key.empty()) c.key = text_at(*env, "ANTHROPIC_API_KEY");
  for (const char *model :
       {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
        "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_FABLE_MODEL", "ANTHROPIC_SMALL_FAST_MODEL"}) {
    std::string id = text_at(*env, model);
    if (!id.empty() && std::find(c.models.begin(), c.models.end(), id) == c.models.end()) c.models.push_back(id);
  }
  // A key a helper command hands out, or a login's OAuth token, is no key to carry over.
  if (base::json_member(settings, "apiKeyHelper") != nullptr || base::json_member(*env, "CLAUDE_CODE_OAUTH_TOKEN") ||
      base::json_member(*env, "CLAUDE_CODE_USE_BEDROCK") || base::json_member(*env, "CLAUDE_CODE_USE_VERTEX"))
    c.unsupported = "此认证方式暂不支持导入";
  else if (base::json_member(*env, "ANTHROPIC_CUSTOM_HEADERS") != nullptr)
    c.unsupported = "含自定义请求覆盖，暂不支持完整导入";
  return c;
}

ImportCandidate read_codex_toml_entry(std::string name, std::string_view toml_text_in, const json &auth,
                                      std::string provider_id) {
  ImportCandidate c;
  c.name = std::move(name);
  c.adapter = "responses";
  auto document = parse_codex_toml(toml_text_in);
  if (!document.ok()) {
    c.unsupported = "此条目 TOML 无法解析";
    return c;
  }
  if (provider_id.empty()) provider_id = toml_text(document->get({"model_provider"})).value_or("openai");
  if (auto model = toml_text(document->get({"model"}))) c.models.push_back(*model);
  if (c.name.empty()) c.name = toml_text(toml_get_nested(*document, provider_id, "name")).value_or(provider_id);
  c.base_url = toml_text(toml_get_nested(*document, provider_id, "base_url")).value_or("");
  if (c.base_url.empty() && provider_id == "openai")
    c.base_url = toml_text(document->get({"openai_base_url"})).value_or(kOpenaiBase);
  const std::string wire = toml_text(toml_get_nested(*document, provider_id, "wire_api")).value_or("responses");
  if (wire == "chat") c.adapter = "chat-completions";
  c.key = toml_text(toml_get_nested(*document, provider_id, "experimental_bearer_token")).value_or("");
  if (c.key.empty()) c.key = text_at(auth, "OPENAI_API_KEY");
  if (toml_get_nested(*document, provider_id, "env_key"))
    c.unsupported = "密钥来自环境变量，请手动配置";
  else if (toml_get_nested(*document, provider_id, "http_headers") ||
           toml_get_nested(*document, provider_id, "env_http_headers"))
    c.unsupported = "含自定义请求头，暂不支持完整导入";
  else if (wire != "responses" && wire != "chat")
    c.unsupported = "此接口协议暂不支持导入";
  return c;
}

ImportCandidate read_options_entry(std::string name, const json &entry) {
  ImportCandidate c;
  c.name = std::move(name);
  const json *options = base::json_member(entry, "options");
  if (options == nullptr || !options->is_object()) {
    c.unsupported = "此客户端配置格式暂不支持导入";
    return c;
  }
  c.base_url = text_at(*options, "baseURL");
  const json *key = base::json_member(*options, "apiKey");
  if (key != nullptr && key->is_string()) c.key = key->get<std::string>();
  const std::string format = text_at(entry, "apiFormat");
  const std::string npm = text_at(entry, "npm");
  if (format == "openai_chat" || (format.empty() && npm == "@ai-sdk/openai-compatible"))
    c.adapter = "chat-completions";
  else if (format == "anthropic_messages" || (format.empty() && npm == "@ai-sdk/anthropic"))
    c.adapter = "anthropic-messages";
  else if (format == "openai_responses" || (format.empty() && npm == "@ai-sdk/openai"))
    c.adapter = "responses";
  else if (format == "gemini" || npm == "@ai-sdk/google")
    c.unsupported = "原生 Gemini 协议暂不支持导入";
  else
    c.unsupported = "此接口协议暂不支持导入";
  if (const json *models = base::json_member(entry, "models"); models != nullptr && models->is_object())
    for (const auto &[id, _] : models->items()) c.models.push_back(id);
  // A key the client resolves at run time (environment, file or command) is not a value.
  if (!c.unsupported && (key != nullptr && !key->is_string()))
    c.unsupported = "密钥来自环境变量或命令，请手动配置";
  else if (!c.unsupported && !c.key.empty() && !is_literal_secret(c.key))
    c.unsupported = "密钥来自环境变量或命令，请手动配置";
  return c;
}

bool is_literal_secret(std::string_view key) {
  if (key.starts_with("{env:") || key.starts_with("{file:") || key.starts_with("$") || key.starts_with("!"))
    return false;
  // An upper-case identifier such as OPENAI_API_KEY names a variable, not a key.
  const bool variable_name = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }) && key.find('_') != std::string_view::npos;
  return !variable_name || key == "PROXY_MANAGED" || key == "PROXY_MANAGED_TOKEN" || key == "VUDOZI_MANAGED";
}

ImportCandidate read_grok_build_entry(std::string name, const json &entry) {
  ImportCandidate c;
  c.name = std::move(name);
  c.base_url = text_at(entry, "base_url");
  if (c.base_url.empty()) c.base_url = "https://api.x.ai/v1";
  const std::string backend = text_at(entry, "api_backend");
  c.adapter = backend == "responses" ? "responses" : "chat-completions";
  const std::string model = text_at(entry, "model");
  if (!model.empty()) c.models.push_back(model);
  const json *key = base::json_member(entry, "api_key");
  if (key != nullptr && key->is_string()) c.key = key->get<std::string>();
  if (backend != "responses" && backend != "chat" && backend != "chat-completions")
    c.unsupported = "此接口协议暂不支持导入";
  else if (c.models.empty())
    c.unsupported = "没有找到 Grok Build 自定义模型，请重新登录或手动配置";
  else if (c.key.empty() || !is_literal_secret(c.key))
    c.unsupported = "密钥来自环境变量或未配置，请手动配置";
  return c;
}

ImportCandidate read_package_entry(std::string name, const json &entry) {
  json options_form = entry;
  const json *settings = base::json_member(entry, "settings");
  options_form["options"] = settings != nullptr ? *settings : json();
  const std::string package = text_at(entry, "package");
  if (package.find("openai-compatible") != std::string::npos)
    options_form["apiFormat"] = "openai_chat";
  else if (package.find("anthropic") != std::string::npos)
    options_form["apiFormat"] = "anthropic_messages";
  else if (package.find("openai") != std::string::npos)
    options_form["apiFormat"] = "openai_responses";
  else if (package.find("google") != std::string::npos || package.find("gemini") != std::string::npos)
    options_form["apiFormat"] = "gemini";
  else
    options_form["apiFormat"] = "other";
  return read_options_entry(std::move(name), options_form);
}

ImportItem classify_import_candidate(std::string_view source, const ImportCandidate &c,
                                     const std::set<int> &proxy_ports) {
  ImportItem item;
  item.fingerprint = fingerprint_of(source, c);
  item.name = c.name;
  item.base_url = c.base_url;
  item.adapter = c.adapter;
  item.key = c.key;
  std::string reason = c.unsupported.value_or("");
  if (reason.empty()) reason = classify_reason(c, proxy_ports);
  if (!reason.empty()) {
    item.status = "unsupported";
    item.reason = std::move(reason);
    return item;
  }
  item.provider = provider_of(item.fingerprint, c);
  item.status = c.paused ? "paused" : "new";
  item.reason = c.paused ? "来源中已停用" : "";
  return item;
}

bool is_duplicate_import_entry(const ImportItem &a, const ImportItem &b) {
  return a.adapter == b.adapter && without_trailing_slashes(a.base_url) == without_trailing_slashes(b.base_url) &&
         a.key == b.key;
}

}  // namespace tessary::clients
