/*
 * Checks how an upstream URL is put together from a base URL, the client's path, a query and a few
 * flags, and how a named pair is found in or cut from a query string. A table of inputs and
 * expected URLs drives upstream_url, and the two query helpers are then called directly on short
 * strings.
 */
#include "gateway/upstream_address.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tessary::gateway {
namespace {

TEST(UpstreamAddress, TableOfRules) {
  struct Case {
    const char *base;
    const char *path;
    const char *protocol;
    bool oauth, get, emulated;
    const char *query;
    const char *url;
  };
  const Case cases[] = {
      {"https://h/v1", "/v1/models", "responses", false, true, false, "", "https://h/v1/models"},
      {"https://h/backend-api", "/v1/models", "responses", true, true, false, "", "https://h/backend-api/codex/models"},
      {"https://h/api/v1/chat/completions", "/v1/messages", "anthropic-messages", false, false, false, "",
       "https://h/api/v1/messages"},
      {"https://h/api", "/v1/messages", "anthropic-messages", false, false, false, "", "https://h/api/v1/messages"},
      {"https://h/v2/", "/v1/messages", "anthropic-messages", false, false, false, "", "https://h/v2/messages"},
      {"https://h/v1", "/v1/responses/compact", "chat-completions", false, false, true, "",
       "https://h/v1/chat/completions"},
      {"https://h/v1", "/v1/responses/compact", "chat-completions", false, false, false, "",
       "https://h/v1/responses/compact"},
      {"https://h/b", "/v1/responses/compact", "responses", true, false, false, "",
       "https://h/b/codex/responses/compact"},
      {"https://h/b", "/v1/responses", "responses", true, false, false, "a=1", "https://h/b/codex/responses?a=1"},
      {"https://h/b", "/backend-api/wham/tasks", "responses", true, false, false, "", "https://h/b/wham/tasks"},
      {"https://h/v1/responses", "/v1/responses", "responses", false, false, false, "x", "https://h/v1/responses?x"},
  };
  for (const Case &c : cases) {
    std::string_view path = c.path;
    EXPECT_EQ(upstream_url({.base_url = c.base,
                            .path = path,
                            .query = c.query,
                            .upstream_protocol = c.protocol,
                            .oauth = c.oauth,
                            .get = c.get,
                            .wham = path.starts_with("/backend-api/wham"),
                            .compaction_emulated = c.emulated}),
              c.url)
        << c.base << " " << c.path;
  }
  // A name has to match as a whole and may lack a value, so "beta" is found in "a=1&beta&c" but
  // not in "betas=1". Dropping removes every occurrence and leaves no stray "&".
  EXPECT_TRUE(find_query_pair("a=1&beta&c", "beta"));
  EXPECT_FALSE(find_query_pair("betas=1", "beta"));
  EXPECT_EQ(drop_query_pair("a=1&beta=true&c=2&beta", "beta"), "a=1&c=2");
}

}  // namespace
}  // namespace tessary::gateway
