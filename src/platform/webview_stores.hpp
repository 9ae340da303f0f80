#pragma once
// The web view's named website data stores of isolated self-test runs: each store is
// identified by a UUID derived from the run's data root, so a test of data that survives
// a restart never touches the user's real store. On this platform a named store is a
// pair of folders (paths.hpp: webview_store_data_dir / webview_store_cache_dir), so
// listing and removing stores is plain file-system work.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tessary::platform {

using WebviewStoreId = std::array<std::uint8_t, 16>;

// The canonical lowercase text form, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"; also the
// store's folder name.
std::string webview_store_id_text(const WebviewStoreId &id);

// Whether this system can keep a named persistent store. Every version of it can; the
// check stays so callers read the same on every platform.
Status check_persistent_webview_support();

// The identifier of the store of the data root `directory`: the first 16 bytes of
// SHA-256("app.tessary.validation.persistent-test.v1" NUL canonical path), marked as a
// version 4 / RFC 4122 UUID. A symbolic link and its target give the same identifier.
Result<WebviewStoreId> check_isolated_store_dir(const std::filesystem::path &directory);

// Removes the named stores in `ids` that exist, retrying every 100 ms while one stays
// behind, until `time_limit` has passed. Nothing outside the stores' own folders is
// touched; an identifier without a store succeeds at once.
Status remove_isolated_webview_store(const std::vector<WebviewStoreId> &ids,
                                     std::chrono::milliseconds time_limit = std::chrono::seconds(15));

// What a clearing of a store's website data takes: its caches, or everything it keeps.
enum class WebviewDataScope { caches, everything };

// Clears one store through its folders: the content of its cache folder, and with
// `everything` also that of its data folder. The folders themselves stay; a link inside
// goes, never its target. A folder that does not exist holds nothing to clear.
Status clear_webview_store_folders(const std::filesystem::path &data_dir, const std::filesystem::path &cache_dir,
                                   WebviewDataScope scope);

}  // namespace tessary::platform
