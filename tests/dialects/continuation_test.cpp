/*
 * Checks how a finished answer is stored on disk and how a later request, perhaps over another
 * connection, gets its context back. Publishing writes a record named by the hash of the response
 * id and updates the session's owners.json, which tells whose item ids and encrypted contents are
 * whose. Restoring uses both to pass a request on, rebuild its input or refuse it. Order matters
 * within a test: publishes chain on earlier ones, and files are aged, damaged or removed by hand
 * between the publish that made them and the sweep or restore under test.
 */
#include "dialects/continuation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "codex_home_fixture.hpp"
#include "dialects/continuation_layout.hpp"
#include "support/test_home.hpp"

namespace tessary::dialects {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests rely on several of these values: `id` and `codex_provider_id` both count as this
// connection's provider names in Codex sessions, and the token is a distinctive text that can be
// searched for in the stored files.
ContinuationConnection connection_a() {
  ContinuationConnection c;
  c.id = "conn-a";
  c.base_url = "https://api.example-a.test/v1";
  c.adapter = "responses";
  c.bearer_token = "sk-secret-a";
  c.codex_provider_id = "tessary-a";
  c.default_model = "model-new";
  return c;
}

// Differs from the first connection in id, address, adapter and token, so whatever that one
// published is foreign here. The provider id and default model keep their initial values.
ContinuationConnection connection_b() {
  ContinuationConnection c;
  c.id = "conn-b";
  c.base_url = "https://api.example-b.test/v1";
  c.adapter = "chat-completions";
  c.bearer_token = "sk-secret-b";
  return c;
}

// The status defaults to "completed" because an ordinary answer is stored only when it is
// finished; a test passes another status to see it skipped.
json answer(const std::string &id, const json &output, const std::string &status = "completed") {
  return json{{"id", id}, {"object", "response"}, {"status", status}, {"output", output}};
}

// Keeps the store and the Codex home in separate folders under the temporary home, so a test can
// provide Codex history without touching the store, and the other way round.
class Continuation : public tessary::testing::TempHome {
 protected:
  fs::path root() const { return home() / "data"; }
  fs::path codex() const { return home() / ".codex"; }

  // Requires `Stored`, so a publish that quietly stored nothing also fails the test. A fatal
  // assertion returns only from this helper, not from the calling test, and it needs the helper to
  // return void.
  void publish(const ContinuationConnection &c, const std::string &session, const json &request,
               const json &answer_object, const std::string &client_model = "m") {
    auto result = publish_continuation(root(), c, session, request, answer_object, client_model);
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_EQ(result.value(), PublishOutcome::Stored);
  }

  // Reads the file itself rather than asking the code under test, so the tests also pin the file
  // name: the SHA-256 of the response id in hex, plus ".json".
  json record(const ContinuationConnection &c, const std::string &session, const std::string &response_id) {
    const auto path = conversation_dir(root(), c, session) / (base::sha256_hex(response_id) + ".json");
    return json::parse(tessary::testing::read_file(path));
  }

  json owners(const ContinuationConnection &c, const std::string &session) {
    return json::parse(tessary::testing::read_file(conversation_dir(root(), c, session) / "owners.json"));
  }

  // With `must_restore` a previous response id is either replaced by its stored context or
  // refused. Without it, an unknown id, or one the same service can still resolve, may go out as
  // it is.
  Result<json> restore(const ContinuationConnection &c, const std::string &session, const json &request,
                       bool must_restore) {
    return restore_continuation_now(root(), codex(), c, session, request, must_restore);
  }
};

TEST_F(Continuation, IncompleteOrIdlessAnswerStoresNothing) {
  // The three answers fail in different ways: one is not completed, one has an empty id and one
  // has no id at all. None of them is an error; the outcome just says that nothing was stored.
  for (const json &a :
       {answer("r1", json::array(), "incomplete"), answer("", json::array()), json{{"status", "completed"}}}) {
    auto result = publish_continuation(root(), connection_a(), "s", json{{"input", "hi"}}, a, "m");
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), PublishOutcome::NothingStored);
  }
  EXPECT_FALSE(fs::exists(root() / "continuations"));
  // A compaction object has no status here, yet it is stored: its object type and id are enough,
  // unlike for an ordinary answer.
  auto compaction = publish_continuation(root(), connection_a(), "s", json{{"input", "hi"}},
                                         json{{"id", "c1"}, {"object", "response.compaction"}}, "m");
  ASSERT_TRUE(compaction.ok());
  EXPECT_EQ(compaction.value(), PublishOutcome::Stored);
}

TEST_F(Continuation, ChainedRecordStartsWithThePreviousInputAndNeverHoldsTheToken) {
  publish(connection_a(), "s", json{{"model", "m"}, {"instructions", "be brief"}, {"input", "first"}},
          answer("r1", json::parse(R"([{"type":"message","role":"assistant","id":"msg1","content":"one"}])")));
  publish(connection_a(), "s", json{{"model", "m"}, {"previous_response_id", "r1"}, {"input", "second"}},
          answer("r2", json::parse(R"([{"type":"message","role":"assistant","id":"msg2","content":"two"}])")));
  const json first = record(connection_a(), "s", "r1");
  const json second = record(connection_a(), "s", "r2");
  // The string input becomes one user message and the output adds one, which makes 2. The second
  // record holds those 2 plus its own question and answer, so 4.
  ASSERT_EQ(first["input"].size(), 2u);
  ASSERT_EQ(second["input"].size(), 4u);
  // A record repeats the whole context before it, so continuing from "r2" does not need the record
  // of "r1" any more.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(second["input"][i], first["input"][i]);
  // The second request names no instructions, so these can only have come from the previous
  // record.
  EXPECT_EQ(second["instructions"], "be brief");
  EXPECT_EQ(second["complete"], true);
  EXPECT_EQ(second["checkpoint"], json());
  EXPECT_EQ(owners(connection_a(), "s")["latestResponse"], base::sha256_hex("r2"));
  // Walks the whole store and not just the two records, so the token may not turn up in
  // owners.json or any other file either.
  for (const auto &entry : fs::recursive_directory_iterator(root())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(tessary::testing::read_file(entry.path()).find("sk-secret-a"), std::string::npos);
    }
  }
}

