/*
 * Locates config.toml in a Codex home and loads it for editing, keeping the exact text beside the
 * document parsed from it.
 */
#include "clients/codex/codex_config.hpp"

#include "clients/client_config_rules.hpp"
#include "clients/codex/codex_toml.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {

std::filesystem::path codex_config_path(const std::filesystem::path &codex_home) { return codex_home / "config.toml"; }

Result<CodexConfig> read_codex_config_document(const std::filesystem::path &codex_home) {
  const std::filesystem::path path = codex_config_path(codex_home);
  TSY_TRY(refuse_symlinked_config_path(path));
  TSY_ASSIGN_OR_RETURN(auto text, read_client_config_file(path));
  // A missing file becomes empty text and goes through the same parser, so absence is not an
  // error.
  CodexConfig config{text.value_or(""), TomlDocument()};
  TSY_ASSIGN_OR_RETURN(auto document, parse_codex_toml(config.text));
  config.document = std::move(document);
  return config;
}

}  // namespace tessary::clients
