/*
 * Rebuilds a compaction checkpoint from an archived rollout written record by record, with most
 * cases sitting right at a size limit. Each test installs its records, which also indexes the
 * file, and then looks the compaction up by the encrypted_content of an item in its replacement
 * history. The same over-long line is harmless before the matching compaction and fatal after it,
 * because only what follows feeds the restored context.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "codex_home_fixture.hpp"
#include "dialects/codex_history.hpp"
#include "dialects/compaction_checkpoint.hpp"
#include "support/test_home.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;
using tessary::testing::write_codex_state_db;
using tessary::testing::write_file;

class CheckpointRebuild : public tessary::testing::TempHome {
 protected:
  std::filesystem::path codex() const { return home() / ".codex"; }

  // A rollout of the given records after its session_meta line, indexed for "thread-8".
  void install(const std::vector<std::string> &records) {
    // The id has to equal the indexed thread id, or the rollout is refused; model_provider comes
    // back in the result.
    std::string text = R"({"type":"session_meta","payload":{"id":"thread-8","model_provider":"vendor-x"}})"
                       "\n";
    // Each record needs its line feed: a last line without one counts as still being written.
    for (const auto &record : records) text += record + "\n";
    const auto path = codex() / "archived_sessions" / "rollout-8.jsonl";
    write_file(path, text);
    write_codex_state_db(codex(), {{"thread-8", path.string()}});
  }

  static std::string compacted(const json &history) {
    return base::wire_json(
        json{{"type", "compacted"}, {"payload", {{"message", ""}, {"replacement_history", history}}}});
  }
  // The content serves as the lookup key, and the item itself does not reach the rebuilt context.
  static json opaque(const std::string &content) {
    return json{{"type", "compaction"}, {"encrypted_content", content}};
  }
};

TEST_F(CheckpointRebuild, OwnCheckpointInTheReplacementIsExpandedAndLaterItemsFollow) {
  install({std::string(kMaxRolloutLineBytes + 1, 'x'),  // an over-long line before the compaction is passed over
           compacted(json::array(
               {{{"type", "message"}, {"role", "user"}, {"content", "kept"}, {"id", "i1"}},
                {{"type", "compaction"}, {"encrypted_content", encode_compaction_checkpoint("our summary")}},
                opaque("enc-B")})),
           R"({"type":"response_item","payload":{"type":"function_call","name":"run","arguments":"{}","id":"f1"}})",
           R"({"type":"turn_context","payload":{}})"});
  auto result = codex_checkpoint_for_session(codex(), "thread-8", "enc-B", true);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result.value().has_value());
  EXPECT_EQ(result.value()->model_provider, "vendor-x");
  const json context(result.value()->context);
  // Kept message, expanded checkpoint and function call make three; the enc-B item and the
  // turn_context record add nothing.
  ASSERT_EQ(context.size(), 3u);
  EXPECT_EQ(context[0], json::parse(R"({"type":"message","role":"user","content":"kept"})"));
  EXPECT_EQ(context[1]["role"], "user");
  EXPECT_NE(context[1]["content"].get<std::string>().find("our summary"), std::string::npos);
  EXPECT_EQ(context[2], json::parse(R"({"type":"function_call","name":"run","arguments":"{}"})"));
}

TEST_F(CheckpointRebuild, ContextOfExactlyEightMebibytesPassesAndOneByteMoreIsRefused) {
  const json empty{{"type", "message"}, {"role", "user"}, {"content", ""}};
  // Every 'y' takes one byte in JSON, so limit minus overhead gives a message of exactly the
  // limit.
  const std::size_t overhead = base::wire_json(empty).size();
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    json message = empty;
    message["content"] = std::string(kMaxRestoredContextBytes - overhead + extra, 'y');
    ASSERT_EQ(base::wire_json(message).size(), kMaxRestoredContextBytes + extra);
    install({compacted(json::array({message, opaque("enc-B")}))});
    auto result = codex_checkpoint_for_session(codex(), "thread-8", "enc-B", true);
    if (extra == 0) {
      ASSERT_TRUE(result.ok()) << result.error();
      ASSERT_TRUE(result.value().has_value());
      // The message alone fills the limit and still passes, so the brackets of the enclosing array
      // are not counted.
      EXPECT_EQ(result.value()->context.size(), 1u);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "本次有效恢复上下文超过 8 MiB，请在原服务生成较小的明文摘要后继续；未截断历史");
    }
  }
}

TEST_F(CheckpointRebuild, OverlongRecordAfterTheCompactionIsRefused) {
  // One byte too long, in a record the context would need, so skipping it would lose history
  // silently.
  install({compacted(json::array({opaque("enc-B")})), std::string(kMaxRolloutLineBytes + 1, 'z')});
  auto result = codex_checkpoint_for_session(codex(), "thread-8", "enc-B", true);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "本次有效恢复记录超过 16 MiB，请在原服务生成较小的明文摘要后继续");
}

}  // namespace
}  // namespace tessary::dialects