TEST_F(Continuation, UpstreamCompactionMakesTheWholeChainIncompleteWithAShiftedCheckpoint) {
  publish(connection_a(), "s", json::parse(R"({"model":"m","input":[{"role":"user","content":"q"},
                          {"type":"compaction","encrypted_content":"opaque-c"},{"role":"user","content":"q2"}]})"),
          answer("r1", json::parse(R"([{"type":"message","role":"assistant","content":"a"}])")));
  publish(connection_a(), "s", json{{"model", "m"}, {"previous_response_id", "r1"}, {"input", "more"}},
          answer("r2", json::array()));
  const json first = record(connection_a(), "s", "r1");
  EXPECT_EQ(first["complete"], false);
  // The compaction itself is not stored, since its content is opaque. What stays is its hash and
  // the place where it stood: one item, "q", comes before it.
  EXPECT_EQ(first["checkpoint"], json({{"hash", base::sha256_hex("opaque-c")}, {"at", 1}}));
  const json second = record(connection_a(), "s", "r2");
  // The second request has no compaction of its own. It is still incomplete because the context it
  // builds on has a gap, and the checkpoint keeps its place because the earlier items stay in
  // front.
  EXPECT_EQ(second["complete"], false);
  EXPECT_EQ(second["checkpoint"], first["checkpoint"]);
}

TEST_F(Continuation, CompactionInAContinuedRequestIsPlacedAfterThePreviousContext) {
  publish(connection_a(), "s", json{{"model", "m"}, {"input", json::parse(R"([{"role":"user","content":"q1"},
                                                                             {"role":"user","content":"q2"}])")}},
          answer("r1", json::parse(R"([{"type":"message","role":"assistant","content":"a1"}])")));
  // Two questions and one answer: this count is the offset that the next record has to add to its
  // own checkpoint.
  ASSERT_EQ(record(connection_a(), "s", "r1")["input"].size(), 3u);
  publish(connection_a(), "s",
          json::parse(R"({"model":"m","previous_response_id":"r1","input":[{"role":"user","content":"q3"},
                          {"type":"compaction","encrypted_content":"opaque-d"},{"role":"user","content":"q4"}]})"),
          answer("r2", json::array()));
  const json second = record(connection_a(), "s", "r2");
  EXPECT_EQ(second["complete"], false);
  // Three items of the previous record, then q3: the compaction stood at position 4.
  EXPECT_EQ(second["checkpoint"], json({{"hash", base::sha256_hex("opaque-d")}, {"at", 4}}));
  // The checkpoint position is also the index of the first item after the gap, so a restore can
  // put the replacement exactly there.
  EXPECT_EQ(second["input"][4], json({{"role", "user"}, {"content", "q4"}}));
}

TEST_F(Continuation, ChainAcrossTwoOwnersStripsTheForeignSealAndRebuildsTheInput) {
  // The first reasoning item has only encrypted content, the second also has a readable summary.
  // Only the second can leave something behind when another connection takes over.
  const json output = json::parse(R"([
    {"type":"reasoning","id":"rs1","summary":[],"encrypted_content":"sealed-by-a"},
    {"type":"reasoning","id":"rs2","summary":[{"type":"summary_text","text":"why"}],"encrypted_content":"sealed-too"},
    {"type":"message","role":"assistant","id":"msg1","content":"answer"}])");
  publish(connection_a(), "s", json{{"model", "m"}, {"input", "first"}}, answer("r1", output));

  // Connection B continues the same session; the client sends A's opaque items back.
  json request = json{{"model", "m"},
                      {"previous_response_id", "r1"},
                      {"input", json::array({output[0], output[1], json{{"role", "user"}, {"content", "next"}}})}};
  auto sent = restore(connection_b(), "s", request, true);
  ASSERT_TRUE(sent.ok()) << sent.error();
  // The rebuilt input now carries the stored context itself, so the id that stood for it must go.
  EXPECT_FALSE(sent->contains("previous_response_id"));
  // Stored context (sanitized: no opaque content, empty reasoning gone, A's item ids
  // dropped), then the own input with A's seal stripped: rs1 has nothing readable
  // left and is dropped.
  const json expected = json::parse(R"([
    {"role":"user","content":"first"},
    {"type":"reasoning","summary":[{"type":"summary_text","text":"why"}]},
    {"type":"message","role":"assistant","content":"answer"},
    {"type":"reasoning","summary":[{"type":"summary_text","text":"why"}]},
    {"role":"user","content":"next"}])");
  EXPECT_EQ((*sent)["input"], expected);

  // The same items sent back to A itself go out unchanged.
  auto own = restore(connection_a(), "s", json{{"model", "m"}, {"input", json::array({output[0]})}}, false);
  // The seal recorded at publishing names this connection as the owner, so even an item with
  // nothing readable in it keeps its id and encrypted content.
  ASSERT_TRUE(own.ok());
  EXPECT_EQ((*own)["input"], json::array({output[0]}));
}

