#pragma once
// Claude clients name models by family ("claude-sonnet-4-6", "opus"); a connection
// maps families to the models it serves, and Claude Desktop's written profile maps
// its own aliases.
#include <filesystem>
#include <string>
#include <string_view>

#include "store/settings.hpp"

namespace tessary::gateway {

// The model a Claude client's `model` stands for: the model without its "[1m]" marker
// (M); Claude Desktop's alias for M from `desktop-ledger.json` in `data_dir`; M when
// the connection's "claudeModels" serves it, when the profile lists it or when the
// request came through Claude Desktop; otherwise the connection's model for the first
// family ("fable", "opus", "sonnet", "haiku") that M or "claude-" + family begins M.
std::string map_claude_model_alias(const std::filesystem::path &data_dir, const store::Provider &connection,
                                   std::string_view model, bool via_claude_desktop);

}  // namespace tessary::gateway
