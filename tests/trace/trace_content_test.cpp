/*
 * Checks how large JSON values leave a trace record for a SQLite store beside its log, and how
 * they come back. externalize_trace_bodies replaces a value by null and yields a ref (pointer to
 * hash) and a block; store_content_blocks or a store image puts the blocks on disk;
 * hydrate_trace_record puts the values back by their refs. The first tests stay in memory and
 * settle what moves, under which pointer and with which text. The later ones work on store files:
 * their format, damaged refs and blocks, interrupted writers and refused files. A store's path
 * follows from its log's path, so two log paths mean two separate stores.
 */
#include "trace/files/trace_content.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "support/test_home.hpp"
#include "trace/files/content_store_image.hpp"
#include "trace_store_fixture.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::write_file;
using testing::sqlite_shell;

// A string whose compact JSON text (with its two quotes) has exactly `bytes` bytes.
json text_of_json_size(std::size_t bytes) { return std::string(bytes - 2, 'x'); }

// Gives each test an empty traces directory and one fixed log path, so all store_line calls of a
// test add to the same store.
class TraceContentTest : public tessary::testing::TempHome {
 protected:
  // Only the path counts: the tests keep their lines in memory and never write the log itself.
  fs::path log() { return dir("traces") / "session-0123456789abcdef01234567.jsonl"; }
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(dir("traces"));
  }
  // Moves the bodies of `record` as the writer does and stores the blocks.
  json store_line(json record) {
    // Refs and blocks gather over all body pointers, so a record ends up with one refs object and
    // its blocks go to the store in one call.
    json refs = json::object();
    std::vector<ContentBlock> blocks;
    for (const auto &pointer : trace_body_pointers()) {
      json::json_pointer at(pointer);
      // A record need not have every body; at() on a missing pointer would throw.
      if (record.contains(at)) {
        // at() gives a reference, so the value becomes null inside `record`. The record came in by
        // value, which leaves the caller's original whole for comparison after hydration.
        EXPECT_TRUE(externalize_trace_bodies(record.at(at), pointer, false, refs, blocks).ok());
      }
    }
    // A record whose bodies all stay inline gets no _traceContent.
    if (!blocks.empty()) {
      EXPECT_TRUE(store_content_blocks(log(), blocks).ok());
      record["_traceContent"] = {{"version", 1}, {"refs", refs}};
    }
    return record;
  }
};

TEST_F(TraceContentTest, ValuesOf1023BytesStayInlineAnd1024BytesMoveOut) {
  // The sizes include the quotes: 1022 letters make the 1024-byte text that moves, 1021 letters
  // the 1023-byte one that stays.
  json value = {{"short", text_of_json_size(1023)}, {"long", text_of_json_size(1024)}};
  json refs = json::object();
  std::vector<ContentBlock> blocks;
  ASSERT_TRUE(externalize_trace_bodies(value, "/request/body", false, refs, blocks).ok());
  EXPECT_TRUE(value["short"].is_string());
  EXPECT_TRUE(value["long"].is_null());
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].text.size(), 1024u);
  // The ref's key is the base pointer plus the member's name, and the hash is taken over the JSON
  // text with its quotes, not over the bare string.
  EXPECT_EQ(refs, json({{"/request/body/long", base::sha256_hex(blocks[0].text)}}));
}