// While the writer holds the session document (queued or kept after its write), its
// entries are read from its compact pieces: another owner's item ids and seals are
// still recognised, and a seal's source record still stands in for its compaction.
TEST_F(Continuation, RestoreFindsTheOwnersOfEntriesTheWriterHolds) {
  // Declared before the other locals, so it is destroyed after them, and it is alive for each
  // publish and restore below.
  ContinuationWriting writing;
  const json output = json::parse(R"([
    {"type":"reasoning","id":"rs2","summary":[{"type":"summary_text","text":"why"}],"encrypted_content":"sealed-too"},
    {"type":"message","role":"assistant","id":"msg1","content":"answer"}])");
  publish(connection_a(), "s", json{{"model", "m"}, {"input", "first"}}, answer("r1", output));
  const json compaction = json::parse(R"({"type":"compaction","encrypted_content":"compact-a"})");
  // The compaction's output becomes a seal and its request becomes the source record: "long talk"
  // is what the compaction stands for when it has to be replaced later.
  publish(connection_a(), "s", json::parse(R"({"model":"m","input":[{"role":"user","content":"long talk"}]})"),
          json{{"id", "c1"}, {"object", "response.compaction"}, {"output", json::array({compaction})}});
  const KnownContinuationDocument held =
      known_session_document(conversation_dir(root(), connection_a(), "s") / "owners.json");
  // These checks make sure that the restores below really meet a held document with its entries in
  // pieces. Without them the test could pass by reading owners.json from disk.
  ASSERT_NE(held.doc, nullptr);
  ASSERT_NE(held.pieces, nullptr);
  EXPECT_TRUE((*held.doc)["items"].empty()) << "the entries are in the pieces";

  // One list is sent over both connections. The foreign one must lose both ids and the encrypted
  // content, the owner's must come back untouched, so the entries have to be found and also
  // matched to the right owner.
  const json sent_back = json::array({output[0], output[1], json{{"role", "user"}, {"content", "next"}}});
  auto sent = restore(connection_b(), "s", json{{"model", "m"}, {"input", sent_back}}, false);
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ((*sent)["input"], json::parse(R"([
    {"type":"reasoning","summary":[{"type":"summary_text","text":"why"}]},
    {"type":"message","role":"assistant","content":"answer"},
    {"role":"user","content":"next"}])"));
  auto own = restore(connection_a(), "s", json{{"model", "m"}, {"input", sent_back}}, false);
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ((*own)["input"], sent_back);

  auto compacted = restore(
      connection_b(), "s",
      json{{"model", "m"}, {"input", json::array({compaction, json{{"role", "user"}, {"content", "go on"}}})}}, false);
  // No previous response is named here. The compaction's own seal has to lead to the source
  // record, whose input then takes the compaction's place.
  ASSERT_TRUE(compacted.ok()) << compacted.error();
  EXPECT_EQ((*compacted)["input"], json::parse(R"([{"role":"user","content":"long talk"},
                                                  {"role":"user","content":"go on"}])"));
}

TEST_F(Continuation, MustRestoreWithAnUnknownIdIsRefusedOtherwiseSentAsItIs) {
  const json request{{"model", "m"}, {"previous_response_id", "nope"}, {"input", "x"}};
  auto refused = restore(connection_a(), "s", request, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "previous_response_id 上下文不存在或已过期，请重新发送完整上下文");
  // Without the duty to restore, an unknown id is no error: the request goes out unchanged, id
  // included, and the service has to decide about it.
  auto passed = restore(connection_a(), "s", request, false);
  ASSERT_TRUE(passed.ok());
  EXPECT_EQ(passed.value(), request);
}

TEST_F(Continuation, SameOwnerAndModelKeepThePreviousIdUnlessTheServiceIsDeepseek) {
  publish(connection_a(), "s", json{{"model", "m"}, {"input", "first"}}, answer("r1", json::array()));
  const json request{{"model", "m"}, {"previous_response_id", "r1"}, {"input", "x"}};
  auto kept = restore(connection_a(), "s", request, false);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value(), request);

  // The address is written in mixed case, so the service has to be recognised without regard to
  // case. For it even the same owner and model get the context rebuilt and the id removed.
  ContinuationConnection deepseek = connection_a();
  deepseek.base_url = "https://api.DeepSeek.test";
  publish(deepseek, "s2", json{{"model", "m"}, {"input", "first"}}, answer("r1", json::array()));
  auto rebuilt = restore(deepseek, "s2", request, false);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(rebuilt.value(),
            json::parse(R"({"model":"m","input":[{"role":"user","content":"first"},{"role":"user","content":"x"}]})"));
}

TEST_F(Continuation, MustRestoreRebuildsEvenForTheSameOwnerAndModel) {
  publish(connection_a(), "s", json{{"model", "m"}, {"input", "first"}}, answer("r1", json::array()));
  const json request{{"model", "m"}, {"previous_response_id", "r1"}, {"input", "x"}};
  // Owner and model are the same as at publishing, which would let the id pass. The flag alone
  // forces the rebuild.
  auto rebuilt = restore(connection_a(), "s", request, true);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
  EXPECT_EQ(rebuilt.value(),
            json::parse(R"({"model":"m","input":[{"role":"user","content":"first"},{"role":"user","content":"x"}]})"));
}

