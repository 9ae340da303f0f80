#pragma once
// A home with Claude Desktop's folders under $XDG_CONFIG_HOME (here <home>/.config), a
// data directory and a wiring state with the desktop sync turned on.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "catalog/connection_cache.hpp"
#include "clients/claude_desktop/claude_desktop_files.hpp"
#include "clients/wiring_fixture.hpp"

namespace tessary::testing {

class DesktopHome : public WiringHome {
 protected:
  void SetUp() override {
    WiringHome::SetUp();
    settings.claude_desktop["syncEnabled"] = true;
  }

  clients::ClientWiringState desktop_state() const {
    clients::ClientWiringState s = state();
    s.home = home();
    return s;
  }

  clients::ClaudeDesktopPaths paths() const { return clients::claude_desktop_paths(desktop_state()); }

  // The connection's stored model list, as the model directory leaves it.
  void store_models(const store::Provider &connection, const nlohmann::json &entries) {
    const nlohmann::json document{{"connectionId", catalog::connection_cache_key(store::write_provider(connection))},
                                  {"entries", entries}};
    write_file(catalog::connection_models_cache_path(data_dir(), connection.id), base::stored_json(document));
  }

  bool exists(const std::filesystem::path &path) const { return std::filesystem::exists(path); }
  nlohmann::json read_json(const std::filesystem::path &path) const {
    return nlohmann::json::parse(read_file(path), nullptr, false);
  }
};

}  // namespace tessary::testing