// Whether a value moves out is decided by its text, not its bytes: escapes, replaced
// bytes and numbers can take a value of few bytes past a block's size.
TEST_F(TraceContentTest, ValuesMoveOutByTheSizeOfTheirTextWhateverItHolds) {
  // Each member such as "k1000":1234567 takes 15 bytes; 120 of them with 119 commas and two braces
  // make 1921.
  json many_members = json::object();
  for (int i = 0; i < 120; ++i) many_members["k" + std::to_string(1000 + i)] = 1234567;
  json many_doubles = json::array();
  for (int i = 0; i < 100; ++i) many_doubles.push_back(0.1234567890123 + i);
  json few_doubles = json::array();
  for (int i = 0; i < 10; ++i) few_doubles.push_back(0.1234567890123 + i);
  // 300 letters and 100 two-byte characters are 500 bytes, or 502 with quotes, well below a block.
  std::string accented(300, 'a');
  for (int i = 0; i < 100; ++i) accented += "\xc3\xa9";
  struct Case {
    const char *name;
    json value;
    bool moves;
  };
  // 600 quotes or backslashes double to 1200 bytes, and 200 control bytes at six each or 400 bad
  // bytes at three each give the same: 1202 with quotes. Brackets add 2 bytes and {"k":} adds 6,
  // hence 1021 and 1017 for the texts that end at 1023.
  const Case cases[] = {
      {"quotes", std::string(600, '"'), true},
      {"backslashes", std::string(600, '\\'), true},
      {"control bytes", std::string(200, '\x01'), true},
      {"bytes that are not UTF-8", std::string(400, '\xff'), true},
      {"valid multi-byte text", accented, false},
      {"members with numbers", many_members, true},
      {"doubles", many_doubles, true},
      {"few doubles", few_doubles, false},
      {"array just below", json::array({text_of_json_size(1021)}), false},
      {"array at the size", json::array({text_of_json_size(1022)}), true},
      {"object just below", json{{"k", text_of_json_size(1017)}}, false},
      {"object at the size", json{{"k", text_of_json_size(1018)}}, true},
      {"nulls and booleans", json::array({nullptr, true, false}), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the table itself first, so a wrong row is not taken for a wrong decision by
    // externalize_trace_bodies.
    ASSERT_EQ(base::wire_json(c.value).size() >= kContentBlockThreshold, c.moves);
    for (const bool whole : {true, false}) {
      // Without `whole`, an array or object is searched for values to move inside it, so its own
      // size no longer decides. Only a string gives the same answer both ways.
      if (!whole && !c.value.is_string()) continue;
      json copy = c.value;
      json refs = json::object();
      std::vector<ContentBlock> blocks;
      ASSERT_TRUE(externalize_trace_bodies(copy, "/request/body", whole, refs, blocks).ok());
      EXPECT_EQ(copy.is_null(), c.moves);
      ASSERT_EQ(blocks.size(), c.moves ? 1u : 0u);
      if (c.moves) {
        EXPECT_EQ(blocks[0].text, base::wire_json(c.value));
      }
    }
  }
}

// Each large array element leaves as one block, under /input/0 and so on, rather than as its
// `content` alone. Object members are visited one by one, so `input` itself stays an array and its
// short last element keeps its place.
TEST_F(TraceContentTest, ArrayElementsMoveWholeUnderIndexedPointersAndKeysAreEscaped) {
  json input = json::array();
  // A different letter for each element keeps the ten texts distinct; equal elements would share a
  // block and break the count below.
  for (int i = 0; i < 10; ++i) input.push_back({{"role", "user"}, {"content", std::string(2048, 'a' + i)}});
  input.push_back("tiny text");
  json body = {{"input", input}, {"a/b~c", std::string(2000, 'z')}};
  json refs = json::object();
  std::vector<ContentBlock> blocks;
  ASSERT_TRUE(externalize_trace_bodies(body, "/request/body", false, refs, blocks).ok());
  // Ten elements of `input` and the one long member; "tiny text" stays.
  EXPECT_EQ(blocks.size(), 11u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(refs.contains("/request/body/input/" + std::to_string(i)));
    EXPECT_TRUE(body["input"][i].is_null());
  }
  EXPECT_EQ(body["input"][10], "tiny text");
  // JSON Pointer writes "~" as ~0 and "/" as ~1, so the key a/b~c becomes a~1b~0c.
  EXPECT_TRUE(refs.contains("/request/body/a~1b~0c"));
}

// Bytes whose text is counted exactly by the size bound that lets a value stay in the
// line unwritten (a \u escape, a two-byte escape, a replacement character): a string of
// them whose text just reaches a block must still move, wherever in an eight-byte word
// each one falls and whatever stands beside it.
TEST_F(TraceContentTest, StringsWithEscapesMoveExactlyAtTheBlockSize) {
  // Control bytes are written as six bytes, quotes and backslashes as two, bytes that are not
  // UTF-8 as a three-byte replacement. The last entry puts all of these side by side.
  const std::string specials[] = {"\x01", "\x1f", "\"", "\\", "\x80", "\xff", "\"\\\x01\xff"};
  for (const std::string &special : specials) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      for (const std::size_t size : {kContentBlockThreshold - 1, kContentBlockThreshold}) {
        std::string text(offset, 'x');
        // Gaps of 0 to 8 letters shift each special through the positions of a word, and a gap of
        // 0 sets two of them next to each other.
        for (int i = 0; i < 60; ++i) text += special + std::string(i % 9, 'y');
        const std::size_t written = base::wire_json_string(text).size();
        // The padding below can only add bytes. The longest case is the mixed special: 60 times 13
        // bytes, 231 gap letters, an offset of 7 and two quotes make 1020, just under 1023. More
        // repetitions or longer specials would fail here.
        ASSERT_LT(written, size);
        // Each 'z' is written as one byte, so the text lands exactly on `size`.
        text += std::string(size - written, 'z');
        const json value = text;
        ASSERT_EQ(base::wire_json(value).size(), size);
        const bool moves = size >= kContentBlockThreshold;
        SCOPED_TRACE(::testing::Message() << "byte " << int(static_cast<unsigned char>(special[0])) << " offset "
                                          << offset << " size " << size);
        // As a member of its own and as an array item (moved whole).
        json body = {{"text", value}, {"items", json::array({1, value})}};
        json refs = json::object();
        std::vector<ContentBlock> blocks;
        ASSERT_TRUE(externalize_trace_bodies(body, "/request/body", false, refs, blocks).ok());
        const std::string hash = base::sha256_hex(base::wire_json(value));
        EXPECT_EQ(refs, moves ? json({{"/request/body/text", hash}, {"/request/body/items/1", hash}}) : json::object());
        EXPECT_EQ(body, moves ? json({{"text", nullptr}, {"items", {1, nullptr}}})
                              : json({{"text", value}, {"items", {1, value}}}));
        // The value stands in two places and has two refs, but one block serves both.
        ASSERT_EQ(blocks.size(), moves ? 1u : 0u);
        if (moves) {
          EXPECT_EQ(blocks[0].text, base::wire_json(value));
        }
      }
    }
  }
}

