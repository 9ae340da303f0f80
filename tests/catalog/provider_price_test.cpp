/*
 * Checks the path of a provider's own prices from a model list element to the price used for a
 * request. `read_provider_price_block` normalises one element into a price rule, capabilities and
 * features; `provider_price_for_request` later finds a price in the connection's cached model
 * file. That lookup needs the file name derived from the connection id, the stored key, the
 * adapter and the exact model id to agree. The remaining tests cover rewritten cache files and the
 * way keys and file names are derived.
 */
#include "catalog/provider_price.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "catalog/connection_cache.hpp"
#include "store/state_files.hpp"
#include "support/test_home.hpp"

namespace tessary::catalog {
namespace {

using nlohmann::json;
using tessary::testing::write_file;
namespace fs = std::filesystem;

// A missing price turns into JSON null here, so tests can ask `is_null` without first looking for
// the key.
json price_of(const std::string &element) {
  return read_provider_price_block(json::parse(element)).value("providerPrice", json());
}

TEST(ProviderPrice, PerTokenPricesAreScaled) {
  // 0.000002 per token times 1000000 gives 2 per million, and 0.000008 gives 8. The scaling is
  // floating-point arithmetic, hence the tolerant comparison below.
  const json rule = price_of(
      R"({"id": "m", "pricing": {"currency": "USD", "unit": "per_token", "input": 0.000002, "output": 0.000008}})");
  ASSERT_TRUE(rule.is_object());
  EXPECT_DOUBLE_EQ(rule["input"].get<double>(), 2);
  EXPECT_DOUBLE_EQ(rule["output"].get<double>(), 8);
  EXPECT_EQ(rule["tokens"], json({"m"}));
  EXPECT_EQ(rule["source"], "provider");
  // The rule names the unit its numbers are in after scaling, not the one the provider sent.
  EXPECT_EQ(rule["unit"], "per_million_tokens");
}

TEST(ProviderPrice, UnusablePricesGiveNoRule) {
  // Each element has one defect: a foreign currency; 2 per token, which would be 2000000 per
  // million; a unit that does not count tokens; a price given as text; no price at all; a tier
  // threshold of 0; two tiers with the same threshold of 100 in different notations; and tiers
  // that are not an array.
  const char *elements[] = {
      R"({"id": "m", "pricing": {"currency": "EUR", "unit": "per_million_tokens", "input": 1}})",
      R"({"id": "m", "pricing": {"currency": "USD", "unit": "per_token", "input": 2}})",
      R"({"id": "m", "pricing": {"currency": "USD", "unit": "per_request", "input": 1}})",
      R"({"id": "m", "pricing": {"currency": "USD", "unit": "per_million_tokens", "input": "1"}})",
      R"({"id": "m", "pricing": {"currency": "USD", "unit": "per_million_tokens"}})",
      R"({"id": "m", "pricing": {"currency": "USD", "unit": "per_million_tokens", "input": 1,
          "tiers": [{"above": 0, "input": 2}]}})",
      R"({"id": "m", "pricing": {"currency": "USD", "unit": "per_million_tokens", "input": 1,
          "tiers": [{"above": 100, "input": 2}, {"tier": {"type": "context", "size": 100}, "input": 3}]}})",
      R"({"id": "m", "pricing": {"currency": "USD", "unit": "per_million_tokens", "input": 1, "tiers": {}}})",
  };
  // In the tier cases the base price of 1 is fine by itself, yet no rule may result: a bad tier
  // voids the whole price instead of being left out.
  for (const char *element : elements) EXPECT_TRUE(price_of(element).is_null()) << element;
}

TEST(ProviderPrice, TiersStartAfterTheirThreshold) {
  // This block needs neither currency nor unit. Its tiers mix both threshold notations and arrive
  // in descending order, so the test covers reading and sorting together.
  const json rule = price_of(R"({"id": "m", "vudozi_price": {"input": 1, "output": 2,
      "tiers": [{"tier": {"type": "context", "size": 500000}, "input": 3}, {"above": 200000, "input": 2}]}})");
  ASSERT_TRUE(rule.is_object());
  ASSERT_EQ(rule["tiers"].size(), 2u);
  // A threshold is the last count at the lower price: 200000 becomes a start of 200001, and 500000
  // becomes 500001.
  EXPECT_EQ(rule["tiers"][0]["fromInputTokens"], 200001);
  EXPECT_EQ(rule["tiers"][1]["fromInputTokens"], 500001);
}

