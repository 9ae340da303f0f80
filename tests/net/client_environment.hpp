#pragma once
// The environment of the HTTP client tests: proxy variables and SSL_CERT_FILE (which
// names the trusted certificates of the HTTP/2 transport's TLS) are cleared for each
// test and restored afterwards; the certificates under tests/data/tls.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/test_home.hpp"

namespace tessary::net {

class ClientEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "SSL_CERT_FILE"}) {
      const char *v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto &[name, v] : saved_) {
      if (v)
        setenv(name.c_str(), v->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

inline testing::FakeTls tls_files(const std::string &name) {
  return {testing::test_data("tls/" + name + ".crt").string(), testing::test_data("tls/" + name + ".key").string()};
}

}  // namespace tessary::net
