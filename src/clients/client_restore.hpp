#pragma once
// Undoing a takeover of a client's configuration from its evidence: exactly what the
// takeover changed goes back, whatever the user changed since stays, and a value the
// takeover wrote that someone else changed refuses the whole restore. The restore runs
// in two phases: every record of every client is checked and its restored text
// computed first; only when all pass are files written and evidence files removed, so
// a refusal writes nothing.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"

namespace tessary::clients {

inline constexpr const char *kEvidenceDamaged = "恢复账本损坏";
inline constexpr const char *kEvidenceFieldDamaged = "恢复字段损坏";
inline constexpr const char *kRestorePathMismatch = "客户端恢复路径不匹配，保留证据";
inline constexpr const char *kRestoreFileDeleted = "客户端配置被删除，保留恢复证据";
inline constexpr const char *kTomlEvidenceDamaged = "TOML 恢复证据损坏";
inline constexpr const char *kTomlEvidenceFieldDamaged = "TOML 恢复字段损坏";
inline constexpr const char *kTomlChangedOutside = "客户端 TOML 配置被外部修改，原文件与恢复证据已保留";
inline constexpr const char *kCopilotRestorePathMismatch = "Copilot 直连恢复路径不匹配，保留证据";
inline constexpr const char *kCopilotFileDeleted = "Copilot 配置被删除，保留直连恢复证据";

// <data dir>/client-wiring-<client id>.json, the evidence of a client's takeover.
std::filesystem::path client_wiring_evidence_path(const std::filesystem::path &data_dir, std::string_view client_id);
// <data dir>/client-direct-vscode.json, the evidence of the VS Code direct connection.
std::filesystem::path copilot_direct_evidence_path(const std::filesystem::path &data_dir);

// Restores one client, or with no id every client that has a configuration writer.
Status restore_managed_client_blocks(const ClientWiringState &state, std::optional<std::string_view> client_id);

// Undoes the VS Code direct connection.
Status restore_copilot_direct_models(const ClientWiringState &state);

}  // namespace tessary::clients