// Values nested several levels down move under the pointer of where they stood, and
// identical values of one record share one block.
TEST_F(TraceContentTest, NestedValuesMoveUnderTheirPointersAndShareIdenticalBlocks) {
  // Large as a whole, and so is the text inside it. As an array element it must move in one piece,
  // without a separate ref for the inner text.
  const json item = {{"role", "user"},
                     {"content", json::array({{{"type", "text"}, {"text", std::string(1100, 'i')}}})}};
  // Stays inline between the two large items, which shows that indexes are kept: the second item
  // is still element 2.
  const json small = {{"role", "user"}, {"content", "short"}};
  const json text = std::string(1500, 't');
  json body = {{"a", {{"b/c", json::array({item, small, item})}, {"d~", {{"e", text}, {"f", 1}}}}},
               {"g", json::array({json::array({text})})}};
  json refs = json::object();
  std::vector<ContentBlock> blocks;
  ASSERT_TRUE(externalize_trace_bodies(body, "/request/body", false, refs, blocks).ok());
  const std::string item_hash = base::sha256_hex(base::wire_json(item));
  const std::string text_hash = base::sha256_hex(base::wire_json(text));
  // The inner array is itself an array element and moves whole, so its hash covers the brackets
  // too and differs from text_hash although the string is the same.
  const std::string nested_hash = base::sha256_hex(base::wire_json(json::array({text})));
  EXPECT_EQ(refs, json({{"/request/body/a/b~1c/0", item_hash},
                        {"/request/body/a/b~1c/2", item_hash},
                        {"/request/body/a/d~0/e", text_hash},
                        {"/request/body/g/0", nested_hash}}));
  EXPECT_EQ(body, json({{"a", {{"b/c", json::array({nullptr, small, nullptr})}, {"d~", {{"e", nullptr}, {"f", 1}}}}},
                        {"g", json::array({nullptr})}}));
  // Four refs but three blocks, in the order their values are first met. Object keys are walked in
  // sorted order, so "a" comes before "g" and "b/c" before "d~".
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].hash, item_hash);
  EXPECT_EQ(blocks[1].hash, text_hash);
  EXPECT_EQ(blocks[2].hash, nested_hash);
}