TEST(ProviderPrice, CapabilitiesTakeTheFirstValidPointer) {
  // Most fields here come with a bad or competing value, to show that one unusable value is passed
  // over without losing the rest of the block.
  const json block = read_provider_price_block(json::parse(R"({
      "id": "m", "context_length": 0, "max_context_window": 131072,
      "effective_context_window_percent": 101, "input_modalities": ["text", "Image"],
      "reasoning_efforts": [{"effort": " High "}, "low", {"effort": "high"}], "default_verbosity": "HIGH",
      "features": {"tools": {"function_calling": true}, "cache": {"prefix_cache": false, "other": true}},
      "display_name": "  ", "name": "Model M", "status": "retired", "created": 1700000000,
      "task_type": ["chat"]})"));
  const json &caps = block["providerCapabilities"];
  // `context_length` is 0, which is no valid count, so the search moves on to
  // `max_context_window`.
  EXPECT_EQ(caps["contextWindow"], 131072);
  // 101 is out of range for a percentage, so the field is left out and not cut down to 100.
  EXPECT_FALSE(caps.contains("effectiveContextWindowPercent"));
  EXPECT_FALSE(caps.contains("defaultVerbosity"));
  // Efforts may be objects or plain strings. They are trimmed, put in lower case and stripped of
  // repeats: ` High `, `low` and `high` become two levels in order of first appearance. The
  // verbosity `HIGH` gets no such treatment and is dropped.
  EXPECT_EQ(caps["levels"], json({"high", "low"}));
  // No field in the element states this directly; having effort levels is enough.
  EXPECT_EQ(caps["reasoning"], true);
  EXPECT_EQ(caps["vision"], false) << "exact comparison: Image is not image";
  // A `display_name` of blanks counts as missing, so `name` is used.
  EXPECT_EQ(block["displayName"], "Model M");
  EXPECT_EQ(block["lifecycleStatus"], "retired");
  EXPECT_EQ(block["created"], 1700000000);
  EXPECT_EQ(block["taskTypes"], json({"chat"}));
  // An explicit false is kept because it says the feature is unavailable, while the unknown name
  // `other` is left out.
  EXPECT_EQ(block["providerFeatures"],
            json::parse(R"({"tools": {"function_calling": true}, "cache": {"prefix_cache": false}})"));
  EXPECT_FALSE(block.contains("providerPrice"));
}

TEST(ProviderPrice, SafeCountsAndTextLists) {
  // 9007199254740991 is 2^53 - 1, the largest integer up to which a double represents each whole
  // number distinctly. The number type matters too: 1.0 is refused although it equals a whole
  // number, and so is 0.
  EXPECT_TRUE(is_safe_count(json(9007199254740991ull)));
  EXPECT_FALSE(is_safe_count(json(9007199254740992ull)));
  EXPECT_FALSE(is_safe_count(json(1.0)));
  EXPECT_FALSE(is_safe_count(json(0)));
  EXPECT_TRUE(is_text_list(json({"a"})));
  // An empty list does not qualify, and one blank item disqualifies the whole list.
  EXPECT_FALSE(is_text_list(json::array()));
  EXPECT_FALSE(is_text_list(json({"a", " "})));
}

class ProviderPriceForRequest : public tessary::testing::TempHome {
 protected:
  json connection = {
      {"id", "c1"}, {"baseUrl", "https://api.example.test/v1"}, {"bearerToken", "k"}, {"adapter", "chat-completions"}};
  // Key and adapter are passed separately so that a test can make just one of them disagree with
  // `connection`.
  void write_cache(const std::string &key, const std::string &adapter) {
    write_file(connection_models_cache_path(dir("data"), "c1"), cache_text(key, adapter, 1));
  }
  // The text length depends on `input` only through its digits, so one-digit values give files of
  // equal size. The rewrite test below needs that.
  static std::string cache_text(const std::string &key, const std::string &adapter, int input) {
    const json document = {{"connectionId", key},
                           {"adapter", adapter},
                           {"entries", {{{"id", "m"}, {"providerPrice", {{"input", input}, {"output", 2}}}}}}};
    return document.dump(2);
  }
};

TEST_F(ProviderPriceForRequest, MatchingCacheGivesThePrice) {
  write_cache(connection_cache_key(connection), "chat-completions");
  auto price = provider_price_for_request(dir("data"), connection, "m");
  ASSERT_TRUE(price);
  EXPECT_EQ((*price)["input"], 1);
  EXPECT_FALSE(provider_price_for_request(dir("data"), connection, "M")) << "ids compare exactly";
}

