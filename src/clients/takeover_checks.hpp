#pragma once
// What Codex and Claude Code are connected to now, read from their own files, and
// whether taking them over would lose something: a provider that cannot be reproduced,
// an address that cannot be reached, a chain through another local proxy. Each check
// answers a message, nothing to take over, or the connection that describes the
// client's current service. Only check_client_config_dir writes (a missing directory).
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"
#include "store/settings.hpp"

namespace tessary::clients {

inline constexpr const char *kCodexProviderMissing = "当前 Codex 服务缺少配置，请在客户端补齐后重试";
inline constexpr const char *kCodexBaseUrlMissing = "当前 Codex 服务缺少 API 地址，请在客户端补齐后重试";
inline constexpr const char *kCodexBaseUrlInvalid = "当前 Codex API 地址无效，原配置已保留";
inline constexpr const char *kCodexBehindLocalProxy =
    "当前 Codex 仍依赖其他本地代理，配置已保留；请在模型页选择目标服务并备份接管，再重启 Codex 后打开原会话";
inline constexpr const char *kCodexWireApiUnsupported = "当前 Codex 协议暂不支持 Trace，原配置已保留";
inline constexpr const char *kCodexExternalKept = "外部 Codex 连接已保留，请在设置中明确选择服务后接管";
inline constexpr const char *kCodexAuthDamaged = "auth.json 损坏，登录状态已保留";
inline constexpr const char *kClaudeBaseUrlInvalid = "无效 Claude API 地址，配置已保留";
inline constexpr const char *kClaudeBehindLocalProxy = "Claude 依赖其他本地代理，请先恢复直连";
inline constexpr const char *kClientLoginChanged = "客户端登录已更改，请重新加载模型目录";
inline constexpr const char *kUnreadableAddress = "API 地址无法解析，原配置已保留";

// The connection Codex uses through its own configuration (`model_providers.<id>`).
Result<std::optional<store::Provider>> check_codex_takeover(const ClientWiringState &state);

// Codex's built-in OpenAI provider: its address and its own login or key.
struct ExternalCodexConnection {
  store::Provider connection;
  bool chatgpt_login = false;  // the credential is the ChatGPT login's access token
};
Result<std::optional<ExternalCodexConnection>> external_codex_connection(const ClientWiringState &state);
// The same, the connection only.
Result<std::optional<store::Provider>> check_codex_external_connection(const ClientWiringState &state);

// The service Claude Code's settings or its signed-in credentials point at.
Result<std::optional<store::Provider>> check_claude_takeover(const ClientWiringState &state);

// "chatgpt", "api-key" or "unknown" (also for an unreadable or damaged auth.json).
std::string codex_auth_kind(const ClientWiringState &state);

// What Codex is signed in with, for noticing a change of login.
struct CodexSignInSnapshot {
  std::optional<store::Provider> external;
  std::string chatgpt_account_id;
  std::optional<nlohmann::json> models_cache;  // models_cache.json, when it reads as JSON
  std::string model;                           // config.toml's top-level `model`
};
// Refuses with kClientLoginChanged when the external connection's ChatGPT token is no
// longer the one in auth.json.
Result<CodexSignInSnapshot> check_client_login_unchanged(const ClientWiringState &state, bool include_external);

// Validates the configuration directory of "codex" or "claude" and creates it (one
// level, owner-only) when it is missing and no restore ledger of the client exists.
Status check_client_config_dir(const ClientWiringState &state, std::string_view client);

// Claude Code's settings.json: the resolved path, else settings.json in the
// configuration directory.
std::filesystem::path claude_settings_file(const ClientWiringState &state);
// The settings object (missing or blank = {}); kClaudeSettingsDamaged unless it is an
// object whose `env`, when present, is an object.
Result<nlohmann::json> read_claude_settings(const ClientWiringState &state);
// The selected Claude connection's `claudeModels` when it has them, else the settings'.
nlohmann::json claude_route_state(const ClientWiringState &state);
// apply_claude_code_provider at the resolved settings path.
Status apply_claude_code_provider_at_settings_path(const ClientWiringState &state, bool takeover);

}  // namespace tessary::clients