// A block's text is the value's compact JSON byte for byte, whatever it holds: its hash
// must match the blocks earlier writers stored for the same value.
TEST_F(TraceContentTest, WholeValueBlockIsItsCompactJsonByteForByte) {
  // Long enough to take every case past the block size, however little else the case holds.
  const std::string filler(1100, 'f');
  // Covers the places where two JSON writers tend to differ: signed, largest unsigned and floating
  // numbers, empty containers, escapes, and bad UTF-8 in both a value and a key.
  const json cases[] = {
      {{"role", "user"},
       {"content", filler},
       {"n", -3},
       {"u", 18446744073709551615ull},
       {"x", 0.1},
       {"e", 1e300},
       {"t", true},
       {"nil", nullptr},
       {"empty", json::object()},
       {"list", json::array()}},
      {{"text", filler + "\"\\/\b\f\n\r\t\x01\x1f\x7f é ✓ 😀"}, {"key \"quoted\"\n", 1}},
      {{"bad utf-8", filler + "\xff\xc3("}, {std::string("k\xfe"), filler}},
      json::array({filler, json::array({1, 2.5, json::object()}), {{"nested", {{"deeper", filler}}}}}),
  };
  for (const auto &value : cases) {
    json copy = value;
    json refs = json::object();
    std::vector<ContentBlock> blocks;
    // Moved whole; otherwise only the long strings inside would leave, and the numbers and keys
    // would never reach a block's text.
    ASSERT_TRUE(externalize_trace_bodies(copy, "/request/body", true, refs, blocks).ok());
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].text, base::wire_json(value));
    EXPECT_EQ(blocks[0].hash, base::sha256_hex(base::wire_json(value)));
  }
}

// A body moved by an earlier record takes its hash from the memo without its text; a
// store that does not hold the block yet (another session) still gets it whole.
TEST_F(TraceContentTest, RememberedBodyIsStoredWholeInAStoreThatLacksIt) {
  RecentContentBlocks recent;
  const json prompt = std::string(3000, 'q');
  const json input = json::array({{{"n", 1}, {"text", std::string(2000, 'n')}}});
  // Takes the body by value, so the nulls land in a copy and `prompt` and `input` can be used
  // again.
  auto move = [&](json body) {
    json refs = json::object();
    std::vector<ContentBlock> blocks;
    EXPECT_TRUE(externalize_trace_bodies(body, "/request/body", false, refs, blocks, &recent).ok());
    return std::pair(refs, std::move(blocks));
  };
  auto [first_refs, first] = move({{"instructions", prompt}, {"input", input}});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_FALSE(first[0].text.empty());
  EXPECT_TRUE(store_content_blocks(log(), first).ok());
  // externalize_trace_bodies is only given the memo to look in; the test enters the blocks itself,
  // once the store has taken them.
  recent.remember(first);

  // Same values: no text. A number of another kind is another value, and another text.
  json other_input = input;
  // json's == holds 1 and 1.0 equal, though their texts are "1" and "1.0". A memo that compared in
  // that way would answer the wrong hash, so the checks below compare hashes.
  other_input[0]["n"] = 1.0;
  auto [refs, again] = move({{"instructions", prompt}, {"input", other_input}});
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(refs["/request/body/instructions"], first_refs["/request/body/instructions"]);
  EXPECT_EQ(refs["/request/body/instructions"], base::sha256_hex(base::wire_json(prompt)));
  EXPECT_NE(refs["/request/body/input/0"], first_refs["/request/body/input/0"]);
  for (const auto &block : again) {
    // Text is absent for the remembered prompt and for it alone; the changed input must bring its
    // own.
    EXPECT_EQ(block.text.empty(), block.hash == first_refs["/request/body/instructions"]);
  }

  // Another log has another store, which holds neither block yet. The prompt's block arrives there
  // with an empty text and must still be stored in full.
  const fs::path other_log = dir("traces") / "session-76543210fedcba9876543210.jsonl";
  ASSERT_TRUE(store_content_blocks(other_log, again).ok());
  // A line as it would stand in the log: null wherever a ref points, since hydration refuses a ref
  // whose place holds anything else.
  json line = {{"request", {{"body", {{"instructions", nullptr}, {"input", {nullptr}}}}}},
               {"_traceContent", {{"version", 1}, {"refs", refs}}}};
  auto hydrated = hydrate_trace_record(other_log, line);
  ASSERT_TRUE(hydrated.ok()) << hydrated.error();
  EXPECT_EQ((*hydrated)["request"]["body"]["instructions"], prompt);
  EXPECT_EQ((*hydrated)["request"]["body"]["input"][0], other_input[0]);
}