TEST_F(Continuation, RestoreTakesTheRecordsInstructionsUnlessTheRequestHasItsOwn) {
  publish(connection_a(), "s", json{{"model", "m"}, {"instructions", "be brief"}, {"input", "first"}},
          answer("r1", json::array()));
  // The other connection cannot use the id, so the context is rebuilt, and the record's
  // instructions come along with its input.
  auto inherited =
      restore(connection_b(), "s", json{{"model", "m"}, {"previous_response_id", "r1"}, {"input", "x"}}, false);
  ASSERT_TRUE(inherited.ok()) << inherited.error();
  EXPECT_EQ((*inherited)["instructions"], "be brief");
  auto own =
      restore(connection_b(), "s",
              json{{"model", "m"}, {"previous_response_id", "r1"}, {"instructions", "mine"}, {"input", "x"}}, false);
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ((*own)["instructions"], "mine");
}

TEST_F(Continuation, RecordOverSixteenMegabytesIsRefusedAndNothingIsStored) {
  // The text alone is as long as the cap, so the JSON around it is certain to push the record
  // over.
  const json request{{"model", "m"}, {"input", std::string(kMaxContinuationRecordBytes, 'x')}};
  auto refused = publish_continuation(root(), connection_a(), "s", request, answer("r1", json::array()), "m");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "续接上下文超过 16 MB 上限");
  const fs::path dir = conversation_dir(root(), connection_a(), "s");
  EXPECT_FALSE(fs::exists(dir / (base::sha256_hex("r1") + ".json")));
  // The owner list must not be written for a refused record, or it would name a latest response
  // that has no file.
  EXPECT_FALSE(fs::exists(dir / "owners.json"));
  // Just under the cap is stored.
  publish(connection_a(), "s", json{{"model", "m"}, {"input", std::string(kMaxContinuationRecordBytes - 4096, 'x')}},
          answer("r2", json::array()));
}

TEST_F(Continuation, UnscopedConversationsOfTwoConnectionsStaySeparate) {
  // Both publishes use the same response id and an empty session name, so only the connection can
  // keep them apart. In a shared folder the second record would overwrite the first.
  publish(connection_a(), "", json{{"input", "a"}}, answer("r1", json::array()));
  publish(connection_b(), "", json{{"input", "b"}}, answer("r1", json::array()));
  EXPECT_NE(conversation_dir(root(), connection_a(), ""), conversation_dir(root(), connection_b(), ""));
  EXPECT_EQ(record(connection_a(), "", "r1")["input"][0]["content"], "a");
  EXPECT_EQ(record(connection_b(), "", "r1")["input"][0]["content"], "b");
}

TEST_F(Continuation, LongSessionPastTheSealCapKeepsPublishingAndEvictsTheOldest) {
  // Mended: a full owner list used to refuse every later publication.
  for (int round = 0; round < 3; ++round) {
    // Each item brings both an id and a seal. The rounds are not chained, so the records stay
    // small and only the owner lists grow from round to round.
    json output = json::array();
    for (int i = 0; i < 1000; ++i) {
      const std::string n = std::to_string(round) + "-" + std::to_string(i);
      output.push_back(
          json{{"type", "reasoning"}, {"id", "rs" + n}, {"summary", json::array()}, {"encrypted_content", "enc" + n}});
    }
    publish(connection_a(), "s", json{{"input", "x"}}, answer("r" + std::to_string(round), output));
  }
  const json doc = owners(connection_a(), "s");
  // Three rounds give 3000 seals, so 952 must go to reach 2048. That is fewer than the 1000 of the
  // first round, so "enc1-0" stays while "enc0-0", the very oldest, is gone. The 3000 ids are
  // below their own, higher cap.
  EXPECT_EQ(doc["seals"].size(), 2048u);
  EXPECT_EQ(doc["items"].size(), 3000u);
  EXPECT_EQ(doc["latestResponse"], base::sha256_hex("r2"));
  EXPECT_TRUE(doc["seals"].contains(base::sha256_hex("enc2-999")));
  EXPECT_TRUE(doc["seals"].contains(base::sha256_hex("enc1-0")));
  EXPECT_FALSE(doc["seals"].contains(base::sha256_hex("enc0-0")));
}

TEST_F(Continuation, ItemCapEvictsTheOldestIdsToo) {
  for (int round = 0; round < 2; ++round) {
    json output = json::array();
    for (int i = 0; i < 5000; ++i) {
      // These items have an id but no encrypted content, so this test fills the id list and leaves
      // the seals alone.
      output.push_back(json{{"type", "message"},
                            {"id", "m" + std::to_string(round) + "-" + std::to_string(i)},
                            {"role", "assistant"},
                            {"content", "c"}});
    }
    publish(connection_a(), "s", json{{"input", "x"}}, answer("r" + std::to_string(round), output));
  }
  const json doc = owners(connection_a(), "s");
  // Of 10000 ids 1808 are evicted, all from the first round; the first and last ids of the second
  // round are checked to show that it is whole.
  EXPECT_EQ(doc["items"].size(), 8192u);
  EXPECT_TRUE(doc["items"].contains("m1-0"));
  EXPECT_TRUE(doc["items"].contains("m1-4999"));
  EXPECT_FALSE(doc["items"].contains("m0-0"));
}

