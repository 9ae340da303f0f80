/*
 * Checks which release documents are accepted and which error the others get, from the version
 * text and the source address through the signed envelope to the manifest's fields and the fetch
 * over HTTP. Many cases change one part of a valid document and compare the exact error, so they
 * also pin down the order in which the checks are made. The fetch tests share a fixture with the
 * key and the context, and pass the server's address through the process environment.
 */
#include "maintenance/release_manifest.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "maintenance/maintenance_messages.hpp"
#include "maintenance/release_manifest_fixture.hpp"
#include "maintenance/update_source.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_home.hpp"
#include "support/update_fixtures.hpp"

namespace tessary::maintenance {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using testing::ReleaseKey;

// With these arguments plain http to loopback is accepted in the cases below; with kDesktopArgs
// the same address is refused.
const std::vector<std::string> kRpcArgs = {"tessary", "--rpc", "--pilot-root", "/tmp/x"};
const std::vector<std::string> kDesktopArgs = {"tessary"};

json manifest_of(const std::string &version) {
  return testing::release_manifest(version, "https://example.test/a.tar.zst", "bytes");
}

// 18446744073709551615 is 2^64 - 1, the largest 64-bit unsigned value, and still parses; one more
// must be refused, not wrap round to 0.
TEST(ReleaseVersion, ParsesThreeNumbersWithOneOptionalV) {
  EXPECT_EQ(parse_release_version("1.2.3"), (ReleaseVersion{1, 2, 3}));
  EXPECT_EQ(parse_release_version("v10.0.18446744073709551615"), (ReleaseVersion{10, 0, 18446744073709551615ull}));
  for (const char *bad : {"1.2", "1.2.3.4", "vv1.2.3", "1..3", "1.2.x", "1.2.18446744073709551616", "", "1.2.3 "})
    EXPECT_FALSE(parse_release_version(bad)) << bad;
}

TEST(UpdateSourceRules, HttpOnlyToLoopbackInSelfTestRuns) {
  struct Case {
    const char *url;
    std::vector<std::string> args;
    const char *error;  // nullptr: accepted
  } cases[] = {
      {"https://updates.example/feed", kDesktopArgs, nullptr},
      {"http://127.0.0.1:9/feed", kRpcArgs, nullptr},
      {"http://localhost:9/feed", {"tessary", "--smoke", "--pilot-root", "/r"}, nullptr},
      {"http://127.0.0.1:9/feed", kDesktopArgs, kUpdateSourceRule},
      {"http://127.0.0.1:9/feed", {"tessary", "--smoke-window"}, kUpdateSourceRule},
      {"http://10.0.0.1/feed", kRpcArgs, kUpdateSourceRule},
      {"https://user@updates.example/feed", kDesktopArgs, kUpdateSourceRule},
      {"https://:secret@updates.example/feed", kDesktopArgs, kUpdateSourceRule},
      {"ftp://127.0.0.1/feed", kRpcArgs, kUpdateSourceRule},
      {"not a url", kDesktopArgs, kBadUpdateUrl},
  };
  for (const Case &c : cases) {
    auto parts = update_source_rules(c.url, c.args);
    // The streamed message is evaluated only when the expectation fails, so parts.error() is not
    // asked of an accepted result.
    if (c.error == nullptr)
      EXPECT_TRUE(parts.ok()) << c.url << ": " << parts.error();
    else
      EXPECT_EQ(parts.ok() ? std::string("accepted") : parts.error(), c.error) << c.url;
  }
}

TEST(ReleaseEnvelope, RefusesWhatTheTrustedKeyDidNotSign) {
  const ReleaseKey trusted;
  const ReleaseKey other("test-release-key");  // same id, another key
  const json manifest = manifest_of("1.2.3");
  json numeric_id = json::parse(trusted.sign(manifest));
  // A number where a string belongs has to end in an error value, not in an exception from the
  // JSON library.
  numeric_id["keyId"] = 1;
  json tampered = json::parse(trusted.sign(manifest));
  // The old signature stays beside the new payload, so only the signature check can notice the
  // change.
  tampered["payload"] = base::encode_base64(base::wire_json(manifest_of("9.9.9")));
  json padded = json::parse(trusted.sign(manifest));
  // A lenient decoder could still read the same manifest out of this text; the expected error is
  // that of the encoding, not of the signature.
  padded["payload"] = padded["payload"].get<std::string>() + "=";

  // The bodies with another algorithm or schema have no payload or signature at all, so their
  // expected error holds only while those two fields are judged first.
  struct Case {
    std::string name;
    std::string body;
    const char *error;
  } cases[] = {
      {"signed by another key", other.sign(manifest), kSignatureInvalid},
      {"key id of another type", numeric_id.dump(), kKeyNotTrusted},
      {"payload changed after signing", tampered.dump(), kSignatureInvalid},
      {"payload not canonical base64", padded.dump(), kBase64Invalid},
      {"not JSON", "{", kEnvelopeNotJson},
      {"other algorithm", json{{"schemaVersion", 1}, {"algorithm", "RSA"}}.dump(), kEnvelopeUntrusted},
      {"other schema", json{{"schemaVersion", 2}, {"algorithm", "Ed25519"}}.dump(), kEnvelopeUntrusted},
  };
  for (const Case &c : cases) {
    auto opened = open_release_envelope(c.body, trusted.trusted_keys());
    EXPECT_EQ(opened.ok() ? std::string("opened") : opened.error(), c.error) << c.name;
  }
  // The untouched document must open, or the refusals above would prove nothing. What comes out is
  // the manifest itself, without the envelope.
  auto good = open_release_envelope(trusted.sign(manifest), trusted.trusted_keys());
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(*good, manifest);
}

TEST(ReleaseEnvelope, PayloadOfOneMebibyteIsTheLimit) {
  const ReleaseKey key;
  // Swaps the payload without signing again, so no envelope made here can open, and the error
  // tells which check was reached. `size` counts decoded bytes; the base64 text is about a third
  // longer.
  auto envelope_of_size = [&](std::size_t size) {
    json body = json::parse(key.sign(json::object()));
    body["payload"] = base::encode_base64(std::string(size, ' '));
    return body.dump();
  };
  auto at_limit = open_release_envelope(envelope_of_size(kMaxReleaseDocumentBytes), key.trusted_keys());
  EXPECT_EQ(at_limit.error(), kSignatureInvalid);  // the size passed; the signature is what fails
  auto over = open_release_envelope(envelope_of_size(kMaxReleaseDocumentBytes + 1), key.trusted_keys());
  EXPECT_EQ(over.error(), kSignatureDataInvalid);
}

TEST(ReleaseManifest, VersionChannelAndTagMustAgree) {
  EXPECT_TRUE(check_manifest_identity(manifest_of("1.2.3")).ok());
  // manifest_of gives this version the tag "vv1.2.3". The tag must be "v" plus the version exactly
  // as written, so the more natural "v1.2.3" is refused and the doubled letter accepted.
  json v_prefixed = manifest_of("v1.2.3");
  v_prefixed["tag"] = "v1.2.3";
  EXPECT_EQ(check_manifest_identity(v_prefixed).error(), kManifestMismatch);
  v_prefixed["tag"] = "vv1.2.3";
  EXPECT_TRUE(check_manifest_identity(v_prefixed).ok());
  // The tag "v1.2" agrees with this version, so the refusal comes from the missing third number.
  json two_numbers = manifest_of("1.2");
  EXPECT_EQ(check_manifest_identity(two_numbers).error(), kManifestMismatch);
  json beta = manifest_of("1.2.3");
  beta["channel"] = "beta";
  EXPECT_EQ(check_manifest_identity(beta).error(), kManifestMismatch);
}

class FeedFetch : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    context_ = {kRpcArgs, dir("root"), key_.trusted_keys()};
  }
  // The environment belongs to the whole process: left set, these variables would send a later
  // test to a server that is gone.
  void TearDown() override {
    unsetenv("TESSARY_UPDATE_SERVER_URL");
    unsetenv("SSL_CERT_FILE");
    TempHome::TearDown();
  }
  ReleaseKey key_;
  UpdateContext context_;
};

