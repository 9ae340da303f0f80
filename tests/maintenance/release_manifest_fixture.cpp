/*
 * Builds the unsigned JSON of a release manifest with a single file entry, taking the size and the
 * digest from the archive bytes it is handed, so that a caller can sign a document that fits those
 * bytes.
 */
#include "maintenance/release_manifest_fixture.hpp"

#include "base/digest.hpp"
#include "maintenance/release_manifest.hpp"

namespace tessary::testing {

nlohmann::json release_manifest(const std::string &version, const std::string &archive_url,
                                const std::string &archive_bytes) {
  const auto &identity = maintenance::this_platform_identity();
  // The tag is the version text with a "v" put in front, unchecked: "1.2.3" gives "v1.2.3", and
  // "v1.2.3" gives "vv1.2.3".
  return {{"schemaVersion", 1},
          {"channel", "release"},
          {"version", version},
          {"tag", "v" + version},
          {"releaseSeries", "native-v1"},
          {"changelog", "notes"},
          {"publishedAt", "2025-01-01"},
          {"files", nlohmann::json::array({{{"platform", identity.platform},
                                            {"arch", identity.arch},
                                            {"kind", identity.kind},
                                            {"name", identity.name},
                                            {"url", archive_url},
                                            {"size", archive_bytes.size()},
                                            {"sha256", base::sha256_hex(archive_bytes)}}})}};
}

}  // namespace tessary::testing