// The memo forgets its oldest values once it holds its bound.
TEST_F(TraceContentTest, MemoForgetsTheOldestBodies) {
  RecentContentBlocks recent;
  std::vector<json> values;
  // The number in front makes each value distinct. Together they come to about 400 KB, which must
  // be more than the memo holds.
  for (int i = 0; i < 200; ++i) values.push_back(std::to_string(i) + std::string(2000, 'v'));
  for (const auto &value : values) {
    json copy = value;
    json refs = json::object();
    std::vector<ContentBlock> blocks;
    ASSERT_TRUE(externalize_trace_bodies(copy, "/request/body", true, refs, blocks, &recent).ok());
    recent.remember(blocks);
  }
  // Only the two ends are checked, so the bound may change as long as 200 such values exceed it
  // and the newest one fits.
  EXPECT_FALSE(recent.find(values.front()).has_value());
  ASSERT_TRUE(recent.find(values.back()).has_value());
  EXPECT_EQ(*recent.find(values.back()), base::sha256_hex(base::wire_json(values.back())));
}

// New stores are built one after another on the same thread: each holds its own blocks
// alone, byte for byte as a store built first on a thread of its own.
TEST_F(TraceContentTest, NewStoresBuiltInTurnHoldOnlyTheirOwnBlocks) {
  // Hashes the bare text rather than a JSON form, which is enough here: these blocks are never
  // hydrated, only listed by hash.
  auto block_of = [](const std::string &text) { return ContentBlock{base::sha256_hex(text), text, nlohmann::json()}; };
  // The empty list must still give a valid store, and the repeated 'd' block must end as one row
  // and one entry in `inserted`.
  const std::vector<std::vector<ContentBlock>> stores = {
      {block_of(std::string(5000, 'a')), block_of(std::string(9000, 'b'))},
      {block_of(std::string(3000, 'c'))},
      {},
      {block_of(std::string(4000, 'd')), block_of(std::string(4000, 'd'))},
  };
  for (std::size_t i = 0; i < stores.size(); ++i) {
    auto built = new_content_store_image(stores[i]);
    ASSERT_TRUE(built.ok()) << built.error();
    Result<ContentStoreImage> alone = fail("not built");
    // A fresh thread has no state left from earlier builds, while the loop's own thread has built
    // every store before this one. Joining at once makes `alone` ready to read.
    std::thread([&] { alone = new_content_store_image(stores[i]); }).join();
    ASSERT_TRUE(alone.ok()) << alone.error();
    EXPECT_EQ(built->bytes, alone->bytes) << "store " << i;
    EXPECT_EQ(built->inserted, alone->inserted) << "store " << i;

    const fs::path log = dir("traces") / ("session-image-" + std::to_string(i) + ".jsonl");
    auto written = write_new_content_store(content_store_path(log), built->bytes);
    ASSERT_TRUE(written.ok() && *written);
    // `inserted` may be in any order, while the query below sorts by hash; lowercase hex sorts
    // alike in both.
    std::vector<std::string> sorted = built->inserted;
    std::sort(sorted.begin(), sorted.end());
    std::string expected;
    for (const auto &hash : sorted) expected += hash + "\n";
    EXPECT_EQ(sqlite_shell(content_store_path(log), "SELECT hash FROM content ORDER BY hash;"), expected)
        << "store " << i;
    EXPECT_EQ(sqlite_shell(content_store_path(log), "PRAGMA integrity_check;"), "ok\n") << "store " << i;
  }
}