TEST_F(ProviderPriceForRequest, MismatchedCacheGivesNoPrice) {
  // The key is right here, so the adapter alone causes the refusal; in the second half it is the
  // other way round.
  write_cache(connection_cache_key(connection), "responses");
  EXPECT_FALSE(provider_price_for_request(dir("data"), connection, "m"));
  write_cache(std::string(64, '0'), "chat-completions");
  EXPECT_FALSE(provider_price_for_request(dir("data"), connection, "m"));
}

// The directory is looked up by model id once per read of its file: a changed file is
// read again, and the first entry of an id wins as a scan would find it.
TEST_F(ProviderPriceForRequest, ChangedCacheFileIsReadAgain) {
  const json price_of_first = {{"input", 1}, {"output", 2}};
  write_cache(connection_cache_key(connection), "chat-completions");
  // This lookup has to precede the rewrite. Only after a successful read can an outdated answer be
  // kept, which is what the next lookups would expose.
  ASSERT_EQ(provider_price_for_request(dir("data"), connection, "m"), price_of_first);
  // `m` appears twice, with 5 and then 7, and no longer comes first in the list. The expected 5
  // shows that the earlier of the two wins, not the later.
  const json document = {{"connectionId", connection_cache_key(connection)},
                         {"adapter", "chat-completions"},
                         {"entries",
                          {{{"id", "n"}, {"providerPrice", {{"input", 3}}}},
                           {{"id", "m"}, {"providerPrice", {{"input", 5}}}},
                           {{"id", "m"}, {"providerPrice", {{"input", 7}}}},
                           {{"id", "x"}}}}};
  write_file(connection_models_cache_path(dir("data"), "c1"), document.dump());
  EXPECT_EQ(provider_price_for_request(dir("data"), connection, "m"), json({{"input", 5}}));
  EXPECT_EQ(provider_price_for_request(dir("data"), connection, "n"), json({{"input", 3}}));
  EXPECT_FALSE(provider_price_for_request(dir("data"), connection, "x")) << "an entry without a price";
  EXPECT_FALSE(provider_price_for_request(dir("data"), connection, "y"));
}

// A rewrite that keeps the file's size and lands within the same tick of the file
// system's clock (here: its time set back) is still seen by the next lookup, whether
// this process replaced the file or another program renamed a new one into place.
TEST_F(ProviderPriceForRequest, RewriteOfTheSameSizeAndTimeIsSeen) {
  const fs::path path = connection_models_cache_path(dir("data"), "c1");
  // The writers capture nothing, so they convert to plain function pointers. An `ASSERT_TRUE`
  // inside one returns from that lambda only, so the loop goes on to its own checks.
  struct Writer {
    const char *name;
    void (*write)(const fs::path &path, const std::string &text);
  };
  const Writer writers[] = {
      {"replaced by this process",
       [](const fs::path &path, const std::string &text) {
         ASSERT_TRUE(store::replace_file_atomically(path, text).ok());
       }},
      {"renamed into place by another program",
       [](const fs::path &path, const std::string &text) {
         // The new text is completed beside the target and then renamed over it, so the path
         // changes to a different file in one step.
         write_file(path.string() + ".new", text);
         fs::rename(path.string() + ".new", path);
       }},
  };
  // Runs from 1 to 3 over the two writers. It has to stay below 10, or the file size would change
  // and give the rewrite away.
  int input = 1;
  write_file(path, cache_text(connection_cache_key(connection), "chat-completions", input));
  for (const Writer &writer : writers) {
    ASSERT_EQ((*provider_price_for_request(dir("data"), connection, "m"))["input"], input) << writer.name;
    // Time and size are noted before the write, since both must look unchanged afterwards.
    const fs::file_time_type stamp = fs::last_write_time(path);
    const auto size = fs::file_size(path);
    ++input;
    writer.write(path, cache_text(connection_cache_key(connection), "chat-completions", input));
    // Must follow the write, which sets a new time, and come before the lookup, which may not see
    // that time.
    fs::last_write_time(path, stamp);
    // Confirms the premise: if the sizes differed, the lookup could notice the change by size and
    // the test would show nothing.
    ASSERT_EQ(fs::file_size(path), size);
    const auto price = provider_price_for_request(dir("data"), connection, "m");
    ASSERT_TRUE(price) << writer.name;
    EXPECT_EQ((*price)["input"], input) << writer.name;
  }
}

