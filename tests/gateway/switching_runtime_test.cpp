// The switching runtime on its own: keys, block durations, pruning and the file.
#include "gateway/switching_runtime.hpp"

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "support/test_home.hpp"

namespace tessary::gateway {
namespace {

using nlohmann::json;
using tessary::testing::read_file;
using tessary::testing::write_file;

// Checks Runtime through its free functions, with the time passed in as plain seconds wherever a
// rule depends on it. Blocks are set for a provider under a digest of its fields and then compared
// with a chosen now, while affinities go straight into the map with chosen times. The file cases
// save with serialize_switching_runtime, which takes the time and drops what has run out, and read
// back with load_switching_runtime, which is given only the directory.
constexpr std::int64_t kNowSigned = 1'800'000'000;

// Every field is built from the id, so services "a" and "b" differ in all four parts of the block
// key. The literal text digested in KeysAreDigestsOfTheirParts repeats these formats and has to
// change with them.
store::Provider service(const std::string &id) {
  store::Provider p;
  p.id = id;
  p.base_url = "http://127.0.0.1:9/" + id;
  p.bearer_token = "key-" + id;
  p.codex_model = "model-" + id;
  return p;
}

TEST(SwitchingRuntime, RetryAfterGivesTheBlockDuration) {
  struct Case {
    std::string header;
    std::int64_t seconds;
  };
  // Whole numbers are held between 1 and 604800 seconds (7 days), so "0" becomes 1 and "604801"
  // becomes 604800. Digits too long for 64 bits still count as a large number and give the upper
  // bound. Text that is not a plain non-negative integer, such as "-5", "1.5" or an HTTP date,
  // gives 300; blanks around a number are ignored.
  const Case cases[] = {{"0", 1},
                        {"10000000", 604800},
                        {"soon", 300},
                        {"", 300},
                        {"30", 30},
                        {" 45 ", 45},
                        {"604800", 604800},
                        {"604801", 604800},
                        {"-5", 300},
                        {"1.5", 300},
                        {"Wed, 21 Oct 2026 07:28:00 GMT", 300},
                        {"99999999999999999999999999", 604800}};
  for (const Case &c : cases) EXPECT_EQ(switching_block_seconds(c.header), c.seconds) << '"' << c.header << '"';
}

TEST(SwitchingRuntime, BlockLastsUntilItsTime) {
  struct Case {
    std::string header;
    std::int64_t seconds;
  };
  for (const Case &c : {Case{"0", 1}, Case{"10000000", 604800}, Case{"soon", 300}}) {
    Runtime runtime;
    block_switching_provider(runtime, service("a"), c.header, kNowSigned);
    // The end is exclusive: a block of 300 seconds still holds at 299 and is over at exactly 300.
    EXPECT_TRUE(is_switching_blocked(runtime, service("a"), kNowSigned + c.seconds - 1)) << c.header;
    EXPECT_FALSE(is_switching_blocked(runtime, service("a"), kNowSigned + c.seconds)) << c.header;
    EXPECT_FALSE(is_switching_blocked(runtime, service("b"), kNowSigned)) << c.header;
  }
}

TEST(SwitchingRuntime, ChangedAddressKeyOrModelIsAnotherService) {
  Runtime runtime;
  block_switching_provider(runtime, service("a"), "", kNowSigned);
  // The unary plus turns each lambda into a function pointer. Without it the four closures would
  // have different types and the braced list could not be deduced.
  for (auto change :
       {+[](store::Provider &p) { p.base_url += "x"; }, +[](store::Provider &p) { p.bearer_token += "x"; },
        +[](store::Provider &p) { p.codex_model += "x"; }, +[](store::Provider &p) { p.id += "x"; }}) {
    store::Provider other = service("a");
    change(other);
    EXPECT_FALSE(is_switching_blocked(runtime, other, kNowSigned));
  }
}

TEST(SwitchingRuntime, KeysAreDigestsOfTheirParts) {
  const std::string key = switching_affinity_key("claude", "s1", "a");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_TRUE(
      std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_NE(key, switching_affinity_key("codex", "s1", "a"));
  EXPECT_NE(key, switching_affinity_key("claude", "s2", "a"));
  EXPECT_NE(key, switching_affinity_key("claude", "s1", "b"));
  // The parts are joined with newlines in the order client, session, provider; another order or
  // separator would give keys that no longer match those already saved.
  EXPECT_EQ(key, base::sha256_hex("claude\ns1\na"));
  EXPECT_EQ(switching_block_key(service("a")), base::sha256_hex("a\nhttp://127.0.0.1:9/a\nkey-a\nmodel-a"));
}

TEST(SwitchingRuntime, SelectedEntryIsReadByClient) {
  Runtime runtime;
  EXPECT_FALSE(switching_runtime_value(runtime, "codex"));
  runtime.selected = {{"codex", "a"}, {"claude", nullptr}};
  EXPECT_EQ(switching_runtime_value(runtime, "codex"), "a");
  // A null entry reads the same as a missing one, so a caller sees no selection in both cases.
  EXPECT_FALSE(switching_runtime_value(runtime, "claude"));
}

class SwitchingRuntimeFile : public tessary::testing::TempHome {};

TEST_F(SwitchingRuntimeFile, FiveThousandAffinitiesAreSavedWithTheNewest4096) {
  Runtime runtime;
  // The oldest entry is 5000 seconds old, well under a day, so only the count limit can drop it.
  // 5000 - 4096 = 904, hence entries 0 to 903 go and 904 to 4999 stay.
  for (int i = 0; i < 5000; ++i)
    runtime.affinity[switching_affinity_key("codex", "s" + std::to_string(i), "a")] =
        Affinity{"a", kNowSigned - 5000 + i};
  ASSERT_TRUE(serialize_switching_runtime(runtime, dir("data"), kNowSigned).ok());
  const Runtime loaded = load_switching_runtime(dir("data"));
  ASSERT_EQ(loaded.affinity.size(), 4096u);
  for (int i = 0; i < 5000; ++i)
    EXPECT_EQ(loaded.affinity.contains(switching_affinity_key("codex", "s" + std::to_string(i), "a")), i >= 904) << i;
  // Saving prunes the runtime it is given as well as the file; otherwise runtime would still hold
  // 5000 entries here.
  EXPECT_EQ(loaded, runtime);
}

TEST_F(SwitchingRuntimeFile, AffinityCountsForADayAndIsGoneAfterTheNextSave) {
  Runtime runtime;
  // An affinity lives while its age is below 86400 seconds: 86399 still counts, 86400 does not.
  runtime.affinity["young"] = Affinity{"b", kNowSigned - 86399};
  runtime.affinity["old"] = Affinity{"b", kNowSigned - 86400};
  EXPECT_EQ(live_affinity(runtime, "young", kNowSigned), "b");
  EXPECT_FALSE(live_affinity(runtime, "old", kNowSigned));
  ASSERT_TRUE(serialize_switching_runtime(runtime, dir("data"), kNowSigned).ok());
  const Runtime loaded = load_switching_runtime(dir("data"));
  EXPECT_EQ(loaded.affinity.size(), 1u);
  EXPECT_TRUE(loaded.affinity.contains("young"));
}

TEST_F(SwitchingRuntimeFile, BlocksThatRanOutAreDroppedOnSave) {
  Runtime runtime;
  // A block ending exactly at the save time is already over, the same exclusive end that
  // is_switching_blocked uses.
  runtime.blocked["ended"] = kNowSigned;
  runtime.blocked["running"] = kNowSigned + 1;
  ASSERT_TRUE(serialize_switching_runtime(runtime, dir("data"), kNowSigned).ok());
  const Runtime loaded = load_switching_runtime(dir("data"));
  EXPECT_EQ(loaded.blocked, (std::map<std::string, std::int64_t>{{"running", kNowSigned + 1}}));
}

TEST_F(SwitchingRuntimeFile, FileHoldsTheRecordInItsOrder) {
  Runtime runtime;
  // Inserted codex first but written claude first, because json keeps object keys sorted. The
  // three top-level names and the fields of an affinity are not in sorted order, so the writer has
  // to place them itself.
  runtime.selected = {{"codex", "a"}, {"claude", nullptr}};
  runtime.affinity["k"] = Affinity{"b", kNowSigned};
  runtime.blocked["x"] = kNowSigned + 300;
  ASSERT_TRUE(serialize_switching_runtime(runtime, dir("data"), kNowSigned).ok());
  const std::string text = read_file(dir("data") / "service-switching-runtime.json");
  EXPECT_EQ(text,
            "{\n  \"selected\": {\n    \"claude\": null,\n    \"codex\": \"a\"\n  },\n"
            "  \"affinity\": {\n    \"k\": {\n      \"provider\": \"b\",\n      \"at\": 1800000000\n    }\n  },\n"
            "  \"blocked\": {\n    \"x\": 1800000300\n  }\n}");
  EXPECT_EQ(load_switching_runtime(dir("data")), runtime);
}

TEST_F(SwitchingRuntimeFile, MissingOrMalformedFileStartsEmpty) {
  const std::filesystem::path data = dir("data");
  EXPECT_EQ(load_switching_runtime(data), Runtime{});
  // One bad part discards the whole file, even when the other parts are well formed.
  // 18446744073709551615 is 2^64 - 1, which does not fit the signed 64-bit end time.
  for (const std::string text :
       {"{", "[]", "{\"selected\": {}, \"affinity\": [], \"blocked\": {}}",
        "{\"selected\": {}, \"affinity\": {\"k\": {\"provider\": 1, \"at\": 1}}, \"blocked\": {}}",
        "{\"selected\": {}, \"affinity\": {\"k\": {\"provider\": \"a\", \"at\": 1.5}}, \"blocked\": {}}",
        "{\"selected\": {}, \"affinity\": {}, \"blocked\": {\"x\": \"soon\"}}",
        "{\"selected\": {}, \"affinity\": {}, \"blocked\": {\"x\": 18446744073709551615}}",
        "{\"selected\": {}, \"affinity\": {}}"}) {
    write_file(data / "service-switching-runtime.json", text);
    EXPECT_EQ(load_switching_runtime(data), Runtime{}) << text;
  }
  // Key order does not matter on reading, and selected may be any JSON value. Times as old as 4
  // and 5 are kept, since dropping by age happens on save and not on load.
  write_file(data / "service-switching-runtime.json",
             "{\"blocked\": {\"x\": 5}, \"affinity\": {\"k\": {\"at\": 4, \"provider\": \"a\"}}, \"selected\": 3}");
  const Runtime loaded = load_switching_runtime(data);
  EXPECT_EQ(loaded.selected, json(3));
  EXPECT_EQ(loaded.affinity.at("k"), (Affinity{"a", 4}));
  EXPECT_EQ(loaded.blocked.at("x"), 5);
}

}  // namespace
}  // namespace tessary::gateway