TEST_F(TraceContentTest, CaptureRoundTripsThroughTheDatabaseWithItsExactFormat) {
  std::string prompt(5000, 'p');
  // The two rawBody values are equal on purpose: three refs lead to two stored rows.
  json record = {{"id", "trace-1"},
                 {"request", {{"body", {{"instructions", prompt}, {"model", "m"}}}}},
                 {"upstream", {{"rawBody", std::string(3000, 'r')}}},
                 {"response", {{"rawBody", std::string(3000, 'r')}, {"statusCode", 200}}}};
  json line = store_line(record);
  EXPECT_TRUE(line["request"]["body"]["instructions"].is_null());
  EXPECT_EQ(line["request"]["body"]["model"], "m");
  EXPECT_EQ(line["_traceContent"]["refs"].size(), 3u);

  fs::path db = content_store_path(log());
  EXPECT_EQ(db.filename(), "session-0123456789abcdef01234567.content.sqlite");
  // Owner read and write only, since the store holds the text of requests and responses.
  EXPECT_EQ(fs::status(db).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(sqlite_shell(db, "PRAGMA user_version;"), "1\n");
  // Written from the creation script's result, marked for write-ahead logging so that
  // readers never block the writer; the file format itself is unchanged.
  EXPECT_EQ(sqlite_shell(db, "PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(sqlite_shell(db, "SELECT count(*) FROM content;"), "2\n") << "identical bodies are stored once";
  // SQLite keeps the text of a CREATE statement as it was given, so even a change of its spacing
  // fails here.
  EXPECT_EQ(sqlite_shell(db, ".schema"),
            "CREATE TABLE content (hash TEXT PRIMARY KEY, bytes INTEGER NOT NULL,\n"
            "                                   zstd BLOB NOT NULL) WITHOUT ROWID;\n");
  // `bytes` is the length of the JSON text before compression: 5000 letters and two quotes.
  EXPECT_EQ(
      sqlite_shell(db, "SELECT bytes FROM content WHERE hash='" + base::sha256_hex(base::wire_json(prompt)) + "';"),
      "5002\n");

  auto hydrated = hydrate_trace_record(log(), line);
  ASSERT_TRUE(hydrated.ok()) << hydrated.error();
  // Equal to the record before the move, so hydration also takes _traceContent away again.
  EXPECT_EQ(*hydrated, record);
}

// The writer's connection never syncs by itself (the trace journal holds its blocks
// until a trim syncs the file system), and a checkpoint the writer runs between its own
// syncs leaves the setting as it was.
TEST_F(TraceContentTest, WriterConnectionKeepsTheStoreConsistentAcrossAPowerCut) {
  auto opened = open_content_store(log(), true);
  ASSERT_TRUE(opened.ok()) << opened.error();
  // Asks through the opened connection itself: synchronous belongs to a connection, and the
  // sqlite3 shell would answer for its own.
  auto pragma = [&](const char *sql) {
    sqlite3_stmt *stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(opened->get(), sql, -1, &stmt, nullptr), SQLITE_OK);
    std::string value = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr
                            ? reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0))
                            : "";
    // The column's text lives only as long as the statement, so it has been copied into `value`
    // before this.
    sqlite3_finalize(stmt);
    return value;
  };
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  // 0 is OFF: SQLite hands its writes to the system without waiting for the disk.
  EXPECT_EQ(pragma("PRAGMA synchronous"), "0");
  ASSERT_TRUE(checkpoint_without_sync(opened->get()).ok());
  EXPECT_EQ(pragma("PRAGMA synchronous"), "0");
}

