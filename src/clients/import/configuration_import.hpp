#pragma once
// The import preview: reads other tools' files read-only, turns every connection or login
// found into an item with a status and a reason, and answers them with the SHA-256 of
// the settings text the preview was computed against, which the apply step checks.
//
// Answer: {"targetDigest": hex, "sources": [{"source", "name", "path", "found", "error"
// (message or null), "items": [{"fingerprint", "name", "baseUrl", "adapter", "status",
// "reason", "accountKind"?}]}]}.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "clients/import/import_sources.hpp"

namespace tessary::clients {

struct ClientWiringState;

inline constexpr std::size_t kImportSourceLimit = 64;

struct ImportSource {
  std::string source;
  std::string name;
  std::filesystem::path path;
  bool found = false;
  std::optional<std::string> error;
  std::vector<ImportItem> items;
};

struct ImportPreview {
  std::string target_digest;
  std::vector<ImportSource> sources;
  nlohmann::json to_json() const;
};

// `arguments`: {"sources": [{"source": id, "path": absolute path}]}; without sources the
// default places are scanned.
Result<ImportPreview> preview_configuration_import(const ClientWiringState &state, const nlohmann::json &arguments,
                                                   const ImportLoginChecks &logins);

// The default sources for this state: CC Switch, Vudozi, the older settings, Codex's
// login and each client's configuration files.
std::vector<std::pair<std::string, std::filesystem::path>> default_import_sources(const ClientWiringState &state);

}  // namespace tessary::clients