TEST_F(Continuation, UnsealedOpaqueItemFollowsTheCodexProvider) {
  const json item = json::parse(R"({"type":"reasoning","summary":[],"encrypted_content":"unsealed"})");
  const json request{{"model", "m"}, {"input", json::array({item})}};
  // Nothing is known about the item: no seal, and no Codex session for this thread yet. In that
  // case it is passed on instead of being dropped on suspicion.
  auto unknown = restore(connection_a(), "thread-2", request, false);
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown.value(), request);

  // The Codex session of thread-2 was served by "someone-else": outside the list.
  tessary::testing::install_rollout(codex(), "rollout-summary-only.jsonl", "thread-2");
  auto foreign = restore(connection_a(), "thread-2", request, false);
  ASSERT_TRUE(foreign.ok());
  // Stripped of its encrypted content the reasoning has an empty summary left, so the item
  // disappears and the list is empty.
  EXPECT_EQ((*foreign)["input"], json::array());
}

TEST_F(Continuation, UnsealedOpaqueItemIsKeptForTheConnectionsOwnCodexProvider) {
  const json item = json::parse(R"({"type":"reasoning","summary":[],"encrypted_content":"unsealed"})");
  const json request{{"model", "m"}, {"input", json::array({item})}};
  struct Case {
    const char *provider;
    bool kept;
  };
  // The first two names are the connection's provider id and its own id. "tessary" is accepted
  // although it is neither, while a similar name with another ending is foreign.
  const Case cases[] = {{"tessary-a", true}, {"conn-a", true}, {"tessary", true}, {"tessary-b", false}};
  int n = 0;
  for (const auto &c : cases) {
    // A new thread for each case keeps the provider found for one from answering for the next.
    const std::string thread = "thread-own-" + std::to_string(n++);
    const fs::path rollout = codex() / "sessions" / "2026" / "12" / "12" / ("rollout-" + thread + ".jsonl");
    // The session file needs only its first line here, which ties the thread id to the provider;
    // the state database then leads from the thread to this file.
    tessary::testing::write_file(
        rollout,
        json{{"type", "session_meta"}, {"payload", {{"id", thread}, {"model_provider", c.provider}}}}.dump() + "\n");
    tessary::testing::write_codex_state_db(codex(), {{thread, rollout.string()}});
    auto sent = restore(connection_a(), thread, request, false);
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ((*sent)["input"], c.kept ? json::array({item}) : json::array()) << c.provider;
  }
}

TEST_F(Continuation, PortableReasoningAcceptsOpaqueItemsOfOpenaiSessionsOnly) {
  // thread-1's Codex session was served by "openai".
  tessary::testing::install_rollout(codex(), "rollout-compacted.jsonl", "thread-1");
  // The summary is readable, so losing the encrypted content does not remove the item. The two
  // restores therefore differ in exactly that one field.
  const json item = json::parse(R"({"type":"reasoning","summary":[{"text":"t"}],"encrypted_content":"e1"})");
  const json request{{"model", "m"}, {"input", json::array({item})}};
  auto stripped = restore(connection_a(), "thread-1", request, false);
  ASSERT_TRUE(stripped.ok()) << stripped.error();
  EXPECT_EQ((*stripped)["input"], json::parse(R"([{"type":"reasoning","summary":[{"text":"t"}]}])"));

  ContinuationConnection portable = connection_a();
  // The flag is the only difference from the connection used above, so it alone makes the "openai"
  // session's content acceptable.
  portable.portable_reasoning = true;
  auto kept = restore(portable, "thread-1", request, false);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept.value(), request);
}

TEST_F(Continuation, RecordOfTheFormerLayoutIsStillFound) {
  // The record is written by hand into the older folder, with just the fields given here and no
  // owners.json beside it. A restore has to manage without the checkpoint field and the owner
  // lists.
  const fs::path older = older_conversation_dir(root(), connection_a(), "s");
  tessary::testing::write_file(older / (base::sha256_hex("r-old") + ".json"),
                               R"({"complete":true,"input":[{"role":"user","content":"kept"}],"owner":"x"})");
  auto sent =
      restore(connection_a(), "s", json{{"model", "m"}, {"previous_response_id", "r-old"}, {"input", "new"}}, true);
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(sent.value(), json::parse(R"({"model":"m","input":[{"role":"user","content":"kept"},
                                                                {"role":"user","content":"new"}]})"));
}

TEST_F(Continuation, ChainContinuingARecordOfTheFormerLayoutStaysComplete) {
  const fs::path older = older_conversation_dir(root(), connection_a(), "s");
  tessary::testing::write_file(older / (base::sha256_hex("r-old") + ".json"),
                               R"({"complete":true,"input":[{"role":"user","content":"kept"}],"owner":"x"})");
  // The new record goes to the present folder and copies the old context into it, so from here on
  // the chain no longer depends on the older layout.
  publish(connection_a(), "s", json{{"model", "m"}, {"previous_response_id", "r-old"}, {"input", "second"}},
          answer("r2", json::array()));
  const json chained = record(connection_a(), "s", "r2");
  EXPECT_EQ(chained["complete"], true);
  EXPECT_EQ(chained["input"], json::parse(R"([{"role":"user","content":"kept"},{"role":"user","content":"second"}])"));
  // Restoring over the other connection makes the rebuild necessary and shows that the copied
  // context is enough for it.
  auto sent =
      restore(connection_b(), "s", json{{"model", "m"}, {"previous_response_id", "r2"}, {"input", "third"}}, true);
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ((*sent)["input"], json::parse(R"([{"role":"user","content":"kept"},{"role":"user","content":"second"},
                                             {"role":"user","content":"third"}])"));
}

