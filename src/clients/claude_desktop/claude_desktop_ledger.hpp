#pragma once
// What the Claude Desktop sync changed, so that turning it off puts back exactly that.
//
// desktop-ledger.json in the data directory (two-space JSON, keys sorted):
//   configs         one per configuration file: {path, deploymentMode (the value before
//                   the sync, null when there was none), writtenMode, configExisted}
//   meta            _meta.json text before the sync, or null; metaExisted
//   profile         the profile file text before the sync, or null
//   writtenProfile  the profile written (its file holds exactly this value as two-space
//                   JSON), null while no profile is applied
//   appliedId       _meta.json's appliedId before the sync (null when there was none)
//   writtenMode     "3p" while the profile is applied, "1p" while Claude Desktop is held
//                   in its first-party mode
//   local           the profile points at the local gateway
//   aliases         alias -> model id, for the gateway to map Claude Desktop's names back
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::clients {

struct DesktopConfigRecord {
  std::string path;
  nlohmann::json deployment_mode;  // the value before, null when none
  nlohmann::json written_mode;
  bool config_existed = false;
};

struct DesktopLedger {
  std::vector<DesktopConfigRecord> configs;
  std::optional<std::string> meta;
  bool meta_existed = false;
  std::optional<std::string> profile;
  nlohmann::json written_profile;  // object, or null
  nlohmann::json applied_id;       // the value before, null when none
  std::string written_mode;
  bool local = false;
  nlohmann::json aliases = nlohmann::json::object();
};

// Nothing when the text is absent; a message when it is not a ledger.
Result<std::optional<DesktopLedger>> parse_desktop_ledger(const std::optional<std::string> &text);
std::string render_desktop_ledger(const DesktopLedger &ledger);

// The text a profile file holds when the application wrote `profile`.
std::string desktop_profile_text(const nlohmann::json &profile);

}  // namespace tessary::clients
