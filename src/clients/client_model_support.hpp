#pragma once
// Whether an installed client is recent enough to take a model configuration: Cline
// needs its command-line program or an extension of major version 4 or later, VS Code
// version 1.122 or later. Every other client qualifies once installed.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "clients/client_search.hpp"

namespace tessary::clients {

// How many sub-folders of an application root are examined for a VS Code install.
inline constexpr std::size_t kVscodeScanLimit = 64;
// The largest package.json or product.json that is read.
inline constexpr std::size_t kManifestLimitBytes = 4 * 1024 * 1024;

// `id` (canonicalised; a remembered location confines the search) can take a model
// configuration.
bool client_supports_model_config(const ClientSearchContext &context, std::string_view id);

// The Cline extension in `dir` is version 4 or later: package.json is an object named
// "claude-dev" or "cline" whose version's first part is a number of at least 4.
bool cline_extension_supported(const std::filesystem::path &dir);

}  // namespace tessary::clients