TEST_F(Continuation, IncompleteRecordIsRebuiltFromCodexHistory) {
  tessary::testing::install_rollout(codex(), "rollout-summary-only.jsonl", "thread-2");
  // The compaction stands at position 1, between "rules" and "q". The record therefore keeps two
  // items and a checkpoint that splits them, and "compaction_summary" is treated like
  // "compaction".
  publish(connection_a(), "thread-2", json::parse(R"({"model":"m","input":[{"role":"developer","content":"rules"},
                          {"type":"compaction_summary","encrypted_content":"enc-B"},{"role":"user","content":"q"}]})"),
          answer("r1", json::array()));
  // The request has no input of its own, so everything sent comes from the record and the Codex
  // history.
  auto sent = restore(connection_b(), "thread-2", json{{"model", "m"}, {"previous_response_id", "r1"}}, true);
  ASSERT_TRUE(sent.ok()) << sent.error();
  // The record's items before the checkpoint keep their instructions; Codex's
  // replacement history stands in for the compaction.
  EXPECT_EQ((*sent)["input"], json::parse(R"([{"role":"developer","content":"rules"},
                                             {"role":"user","content":"what the compaction stood for"},
                                             {"role":"user","content":"q"}])"));
}

TEST_F(Continuation, IncompleteRecordWithoutHistoryIsRefused) {
  publish(connection_a(), "thread-9",
          json::parse(R"({"model":"m","input":[{"type":"compaction","encrypted_content":"lost"}]})"),
          answer("r1", json::array()));
  // This thread has no Codex session and its record lost its only item, so nothing can fill the
  // gap. Refusing keeps the model from answering without the missing context.
  auto sent = restore(connection_b(), "thread-9", json{{"model", "m"}, {"previous_response_id", "r1"}}, true);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "缺少可恢复的压缩上下文，请回到原服务生成明文摘要或重新发送完整上下文");
}

TEST_F(Continuation, ForeignCompactionIsReplacedByItsSourceRecord) {
  const json compaction = json::parse(R"({"type":"compaction","encrypted_content":"compact-a"})");
  publish(
      connection_a(), "s",
      json::parse(R"({"model":"m","input":[{"role":"system","content":"sys"},{"role":"user","content":"long talk"}]})"),
      json{{"id", "c1"}, {"object", "response.compaction"}, {"output", json::array({compaction})}});
  // The owner list names the record of the latest compaction, apart from the latest ordinary
  // response.
  EXPECT_EQ(owners(connection_a(), "s")["compactSource"], base::sha256_hex("c1"));
  auto sent = restore(connection_b(), "s",
                      json{{"model", "m"},
                           {"input", json::array({json{{"role", "developer"}, {"content", "dev"}}, compaction,
                                                  json{{"role", "user"}, {"content", "go on"}}})}},
                      false);
  ASSERT_TRUE(sent.ok()) << sent.error();
  // The source record's "sys" is missing on purpose: instructions standing before the compaction
  // in the request replace those of the record. Its user message and the items after the
  // compaction are kept in order.
  EXPECT_EQ((*sent)["input"], json::parse(R"([{"role":"developer","content":"dev"},
                                             {"role":"user","content":"long talk"},
                                             {"role":"user","content":"go on"}])"));
}

TEST_F(Continuation, ForeignCompactionWithNothingToStandInIsRefused) {
  publish(connection_a(), "s", json{{"input", "x"}},
          answer("r1", json::parse(R"([{"type":"compaction","encrypted_content":"k"}])")));
  // With the record gone, owners.json still tells that the compaction belongs to the other
  // connection. It is known to be foreign but cannot be replaced.
  fs::remove(conversation_dir(root(), connection_a(), "s") / (base::sha256_hex("r1") + ".json"));
  auto sent = restore(connection_b(), "s",
                      json{{"input", json::parse(R"([{"type":"compaction","encrypted_content":"k"}])")}}, false);
  // This is refused even though restoring was not demanded: dropping the compaction would silently
  // lose the conversation it stands for.
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "无法恢复原服务的加密压缩上下文，请回到原服务继续或发送完整上下文");
}

TEST_F(Continuation, LocalCheckpointIsDecodedOnRestore) {
  // Nothing was published before: the summary is inside the token itself, so neither a record nor
  // an owner list is needed.
  auto sent =
      restore(connection_a(), "s",
              json::parse(R"({"input":[{"type":"compaction","encrypted_content":"tsyc1:c3VtbWFyeQ=="}]})"), false);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ((*sent)["input"][0]["content"],
            "Continue from this context checkpoint without repeating completed work:\nsummary");
}

TEST_F(Continuation, SessionThatAskedForTheOldDefaultFollowsTheNewDefault) {
  ContinuationConnection c = connection_a();
  c.default_model = "model-old";
  publish(c, "s", json{{"input", "x"}}, answer("r1", json::array()), "model-old");
  c.default_model = "model-new";
  // The client still asks for the old name after the default has changed. That must not clear the
  // mark set by the first publish, when the name was the default.
  publish(c, "s", json{{"input", "y"}}, answer("r2", json::array()), "model-old");
  EXPECT_EQ(owners(c, "s")["usesDefaultModel"], true);
  auto model = lookup_continuation(root(), c, "s", "model-old");
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(model.value(), "model-new");
  // Only the model name that the session used as its default is redirected; a different name is
  // the client's own choice and is returned as it is.
  auto other = lookup_continuation(root(), c, "s", "model-x");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value(), "model-x");
  // Without a session name there is no conversation whose mark could apply, so the requested model
  // is returned.
  auto unscoped = lookup_continuation(root(), c, "", "model-old");
  ASSERT_TRUE(unscoped.ok());
  EXPECT_EQ(unscoped.value(), "model-old");
}

