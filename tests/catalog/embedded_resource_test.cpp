/*
 * Checks the unpacking of compressed resources built into the program and the content of the
 * tables made from them. The first tests compress their own text and hand the frame to the
 * decompressor with a declared length, which must match exactly. The next ones go through a
 * resource object, which keeps its first outcome, good or bad, for later calls. The last group
 * loads the real embedded data and pins its form, counts and selected values, so a change to that
 * data has to be matched here.
 */
#include "catalog/embedded_resource.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zstd.h>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "catalog/catalog_messages.hpp"
#include "catalog/embedded_data.hpp"
#include "catalog/plain_catalogs.hpp"

namespace tessary::catalog {
namespace {

// The checksum flag makes zstd append a checksum of the content, without which a damaged frame
// could decode unnoticed. A compression error is reported with EXPECT because a fatal ASSERT
// cannot be used in a function that returns a value.
std::string zstd_frame(const std::string &text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  ZSTD_CCtx *context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  const std::size_t size = ZSTD_compress2(context, out.data(), out.size(), text.data(), text.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(size));
  // The buffer was sized for the worst case, so it is cut to the bytes actually written; leftover
  // zeros would otherwise become part of the frame.
  out.resize(size);
  return out;
}

TEST(EmbeddedResource, ExactLengthDecompresses) {
  const std::string text = "{\"κλειδί\": \"значение\"}";
  auto result = decompress_embedded_resource(zstd_frame(text), text.size());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, text);
}

TEST(EmbeddedResource, LengthMismatchesAreRefused) {
  // The declared lengths tried are 4999, 5001 and 0. Zero gets the same mismatch error and does
  // not mean "length unknown".
  const std::string text(5000, 'x');
  const std::string frame = zstd_frame(text);
  // The frame holds one byte more, or one byte fewer, than declared.
  for (std::uint64_t declared : {text.size() - 1, text.size() + 1, std::uint64_t{0}}) {
    auto result = decompress_embedded_resource(frame, declared);
    ASSERT_FALSE(result.ok()) << declared;
    EXPECT_EQ(result.error(), kEmbeddedResourceLengthMismatch) << declared;
  }
}

TEST(EmbeddedResource, DeclaredSizeOverLimitFailsBeforeDecompressing) {
  // Not even a frame: the size check must come first.
  auto result = decompress_embedded_resource("not a frame", kEmbeddedResourceLimit + 1);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kEmbeddedResourceTooLarge);
}

TEST(EmbeddedResource, ExactlySixteenMebibytesIsAllowed) {
  // The limit is inclusive: this text has exactly that many bytes, while the test above fails at
  // one more. The repeated letter keeps the frame small.
  const std::string text(kEmbeddedResourceLimit, 'a');
  auto result = decompress_embedded_resource(zstd_frame(text), text.size());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->size(), kEmbeddedResourceLimit);
}

TEST(EmbeddedResource, CorruptOrTruncatedFrameFailsDecoding) {
  const std::string text(3000, 'q');
  // The tail adds 17 bytes, which is why the loop declares the text's size plus 17. With the
  // declared length right at 3017, a failure must come from decoding and not from the length
  // check.
  std::string frame = zstd_frame(text + "tail that differs");
  std::string corrupt = frame;
  corrupt[corrupt.size() - 2] = static_cast<char>(corrupt[corrupt.size() - 2] ^ 0x5a);  // checksum
  // The checksum takes the last four bytes, so cutting six also removes the end of the compressed
  // data.
  const std::string truncated = frame.substr(0, frame.size() - 6);
  for (const auto &bad : {corrupt, truncated, std::string("plainly not zstd")}) {
    auto result = decompress_embedded_resource(bad, text.size() + 17);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kEmbeddedResourceUnpackFailed);
  }
}

TEST(EmbeddedResource, InvalidUtf8IsRefused) {
  // The byte c3 opens a two-byte sequence, but 28 is a plain parenthesis and not a continuation
  // byte. Length and checksum are right, so only the text check can refuse it.
  const std::string text = "ok \xc3\x28 broken";
  auto result = decompress_embedded_resource(zstd_frame(text), text.size());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kEmbeddedResourceNotUtf8);
}

