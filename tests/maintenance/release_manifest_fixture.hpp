#pragma once
// A release manifest of this machine's artifact, for the update tests that sign their
// own documents (the artifact identity is the maintenance layer's, so it stays here).
#include <string>

#include <nlohmann/json.hpp>

namespace tessary::testing {

// A manifest announcing `version` with one artifact of this platform.
nlohmann::json release_manifest(const std::string &version, const std::string &archive_url,
                                const std::string &archive_bytes);

}  // namespace tessary::testing