TEST_F(Continuation, CorruptOwnersDocumentRefusesRestore) {
  publish(connection_a(), "s", json{{"input", "x"}}, answer("r1", json::array()));
  tessary::testing::write_file(conversation_dir(root(), connection_a(), "s") / "owners.json", "{not json");
  // The request names no previous response and need not be restored, but the owners still have to
  // be read to judge its items. Damage is reported and not taken for an empty list.
  auto sent = restore(connection_a(), "s", json{{"input", "x"}}, false);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "续接上下文损坏");
}

TEST_F(Continuation, SweepDeletesDayOldRecordsButKeepsTheNamedOnes) {
  publish(connection_a(), "s", json{{"input", "x"}}, answer("r1", json::array()));
  const fs::path dir = conversation_dir(root(), connection_a(), "s");
  const fs::path old_record = dir / (base::sha256_hex("r1") + ".json");
  // At 25 hours the files are past the age limit of one day. They are aged before the second
  // publish, which then writes a new record and moves the latest response from "r1" to "r2".
  fs::last_write_time(old_record, fs::file_time_type::clock::now() - std::chrono::hours(25));
  fs::last_write_time(dir / "owners.json", fs::file_time_type::clock::now() - std::chrono::hours(25));
  publish(connection_a(), "s", json{{"previous_response_id", "r1"}, {"input", "y"}}, answer("r2", json::array()));
  sweep_continuations(root());
  // The first record is no longer the latest, so its age is enough to delete it, although "r2" was
  // chained on it.
  EXPECT_FALSE(fs::exists(old_record));
  EXPECT_TRUE(fs::exists(dir / (base::sha256_hex("r2") + ".json")));
  EXPECT_TRUE(fs::exists(dir / "owners.json"));
}

// A sweep remembers what each owners.json protects only while that file is unchanged.
TEST_F(Continuation, SweepFollowsTheOwnersDocumentRewrittenSinceTheLastSweep) {
  publish(connection_a(), "s", json{{"input", "x"}}, answer("r1", json::array()));
  // This sweep sees "r1" as the latest response. If a later one trusted that after owners.json was
  // rewritten, it would keep "r1" and delete "r2", the reverse of what is expected below.
  sweep_continuations(root());
  publish(connection_a(), "s", json{{"previous_response_id", "r1"}, {"input", "y"}}, answer("r2", json::array()));
  const fs::path dir = conversation_dir(root(), connection_a(), "s");
  // Both records get the same age, so only the protection by owners.json can make the difference
  // between them.
  for (const char *id : {"r1", "r2"})
    fs::last_write_time(dir / (base::sha256_hex(id) + ".json"),
                        fs::file_time_type::clock::now() - std::chrono::hours(25));
  sweep_continuations(root());
  EXPECT_FALSE(fs::exists(dir / (base::sha256_hex("r1") + ".json")));
  EXPECT_TRUE(fs::exists(dir / (base::sha256_hex("r2") + ".json")));
}

TEST_F(Continuation, SweepKeepsTheStoreWithinFiveHundredTwelveFiles) {
  // 600 fresh, unprotected files of another conversation: only the count is over.
  const fs::path other = root() / "continuations" / "0123456789abcdef0123456789abcdef";
  // The files are 20 to 30 minutes old, far below the age limit, and one second apart, so the
  // order of eviction is fixed and file 0 is the oldest.
  const auto start = fs::file_time_type::clock::now() - std::chrono::minutes(30);
  for (int i = 0; i < 600; ++i) {
    const fs::path file = other / (base::sha256_hex(std::to_string(i)) + ".json");
    tessary::testing::write_file(file, "{}");
    fs::last_write_time(file, start + std::chrono::seconds(i));
  }
  // Publishing does the sweep by itself here. The 600 files plus the new record and owners.json
  // make 602, so the 90 oldest have to go.
  publish(connection_a(), "s", json{{"input", "x"}}, answer("r1", json::array()));
  std::size_t files = 0;
  for (const auto &entry : fs::recursive_directory_iterator(root() / "continuations")) files += entry.is_regular_file();
  EXPECT_EQ(files, 512u);
  EXPECT_FALSE(fs::exists(other / (base::sha256_hex("0") + ".json")));
  EXPECT_TRUE(fs::exists(other / (base::sha256_hex("599") + ".json")));
  EXPECT_TRUE(fs::exists(conversation_dir(root(), connection_a(), "s") / (base::sha256_hex("r1") + ".json")));
}

TEST_F(Continuation, PublishDoesNotSweepBeforeItIsDue) {
  publish(connection_a(), "s", json{{"input", "x"}}, answer("r1", json::array()));
  const fs::path stale = root() / "continuations" / "0123456789abcdef0123456789abcdef" / "stale.json";
  tessary::testing::write_file(stale, "{}");
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(25));
  // The first publish has swept already, so this one leaves even an outdated file in place. That
  // saves a walk through the store on each write.
  publish(connection_a(), "s", json{{"previous_response_id", "r1"}, {"input", "y"}}, answer("r2", json::array()));
  EXPECT_TRUE(fs::exists(stale)) << "the store was swept a moment ago and is within its caps";
  // A direct call is not held back by that delay, and it returns the size of what is left.
  const ContinuationStoreSize left = sweep_continuations(root());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(left.files, 3u);  // owners.json and the two records
}