TEST_F(TraceContentTest, TamperedBlockIsRefusedOnHydration) {
  json line = store_line({{"request", {{"body", std::string(4000, 'q')}}}});
  std::string hash = line["_traceContent"]["refs"]["/request/body"];
  // Point the block's hash at the valid zstd frame of another text.
  fs::path db = content_store_path(log());
  // Same length as the first body, so the swapped frame unpacks cleanly and agrees with the row's
  // `bytes`. Only the hash of the text can tell them apart.
  json other_line = store_line({{"request", {{"body", std::string(4000, 'Q')}}}});
  std::string other_hash = other_line["_traceContent"]["refs"]["/request/body"];
  sqlite_shell(db, "UPDATE content SET zstd=(SELECT zstd FROM content WHERE hash='" + other_hash + "') WHERE hash='" +
                       hash + "';");
  auto hydrated = hydrate_trace_record(log(), line);
  ASSERT_FALSE(hydrated.ok());
  EXPECT_EQ(hydrated.error(), "Trace 正文块校验失败，原文件已保留");
}

TEST_F(TraceContentTest, BrokenReferencesAndStoresGiveTheirMessages) {
  json line = store_line({{"request", {{"body", std::string(4000, 'q')}}}});
  // Each change works on a fresh copy of the good line, so one case cannot affect the next.
  auto with = [&](auto change) {
    json copy = line;
    change(copy);
    auto out = hydrate_trace_record(log(), copy);
    return out.ok() ? std::string("ok") : out.error();
  };
  EXPECT_EQ(with([](json &l) { l["_traceContent"]["version"] = 2; }), "Trace 正文引用版本无效");
  EXPECT_EQ(with([](json &l) { l["_traceContent"]["refs"] = json::array(); }), "Trace 正文引用无效");
  // "abc" fails as a hash by its form, before any lookup; the 64 letters further down have a valid
  // form and fail only because no row has them.
  EXPECT_EQ(with([](json &l) { l["_traceContent"]["refs"]["/request/body"] = "abc"; }), "Trace 正文哈希无效");
  EXPECT_EQ(with([](json &l) { l["request"]["body"] = "inline"; }), "Trace 正文引用位置无效");
  EXPECT_EQ(with([](json &l) { l["_traceContent"]["refs"]["/request/body"] = std::string(64, 'a'); }),
            "Trace 正文块缺失或损坏：" + std::string(64, 'a'));
  // The unchanged line still reads back, so the errors above come from the changes and not from
  // the store.
  EXPECT_EQ(with([](json &) {}), "ok");

  ASSERT_TRUE(remove_content_store(log()).ok());
  EXPECT_FALSE(fs::exists(content_store_path(log())));
  EXPECT_EQ(with([](json &) {}), "Trace 正文库无法读取：unable to open database file");
  EXPECT_FALSE(fs::exists(content_store_path(log()))) << "reading never creates a store";
}