TEST(EmbeddedResource, FailureIsKeptForEveryLaterCall) {
  static const std::string frame = zstd_frame("abc");
  // The frame holds three bytes and four are declared. Its static storage lets it outlive the
  // resource built on it.
  EmbeddedResource resource(frame, 4);
  auto first = embedded_resource_text(resource);
  auto second = embedded_resource_text(resource);
  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(first.error(), kEmbeddedResourceLengthMismatch);
  EXPECT_EQ(second.error(), first.error());
}

TEST(EmbeddedResource, SuccessReturnsTheSameStoredText) {
  static const std::string frame = zstd_frame("hello");
  EmbeddedResource resource(frame, 5);
  auto first = embedded_resource_text(resource);
  auto second = embedded_resource_text(resource);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "hello");
  // Equal pointers, not merely equal text, show that the second call returns the stored string and
  // does not unpack the frame again.
  EXPECT_EQ(first->data(), second->data());
}

TEST(EmbeddedData, EveryResourceLoadsAsJsonOfItsForm) {
  auto catalog = load_embedded_model_catalog();
  auto snapshot = load_embedded_capability_snapshot();
  auto rules = load_embedded_pricing_rules();
  auto clients = load_client_catalog();
  ASSERT_TRUE(catalog.ok() && snapshot.ok() && rules.ok() && clients.ok());
  EXPECT_TRUE(base::parse_json(*catalog)->is_array());
  auto snap = base::parse_json(*snapshot);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ((*snap)["version"], 1);
  EXPECT_TRUE((*snap)["catalog"].is_object());
  EXPECT_TRUE(base::parse_json(*rules)->is_array());
}

TEST(EmbeddedData, ClientCatalogIsCompactInFieldOrder) {
  auto text = load_client_catalog();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find('\n'), std::string_view::npos);
  EXPECT_EQ(text->find("\": "), std::string_view::npos);
  EXPECT_EQ(text->find(", "), std::string_view::npos);
  auto clients = base::parse_json(*text);
  ASSERT_TRUE(clients.ok());
  ASSERT_EQ(clients->size(), 36u);
  // The prefix pins the order of the keys as well as the first client's values, which comparing
  // parsed objects would not show.
  EXPECT_TRUE(text->starts_with(
      R"([{"id":"codex","label":"ChatGPT","downloadLabel":"ChatGPT Desktop","icon":"chatgpt","url":)"));
  // The download label is optional: 21 of the 36 clients have one, whereas the fields checked in
  // the loop must be present in each.
  int download_labels = 0;
  for (const auto &client : *clients) {
    download_labels += client.contains("downloadLabel") ? 1 : 0;
    EXPECT_TRUE(client["modelManagement"].is_boolean());
    EXPECT_TRUE(base::json_text_member(client, "url").starts_with("https://"));
  }
  EXPECT_EQ(download_labels, 21);
  EXPECT_EQ((*clients)[35]["id"], "lmstudio-app");
}

TEST(EmbeddedData, PlainTablesHaveTheirFixedContent) {
  const auto &policies = embedded_cache_write_policies();
  ASSERT_EQ(policies.size(), 6u);
  // The version must be followed by a hyphen or the end of the id. So gpt-4.1-mini and o3 match,
  // but gpt-5.6 does not: after gpt-5 comes a dot whose digit is outside 1 to 5.
  EXPECT_EQ(policies[0]["modelPattern"],
            R"(^(?:gpt-(?:3(?:\.5)?|4(?:o|\.1|\.5)?|5(?:\.[1-5])?)(?:-|$)|o[134](?:-|$)))");
  EXPECT_EQ(policies[5]["providerId"], "google");
  EXPECT_EQ(policies[5]["policy"], "storage");
  EXPECT_EQ(policies[3]["storageScope"], "explicit");
  EXPECT_EQ(reference_provider_ids().size(), 18u);
  EXPECT_EQ(reference_provider_ids().back(), "bailing");
  const auto &compatibility = compatibility_catalog();
  ASSERT_TRUE(compatibility.is_object());
  EXPECT_EQ(compatibility["version"], 1);
  // Every source id a model, default or rule names must exist.
  for (const char *list : {"models", "providerDefaults", "modelRules"})
    for (const auto &item : compatibility[list])
      for (const auto &id : item["sourceIds"]) EXPECT_TRUE(compatibility["sources"].contains(id.get<std::string>()));
}

}  // namespace
}  // namespace tessary::catalog