TEST_F(Continuation, SweepRemovesTheConversationFoldersItEmptied) {
  const fs::path gone = root() / "continuations" / "0123456789abcdef0123456789abcdef";
  tessary::testing::write_file(gone / "stale.json", "{}");
  fs::last_write_time(gone / "stale.json", fs::file_time_type::clock::now() - std::chrono::hours(25));
  publish(connection_a(), "s", json{{"input", "x"}}, answer("r1", json::array()));
  // The explicit call makes the outcome independent of whether the publish before it swept.
  sweep_continuations(root());
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(conversation_dir(root(), connection_a(), "s") / "owners.json"));
}

// Conversations keep their owners.json and latest record whatever the caps; once those
// alone fill the store, a write must not walk every conversation again each time.
TEST_F(Continuation, StoreFullOfProtectedFilesIsSweptAgainOnlyAfterAStepOfWrites) {
  // Each document gets a folder of its own, and 520 of them exceed the cap of 512 files. None may
  // be deleted, so no sweep can bring the store back under its cap.
  for (int i = 0; i < 520; ++i)
    tessary::testing::write_file(
        root() / "continuations" / base::sha256_hex(std::to_string(i)).substr(0, 32) / "owners.json", "{}");
  publish(connection_a(), "s0", json{{"input", "x"}}, answer("r0", json::array()));
  const fs::path stale = root() / "continuations" / "0123456789abcdef0123456789abcdef" / "stale.json";
  tessary::testing::write_file(stale, "{}");
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(25));
  publish(connection_a(), "s1", json{{"input", "x"}}, answer("r1", json::array()));
  EXPECT_TRUE(fs::exists(stale)) << "swept again although nothing but protected files could go";
  // These 38 publishes use new sessions, and each adds a record and an owners.json, 76 files in
  // all. The test asks only that a sweep falls somewhere among them, not at which write.
  for (int i = 2; i < 40; ++i)
    publish(connection_a(), "s" + std::to_string(i), json{{"input", "x"}},
            answer("r" + std::to_string(i), json::array()));
  EXPECT_FALSE(fs::exists(stale)) << "a step of writes later the store is swept again";
}

TEST_F(Continuation, PublishPastTheFileCapSweepsAgainAtOnce) {
  const fs::path other = root() / "continuations" / "0123456789abcdef0123456789abcdef";
  const auto start = fs::file_time_type::clock::now() - std::chrono::minutes(30);
  for (int i = 0; i < 600; ++i) {
    const fs::path file = other / (base::sha256_hex(std::to_string(i)) + ".json");
    tessary::testing::write_file(file, "{}");
    fs::last_write_time(file, start + std::chrono::seconds(i));
  }
  publish(connection_a(), "s", json{{"input", "x"}}, answer("r1", json::array()));
  // Of 602 files the oldest 90 are gone, numbers 0 to 89. This fixes the starting point: the store
  // is exactly full and number 90 is next in line.
  ASSERT_FALSE(fs::exists(other / (base::sha256_hex("89") + ".json")));
  ASSERT_TRUE(fs::exists(other / (base::sha256_hex("90") + ".json")));
  // One more record takes the store to 513 files.
  publish(connection_a(), "s", json{{"previous_response_id", "r1"}, {"input", "y"}}, answer("r2", json::array()));
  std::size_t files = 0;
  for (const auto &entry : fs::recursive_directory_iterator(root() / "continuations")) files += entry.is_regular_file();
  // The second publish rewrites owners.json in place and adds one record, so exactly one file has
  // to go. Unlike within the caps, the sweep does not wait although the last one was a moment ago.
  EXPECT_EQ(files, 512u);
  EXPECT_FALSE(fs::exists(other / (base::sha256_hex("90") + ".json")));
  EXPECT_TRUE(fs::exists(other / (base::sha256_hex("91") + ".json")));
  EXPECT_TRUE(fs::exists(conversation_dir(root(), connection_a(), "s") / (base::sha256_hex("r2") + ".json")));
}

TEST_F(Continuation, AsyncRestoreRunsOnTheBlockingPoolAndAnswers) {
  boost::asio::io_context io;
  // One thread is enough for the single blocking call, and it is not the thread that runs the
  // coroutine.
  boost::asio::thread_pool pool(1);
  const json request{{"model", "m"}, {"previous_response_id", "nope"}, {"input", "x"}};
  auto future = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::string> {
        // The lambda refers to locals of the test by reference; they stay alive because the
        // coroutine finishes within `io.run()` below.
        auto result =
            co_await restore_continuation(pool.get_executor(), root(), codex(), connection_a(), "s", request, true);
        co_return result.ok() ? std::string("restored") : result.error();
      },
      boost::asio::use_future);
  // Returns once the coroutine is done, because a spawned coroutine counts as outstanding work
  // even while it waits for the pool. The result is then ready, so `get()` does not block; called
  // before `run()`, it would wait forever.
  io.run();
  EXPECT_EQ(future.get(), "previous_response_id 上下文不存在或已过期，请重新发送完整上下文");
  pool.join();
}

}  // namespace
}  // namespace tessary::dialects