TEST_F(TraceContentTest, HotJournalOfAKilledWriterIsRolledBackWhenReading) {
  json line = store_line({{"request", {{"body", std::string(4000, 'q')}}}});
  const fs::path db = content_store_path(log());
  // A store of an earlier writer, still in rollback mode.
  ASSERT_EQ(sqlite_shell(db, "PRAGMA journal_mode=DELETE;"), "delete\n");
  // A writer that dies inside a transaction, after SQLite spilled changed pages into the
  // file: the journal that can undo them stays behind ("hot").
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit alone, so no destructor, test cleanup or closing of the
  // connection can tidy the transaction away.
  if (child == 0) {
    sqlite3 *conn = nullptr;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ::_exit(2);
    // With room for one page, the 800,000 bytes inserted below cannot wait in memory for a commit,
    // so SQLite writes changed pages into the file early.
    sqlite3_exec(conn, "PRAGMA cache_size=1; BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < 200; ++i) {
      // The running number makes each key unique, and at 65 characters or more none can equal a
      // real 64-character hash.
      std::string insert = "INSERT INTO content VALUES ('" + std::string(63, 'a') + std::to_string(i % 10) +
                           std::to_string(i) + "', 1, zeroblob(4000))";
      sqlite3_exec(conn, insert.c_str(), nullptr, nullptr, nullptr);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Without a journal there would be nothing to roll back, and the checks below would pass without
  // testing anything.
  ASSERT_TRUE(fs::exists(db.string() + "-journal")) << "the killed transaction left no journal";

  auto hydrated = hydrate_trace_record(log(), line);
  ASSERT_TRUE(hydrated.ok()) << hydrated.error();
  EXPECT_EQ((*hydrated)["request"]["body"], std::string(4000, 'q'));
  EXPECT_FALSE(fs::exists(db.string() + "-journal"));
  // One row is the body stored before the fork; reading the line was enough to undo the rest.
  EXPECT_EQ(sqlite_shell(db, "SELECT count(*) FROM content;"), "1\n") << "the unfinished rows are gone";
}

TEST_F(TraceContentTest, StoreWhoseCreationWasCutShortIsCompletedByTheNextWrite) {
  const fs::path db = content_store_path(log());
  const std::string table =
      "CREATE TABLE content (hash TEXT PRIMARY KEY, bytes INTEGER NOT NULL,\n"
      "                                   zstd BLOB NOT NULL) WITHOUT ROWID";
  struct Case {
    const char *name;
    std::string setup;  // run by the sqlite3 shell on the store; empty: a 0-byte file
    bool completed;
  };
  // All four files have version 0, SQLite's default, so the version alone cannot decide. An empty
  // file or one with exactly our table counts as unfinished; any other table means the file
  // belongs to something else and is left as it is.
  const Case cases[] = {
      {"killed before SQLite wrote anything", "", true},
      {"killed before the version was set", table + ";", true},
      {"another table without a version", "CREATE TABLE other (x);", false},
      {"our table beside another one", table + "; CREATE TABLE other (x);", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, so each setup starts from an empty file.
    ASSERT_TRUE(remove_content_store(log()).ok());
    write_file(db, "");
    if (!c.setup.empty()) sqlite_shell(db, c.setup);
    auto opened = open_content_store(log(), true);
    if (!c.completed) {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error(), "Trace 正文库版本无效，原内容已保留");
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.error();
    // Closes the connection before the shell and store_line open the file on their own.
    opened->reset();
    EXPECT_EQ(sqlite_shell(db, "PRAGMA user_version;"), "1\n");
    // Beyond the version number, the completed store must take a block and give it back.
    json line = store_line({{"request", {{"body", std::string(4000, 'c')}}}});
    auto hydrated = hydrate_trace_record(log(), line);
    ASSERT_TRUE(hydrated.ok()) << hydrated.error();
  }
  // Reading never completes (nor creates) anything.
  ASSERT_TRUE(remove_content_store(log()).ok());
  write_file(db, "");
  EXPECT_FALSE(open_content_store(log(), false).ok());
  // Still empty: opening for reading fails without writing a header or a table.
  EXPECT_EQ(fs::file_size(db), 0u);
}

TEST_F(TraceContentTest, StoresThatAreNotPlainFilesOrOfAnotherVersionAreRefused) {
  fs::path db = content_store_path(log());
  // A link in the store's place is refused by opening, listing and removing alike, so none of them
  // reaches through it to a file elsewhere.
  fs::create_symlink(dir("elsewhere") / "x.sqlite", db);
  auto linked = open_content_store(log(), true);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), "Trace 正文库不是普通文件，原内容已保留");
  EXPECT_FALSE(session_file_set(log()).ok());
  EXPECT_FALSE(remove_content_store(log()).ok());
  // Removes the link itself, not what it points to.
  fs::remove(db);

  // SQLite would use this name for its write-ahead log, so the side file has to be a plain file as
  // well, even while the store does not exist.
  fs::create_directory(fs::path(db.string() + "-wal"));
  EXPECT_EQ(open_content_store(log(), true).error(), "Trace 正文库不是普通文件，原内容已保留");
  fs::remove(fs::path(db.string() + "-wal"));

  // Creates a proper store and closes it at the end of the statement; the shell then changes
  // nothing but its version.
  ASSERT_TRUE(open_content_store(log(), true).ok());
  sqlite_shell(db, "PRAGMA user_version=2;");
  auto other_version = open_content_store(log(), false);
  ASSERT_FALSE(other_version.ok());
  EXPECT_EQ(other_version.error(), "Trace 正文库版本无效，原内容已保留");
}

}  // namespace
}  // namespace tessary::trace
