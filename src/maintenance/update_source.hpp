#pragma once
// Where updates come from: the feed base, the rules every update address must pass, and
// GET requests that follow redirects only to addresses that pass them too.
//
// Rules (`update_source_rules`): the text must be a URL ("更新地址无效"); no user name
// or password; https to any host; plain http only to 127.0.0.1 or localhost and only in
// a self-test run (an argument exactly "--rpc" or "--smoke"). Anything else:
// "更新地址不符合当前版本的来源规则". A redirect target is checked before it is asked, so a
// refused address is never contacted.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "net/url_parts.hpp"
#include "net/url_reference.hpp"

namespace tessary::maintenance {

// What the update code knows of the process: its arguments (argv, the program first),
// its data root, and the release keys it trusts (the build's, or a test's own).
struct UpdateContext {
  std::vector<std::string> arguments;
  std::filesystem::path data_root;
  nlohmann::json trusted_keys;
};

// The product's feed; a deployment value.
inline constexpr const char *kDefaultFeedBase = "https://updates.tessary.app/updates/stable";
// The host that serves candidate builds under "/candidates/<commit>".
inline constexpr const char *kDownloadHost = "downloads.tessary.app";

// TESSARY_UPDATE_SERVER_URL when set, valid UTF-8 and not blank (used untrimmed); else
// the product's feed.
std::string update_feed_base();

// A run started with an argument exactly "--rpc" or "--smoke".
bool is_self_test_run(const std::vector<std::string> &arguments);

Result<net::UrlParts> update_source_rules(std::string_view url, const std::vector<std::string> &arguments);

struct CheckedGet {
  std::unique_ptr<net::HttpExchange> exchange;
  std::string final_url;
};

// GET `url` following at most 5 redirects, each target passing the rules before it is
// asked. `transport_failure` is the answer when a request cannot be made (or there are
// more redirects); a rule's refusal is answered with its own text. With
// `total_budget` non-zero the whole chain of requests shares it.
Result<CheckedGet> get_update_url(const std::string &url, net::HttpClientOptions options,
                                  const std::vector<std::string> &arguments, const char *transport_failure,
                                  std::chrono::milliseconds total_budget = std::chrono::milliseconds(0));

}  // namespace tessary::maintenance