TEST_F(FeedFetch, SignedFeedOnLoopbackIsValidatedLikeAnyOther) {
  testing::FeedServer feed;
  setenv("TESSARY_UPDATE_SERVER_URL", feed.base().c_str(), 1);
  feed.set_release(key_.sign(manifest_of("1.2.3")));
  auto fetched = fetch_release_manifest(context_);
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ((*fetched)["version"], "1.2.3");

  // The unsigned manifest itself is not taken, not even from a loopback self-test feed.
  feed.set_release(base::wire_json(manifest_of("1.2.3")));
  EXPECT_EQ(fetch_release_manifest(context_).error(), kEnvelopeUntrusted);
  // Another key under the same id: the error is about the signature, not kKeyNotTrusted.
  ReleaseKey stranger;
  feed.set_release(stranger.sign(manifest_of("1.2.3")));
  EXPECT_EQ(fetch_release_manifest(context_).error(), kSignatureInvalid);
  // One byte over the limit. Blank text is no JSON either, so this error shows that the size is
  // judged before the text is parsed.
  feed.set_release(std::string(kMaxReleaseDocumentBytes + 1, ' '));
  EXPECT_EQ(fetch_release_manifest(context_).error(), kFeedTooLarge);
}

TEST_F(FeedFetch, RedirectFromHttpsToHttpIsRefusedBeforeTheHttpAddressIsAsked) {
  FakeHttpServer plain;
  // A properly signed answer waits here, so a client that followed the redirect would succeed and
  // the test would see "fetched".
  plain.enqueue({200, {}, {key_.sign(manifest_of("1.2.3"))}});
  const std::string downgrade = plain.url("/release.json");
  FakeHttpServer secure(
      [&](testing::FakeStream &stream) {
        stream.respond(302, {{"location", downgrade}, {"content-length", "0"}});
        stream.finish();
      },
      {testing::test_data("tls/loopback.crt").string(), testing::test_data("tls/loopback.key").string()});
  // Makes OpenSSL trust the test server's own certificate; otherwise the connection would fail
  // before any redirect was seen.
  setenv("SSL_CERT_FILE", testing::test_data("tls/loopback.crt").c_str(), 1);
  setenv("TESSARY_UPDATE_SERVER_URL", secure.url("").c_str(), 1);
  // Not a self-test run: plain http is refused wherever it comes from.
  context_.arguments = kDesktopArgs;
  auto fetched = fetch_release_manifest(context_);
  EXPECT_EQ(fetched.ok() ? std::string("fetched") : fetched.error(), kUpdateSourceRule);
  // Both expectations are needed: the first shows that the redirect was really served, the second
  // that it was not followed.
  EXPECT_TRUE(secure.wait_for_requests(1));
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(FeedFetch, CandidateOnlyInItsExplicitIsolatedSource) {
  json candidate = manifest_of("1.2.3");
  candidate["candidate"] = {{"schemaVersion", 1},
                            {"only", true},
                            {"commit", std::string(40, 'a')},
                            {"sourceFingerprint", std::string(64, 'b')}};
  const std::string source = std::string("https://") + kDownloadHost + "/candidates/" + std::string(40, 'a');
  // Not an explicit isolated run: no marker in the root.
  EXPECT_EQ(check_candidate_rules(candidate, source, context_).error(), kCandidateOutsideSource);
  testing::write_file(context_.data_root / ".tsy-rust-pilot", "isolated-rust-pilot-v1\n");
  // With the marker in place the error moves on to the files, of which there is only one. The
  // slash at the end of the source does not get in the way.
  EXPECT_EQ(check_candidate_rules(candidate, source + "/", context_).error(), kCandidateFilesIncomplete);
  json files = json::array();
  for (std::size_t i = 0; i < 3; ++i) {
    const auto &identity = release_identities()[i];
    files.push_back({{"platform", identity.platform},
                     {"arch", identity.arch},
                     {"kind", identity.kind},
                     {"name", identity.name},
                     {"url", source + "/" + identity.name}});
  }
  candidate["files"] = files;
  EXPECT_TRUE(check_candidate_rules(candidate, source, context_).ok());
  // There are still three entries, but the first is there twice and the third identity is missing,
  // which a mere count would not notice.
  candidate["files"][2] = candidate["files"][0];
  EXPECT_EQ(check_candidate_rules(candidate, source, context_).error(), kCandidateFileForeign);
  // The rule holds the other way round too: an ordinary manifest is refused from a candidate
  // source.
  EXPECT_EQ(check_candidate_rules(manifest_of("1.2.3"), source, context_).error(), kCandidateWithoutSource);
}

}  // namespace
}  // namespace tessary::maintenance