// The file belongs to the connection's id, and answers only while its address and key
// are the ones it was written for; each change is seen on the very next lookup.
TEST_F(ProviderPriceForRequest, ChangedTokenOrIdNoLongerMatches) {
  write_cache(connection_cache_key(connection), "chat-completions");
  ASSERT_TRUE(provider_price_for_request(dir("data"), connection, "m"));
  json changed = connection;
  changed["bearerToken"] = "k2";
  EXPECT_FALSE(provider_price_for_request(dir("data"), changed, "m")) << "new token";
  // A refused lookup with another token must not disturb the answer for the original connection,
  // whose file is still in place.
  EXPECT_TRUE(provider_price_for_request(dir("data"), connection, "m")) << "old token again";
  changed = connection;
  changed["baseUrl"] = "https://other.example.test/v1";
  EXPECT_FALSE(provider_price_for_request(dir("data"), changed, "m")) << "new address";
  // The key is built from address and token, so it is the same for `c2`. What keeps the two
  // connections apart is the file name taken from the id.
  changed = connection;
  changed["id"] = "c2";
  EXPECT_FALSE(provider_price_for_request(dir("data"), changed, "m")) << "another id has no file";
  write_file(connection_models_cache_path(dir("data"), "c2"),
             cache_text(connection_cache_key(changed), "chat-completions", 4));
  // Both files now exist under equal keys. Reading 4 and then 1 shows that neither connection
  // receives the other's price.
  EXPECT_EQ((*provider_price_for_request(dir("data"), changed, "m"))["input"], 4);
  EXPECT_EQ((*provider_price_for_request(dir("data"), connection, "m"))["input"], 1);
}

// Keys and file names stay those of their own connection however many connections a
// thread goes through, in whatever order.
TEST(ConnectionCache, KeysAndNamesBelongToTheirConnection) {
  constexpr int kConnections = 20;
  std::vector<std::string> keys;
  std::vector<fs::path> paths;
  // The first pass records results in ascending order; the second asks again in descending order,
  // so a result remembered from the previous call would belong to the wrong connection.
  for (int i = 0; i < kConnections; ++i) {
    const std::string n = std::to_string(i);
    keys.push_back(connection_cache_key({{"baseUrl", "https://h" + n + ".test/"}, {"bearerToken", "t" + n}}));
    paths.push_back(connection_models_cache_path("/d", "c" + n));
  }
  for (int i = kConnections - 1; i >= 0; --i) {
    const std::string n = std::to_string(i);
    // The spelling differs from the first pass, with no final slash and a blank before the token,
    // and must still give the same key.
    EXPECT_EQ(connection_cache_key({{"baseUrl", "https://h" + n + ".test"}, {"bearerToken", " t" + n}}), keys[i]);
    EXPECT_EQ(keys[i], base::sha256_hex("https://h" + n + ".test" + std::string(1, '\0') + "t" + n));
    EXPECT_EQ(connection_models_cache_path("/d", "c" + n), paths[i]);
    // Only the first 24 of the 64 hex digits of the id's digest go into the name.
    EXPECT_EQ(paths[i].filename().string(), "provider-" + base::sha256_hex("c" + n).substr(0, 24) + "-models.json");
  }
}

TEST(ConnectionCache, KeyIgnoresVersionSuffixButNotTheToken) {
  // Surrounding blanks, the final slash and `/v1` all disappear, which makes `a` equal to `b`. `d`
  // loses `/anthropic/v1` as well, so different API paths on one host share a key. Only `c` has
  // another token, and it must differ.
  const json a = {{"baseUrl", " https://api.example.test/v1/ "}, {"bearerToken", " key "}};
  const json b = {{"baseUrl", "https://api.example.test"}, {"bearerToken", "key"}};
  const json c = {{"baseUrl", "https://api.example.test"}, {"bearerToken", "other"}};
  const json d = {{"baseUrl", "https://api.example.test/anthropic/v1"}, {"bearerToken", "key"}};
  EXPECT_EQ(connection_cache_key(a), connection_cache_key(b));
  EXPECT_EQ(connection_cache_key(d), connection_cache_key(b));
  EXPECT_NE(connection_cache_key(c), connection_cache_key(b));
  EXPECT_EQ(connection_cache_key(b).size(), 64u);
  EXPECT_EQ(connection_models_cache_path("/d", "c1").filename().string().size(),
            std::string("provider--models.json").size() + 24);
}

}  // namespace
}  // namespace tessary::catalog
