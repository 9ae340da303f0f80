#pragma once
// The "tessary" scheme: the front end's files as the web views load them. Every answer,
// a refusal included, carries the window configuration's content-security policy, so no
// page can load anything from the network.
//
// Where the files come from is a value of the run (`AssetSource`): the embedded front end
// normally, a directory of test pages in isolated self-test runs.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::shell {

// One answer of a custom scheme, as the web view gets it.
struct SchemeAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ServedAsset {
  std::string content_type;
  std::string body;
};
// Looks a file up by the URL path alone ("/index.html"); nothing when there is none.
using AssetSource = std::function<std::optional<ServedAsset>(std::string_view path)>;

// GET of a known path: 200 with the file; "/" stands for "/index.html". Any other path:
// 404; any other method: 405.
SchemeAnswer serve_asset_scheme(const AssetSource &source, std::string_view method, std::string_view path,
                                std::string_view content_security_policy);

// The content type of a file name by its extension ("application/octet-stream" when
// unknown).
std::string content_type_for(std::string_view path);

// Files of `directory`, read at each request. Only plain names made of letters, digits,
// "-", "_" and "." (no dot first) in nested folders of the same kind are looked up, and only
// regular files that are not symbolic links are served.
AssetSource directory_asset_source(std::filesystem::path directory);

}  // namespace tessary::shell
