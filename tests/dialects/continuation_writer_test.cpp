#include "dialects/continuation_writer.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "dialects/continuation.hpp"
#include "dialects/continuation_layout.hpp"
#include "platform/event_log.hpp"
#include "store/state_files.hpp"
#include "support/test_home.hpp"

namespace tessary::dialects {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

ContinuationConnection connection() {
  ContinuationConnection c;
  c.id = "conn-a";
  c.base_url = "https://api.example-a.test/v1";
  c.adapter = "responses";
  c.bearer_token = "sk-secret-a";
  return c;
}

json writer_answer(const std::string &id, const std::string &text) {
  return json{{"id", id},
              {"object", "response"},
              {"status", "completed"},
              {"output", json::array({{{"type", "message"}, {"role", "assistant"}, {"content", text}}})}};
}

// How long the gate and the test wait for each other: only an upper bound, generous for a
// loaded, instrumented build (a document of tens of megabytes takes a while there).
constexpr auto kGateLimit = std::chrono::seconds(120);

// Writes documents for real, but holds every write (or only those of the path given to
// `hold_only`) until the test opens the gate, and remembers the order the documents
// reached the disk. Paths listed in `fail_once` fail their first write.
class GatedWrites {
 public:
  ContinuationDocumentWrite write() {
    return [this](const fs::path &path, std::string_view text) -> Status {
      std::unique_lock lock(mutex_);
      if (!held_path_ || *held_path_ == path) {
        started_.notify_all();
        ++waiting_;
        const bool opened = opened_.wait_for(lock, kGateLimit, [this] { return open_ || passes_ > 0; });
        --waiting_;
        if (!opened) return fail("gate never opened");
        if (!open_) --passes_;
      }
      if (fail_once_.erase(path) > 0) return fail("disk full");
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      TSY_TRY(store::replace_file_atomically(path, text));
      written_.push_back(path);
      started_.notify_all();
      return ok_status();
    };
  }
  // True once the writer is held at the gate.
  bool wait_for_held_write() {
    std::unique_lock lock(mutex_);
    return started_.wait_for(lock, kGateLimit, [this] { return waiting_ > 0; });
  }
  // True once `path` is on disk.
  bool wait_for_written(const fs::path &path) {
    std::unique_lock lock(mutex_);
    return started_.wait_for(lock, kGateLimit,
                             [&] { return std::find(written_.begin(), written_.end(), path) != written_.end(); });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  // Lets one held write through, the gate staying closed behind it.
  void pass_one() {
    std::lock_guard lock(mutex_);
    ++passes_;
    opened_.notify_all();
  }
  // Holds every later write again.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void hold_only(const fs::path &path) {
    std::lock_guard lock(mutex_);
    held_path_ = path;
  }
  void fail_once(const fs::path &path) {
    std::lock_guard lock(mutex_);
    fail_once_.insert(path);
  }
  std::vector<fs::path> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::condition_variable started_;
  bool open_ = false;
  int passes_ = 0;
  int waiting_ = 0;
  std::set<fs::path> fail_once_;
  std::optional<fs::path> held_path_;
  std::vector<fs::path> written_;
};

class ContinuationWriterTest : public tessary::testing::TempHome {
 protected:
  fs::path root() const { return home() / "data"; }
  fs::path dir() const { return conversation_dir(root(), connection(), "s"); }
  fs::path record_path(const std::string &id) const { return dir() / (base::sha256_hex(id) + ".json"); }

  void publish(const json &request, const json &answer_object, const std::string &session = "s") {
    auto result = publish_continuation(root(), connection(), session, request, answer_object, "m");
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_EQ(result.value(), PublishOutcome::Stored);
  }
  Result<json> restore(const std::string &previous) {
    return restore_continuation_now(root(), home() / ".codex", connection(), "s",
                                    json{{"model", "m"}, {"previous_response_id", previous}, {"input", "next"}}, true);
  }
  static json read(const fs::path &path) { return json::parse(tessary::testing::read_file(path)); }
  // Publishes r1 of session "s" and waits until its session document is on disk, then
  // holds the writer on a write of session "t": the writer takes documents one at a
  // time, so once it holds another session's write it has finished with this one's.
  void publish_r1_then_hold_the_writer_on_another_session() {
    publish(json{{"model", "m"}, {"input", "first"}}, writer_answer("r1", "one"));
    ASSERT_TRUE(gate_.wait_for_written(dir() / "owners.json"));
    gate_.close();
    publish(json{{"model", "m"}, {"input", "other"}}, writer_answer("q1", "two"), "t");
    ASSERT_TRUE(gate_.wait_for_held_write());
  }

  GatedWrites gate_;
};

TEST_F(ContinuationWriterTest, QueuedRecordIsRestoredAndContinuedBeforeItReachesTheDisk) {
  {
    ContinuationWriting writing(gate_.write());
    publish(json{{"model", "m"}, {"input", "first"}}, writer_answer("r1", "one"));
    ASSERT_TRUE(gate_.wait_for_held_write());
    EXPECT_FALSE(fs::exists(record_path("r1")));

    Result<json> restored = restore("r1");
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ((*restored)["input"].size(), 3u);  // the record's two items and the new one
    EXPECT_FALSE(restored->contains("previous_response_id"));

    publish(json{{"model", "m"}, {"previous_response_id", "r1"}, {"input", "second"}}, writer_answer("r2", "two"));
    gate_.open();
  }
  const json second = read(record_path("r2"));
  EXPECT_EQ(second["input"].size(), 4u);
  EXPECT_EQ(second["complete"], true) << "the chain was continued from the queued record";
  EXPECT_EQ(read(dir() / "owners.json")["latestResponse"], base::sha256_hex("r2"));
}

TEST_F(ContinuationWriterTest, RecordsReachTheDiskBeforeTheSessionDocumentNamingThem) {
  {
    ContinuationWriting writing(gate_.write());
    publish(json{{"input", "first"}}, writer_answer("r1", "one"));
    ASSERT_TRUE(gate_.wait_for_held_write());  // r1's record is being written
    publish(json{{"previous_response_id", "r1"}, {"input", "second"}}, writer_answer("r2", "two"));
    publish(json{{"previous_response_id", "r2"}, {"input", "third"}}, writer_answer("r3", "three"));
    gate_.open();
  }
  // The session document queued three times is written once, last, naming r3.
  EXPECT_EQ(gate_.written(),
            (std::vector<fs::path>{record_path("r1"), record_path("r2"), record_path("r3"), dir() / "owners.json"}));
  EXPECT_EQ(read(dir() / "owners.json")["latestResponse"], base::sha256_hex("r3"));
}

TEST_F(ContinuationWriterTest, EndingTheWritingWritesEverythingStillQueued) {
  std::vector<std::string> ids;
  {
    ContinuationWriting writing(gate_.write());
    publish(json{{"input", "0"}}, writer_answer("r0", "zero"));
    ASSERT_TRUE(gate_.wait_for_held_write());
    for (int i = 1; i < 6; ++i) {
      const std::string id = "r" + std::to_string(i);
      publish(json{{"previous_response_id", "r" + std::to_string(i - 1)}, {"input", std::to_string(i)}},
              writer_answer(id, "more"));
    }
    gate_.open();
  }
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(fs::exists(record_path("r" + std::to_string(i)))) << i;
  EXPECT_EQ(read(record_path("r5"))["input"].size(), 12u);
}

TEST_F(ContinuationWriterTest, FailedWriteStaysReadableAndIsWrittenAtTheEnd) {
  gate_.fail_once(record_path("r1"));
  gate_.open();
  {
    ContinuationWriting writing(gate_.write());
    publish(json{{"model", "m"}, {"input", "first"}}, writer_answer("r1", "one"));
    // Once the session document is on disk, the record's failed write is behind it.
    ASSERT_TRUE(gate_.wait_for_written(dir() / "owners.json"));
    ASSERT_FALSE(fs::exists(record_path("r1")));
    Result<json> restored = restore("r1");
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ((*restored)["input"].size(), 3u);
  }
  EXPECT_TRUE(fs::exists(record_path("r1")));
  EXPECT_EQ(read(record_path("r1"))["input"].size(), 2u);
}

TEST_F(ContinuationWriterTest, DocumentChangedOnDiskAfterItWasWrittenIsReadAnew) {
  gate_.open();
  ContinuationWriting writing(gate_.write());
  ASSERT_NO_FATAL_FAILURE(publish_r1_then_hold_the_writer_on_another_session());
  ASSERT_TRUE(restore("r1").ok());
  tessary::testing::write_file(dir() / "owners.json", "not a document");
  Result<json> refused = restore("r1");
  gate_.open();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "续接上下文损坏");
}

// The next publication takes the session document the writer kept back instead of
// copying it, but only while the file is still the one written.
TEST_F(ContinuationWriterTest, SessionDocumentChangedOnDiskIsNotTakenBackByTheNextPublication) {
  gate_.open();
  {
    ContinuationWriting writing(gate_.write());
    ASSERT_NO_FATAL_FAILURE(publish_r1_then_hold_the_writer_on_another_session());
    tessary::testing::write_file(dir() / "owners.json",
                                 R"({"items": {"outside": {"at": 1, "owner": "x"}}, "seals": {}})");
    publish(json{{"model", "m"}, {"input", "second"}}, writer_answer("r2", "three"));
    gate_.open();
  }
  const json owners = read(dir() / "owners.json");
  EXPECT_EQ(owners.value("latestResponse", ""), base::sha256_hex("r2"));
  EXPECT_TRUE(owners["items"].contains("outside"));
}

// A session document the writer kept after writing it is continued by the next
// publication of its session, whether taken back or read.
TEST_F(ContinuationWriterTest, WrittenSessionDocumentIsContinuedByTheNextPublication) {
  gate_.open();
  ContinuationWriting writing(gate_.write());
  json first = writer_answer("r1", "one");
  first["output"][0]["id"] = "msg_first";
  publish(json{{"model", "m"}, {"input", "first"}}, first);
  ASSERT_TRUE(gate_.wait_for_written(dir() / "owners.json"));
  gate_.close();
  publish(json{{"model", "m"}, {"input", "other"}}, writer_answer("q1", "two"), "t");
  ASSERT_TRUE(gate_.wait_for_held_write());
  json second = writer_answer("r2", "three");
  second["output"][0]["id"] = "msg_second";
  publish(json{{"model", "m"}, {"input", "second"}}, second);
  const KnownContinuationDocument queued = known_session_document(dir() / "owners.json");
  gate_.open();
  ASSERT_NE(queued.doc, nullptr);
  for (const char *id : {"msg_first", "msg_second"}) {
    const json entry = session_document_entry(*queued.doc, queued.pieces.get(), SessionDocumentText::kItems, id);
    EXPECT_EQ(entry.value("owner", ""), continuation_owner(connection())) << id;
  }
}

// A session document still waiting in the queue is taken over by the next
// publication of its session, which queues its successor after its own record.
TEST_F(ContinuationWriterTest, QueuedSessionDocumentIsContinuedByTheNextPublication) {
  {
    ContinuationWriting writing(gate_.write());
    publish(json{{"model", "m"}, {"input", "other"}}, writer_answer("q1", "two"), "t");
    ASSERT_TRUE(gate_.wait_for_held_write());
    json first = writer_answer("r1", "one");
    first["output"][0]["id"] = "msg_first";
    publish(json{{"model", "m"}, {"input", "first"}}, first);
    json second = writer_answer("r2", "three");
    second["output"][0]["id"] = "msg_second";
    publish(json{{"model", "m"}, {"input", "second"}}, second);
    const KnownContinuationDocument queued = known_session_document(dir() / "owners.json");
    ASSERT_NE(queued.doc, nullptr);
    for (const char *id : {"msg_first", "msg_second"}) {
      const json entry = session_document_entry(*queued.doc, queued.pieces.get(), SessionDocumentText::kItems, id);
      EXPECT_EQ(entry.value("owner", ""), continuation_owner(connection())) << id;
    }
    gate_.open();
  }
  const json owners = read(dir() / "owners.json");
  EXPECT_EQ(owners.value("latestResponse", ""), base::sha256_hex("r2"));
  EXPECT_TRUE(owners["items"].contains("msg_first"));
  EXPECT_TRUE(owners["items"].contains("msg_second"));
  const std::vector<fs::path> order = gate_.written();
  const auto position = [&](const fs::path &path) {
    return std::find(order.begin(), order.end(), path) - order.begin();
  };
  EXPECT_LT(position(record_path("r2")), position(dir() / "owners.json"));
  EXPECT_TRUE(fs::exists(record_path("r1")));
}

// The writer makes a session document's text before it writes it and lets go of the
// document: the next publication of the session takes it over in place (the same
// object, not a copy of the whole document) while that text is still being written.
TEST_F(ContinuationWriterTest, SessionDocumentBeingWrittenIsTakenOverByTheNextPublication) {
  const fs::path owners_path = dir() / "owners.json";
  gate_.hold_only(owners_path);
  {
    ContinuationWriting writing(gate_.write());
    json first = writer_answer("r1", "one");
    first["output"][0]["id"] = "msg_first";
    publish(json{{"model", "m"}, {"input", "first"}}, first);
    ASSERT_TRUE(gate_.wait_for_held_write());  // r1's session document is being written
    const json *being_written = known_continuation_document(owners_path).get();
    ASSERT_NE(being_written, nullptr);
    json second = writer_answer("r2", "two");
    second["output"][0]["id"] = "msg_second";
    publish(json{{"model", "m"}, {"previous_response_id", "r1"}, {"input", "second"}}, second);
    const std::shared_ptr<const json> queued = known_continuation_document(owners_path);
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(queued.get(), being_written) << "the document was copied";
    EXPECT_EQ((*queued)["latestResponse"], base::sha256_hex("r2"));
    gate_.open();
  }
  const std::vector<fs::path> order = gate_.written();
  EXPECT_EQ(std::count(order.begin(), order.end(), owners_path), 2);
  EXPECT_EQ(order.back(), owners_path);
  const std::string text = tessary::testing::read_file(owners_path);
  const json owners = json::parse(text);
  EXPECT_EQ(text, base::stored_json(owners));
  EXPECT_EQ(owners["latestResponse"], base::sha256_hex("r2"));
  EXPECT_TRUE(owners["items"].contains("msg_first"));
  EXPECT_TRUE(owners["items"].contains("msg_second"));
}

// Publications that come within the writer's window are written together, the session
// document once, naming the last of them; until then they are answered from memory.
TEST_F(ContinuationWriterTest, PublicationsWithinTheWindowMakeOneWriteOfTheSessionDocument) {
  gate_.open();
  {
    ContinuationWriting writing(gate_.write(), std::chrono::minutes(10));
    publish(json{{"model", "m"}, {"input", "first"}}, writer_answer("r1", "one"));
    for (int i = 2; i <= 4; ++i)
      publish(json{{"model", "m"}, {"previous_response_id", "r" + std::to_string(i - 1)}, {"input", "more"}},
              writer_answer("r" + std::to_string(i), "more"));
    EXPECT_TRUE(gate_.written().empty()) << "written before the window closed";
    Result<json> restored = restore("r4");
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ((*restored)["input"].size(), 9u);
  }
  EXPECT_EQ(gate_.written(), (std::vector<fs::path>{record_path("r1"), record_path("r2"), record_path("r3"),
                                                    record_path("r4"), dir() / "owners.json"}));
  EXPECT_EQ(read(dir() / "owners.json")["latestResponse"], base::sha256_hex("r4"));
}

// After a group the writer rests as long as the group took: what is published meanwhile
// waits for the rest to end and then makes one group, the session document written
// once, naming the last publication; until then it is answered from memory. Ending the
// writing ends the rest.
TEST_F(ContinuationWriterTest, PublicationsDuringTheRestAfterAGroupMakeOneWrite) {
  const fs::path owners_path = dir() / "owners.json";
  {
    ContinuationWriting writing(gate_.write(), std::chrono::milliseconds(0), std::chrono::minutes(10));
    publish(json{{"model", "m"}, {"input", "first"}}, writer_answer("r1", "one"));
    ASSERT_TRUE(gate_.wait_for_held_write());
    // The group takes at least this long, and the writer rests as long after it.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    gate_.open();
    ASSERT_TRUE(gate_.wait_for_written(owners_path));
    publish(json{{"model", "m"}, {"previous_response_id", "r1"}, {"input", "second"}}, writer_answer("r2", "two"));
    // A writer that did not rest would have taken r2 by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    publish(json{{"model", "m"}, {"previous_response_id", "r2"}, {"input", "third"}}, writer_answer("r3", "three"));
    EXPECT_EQ(gate_.written(), (std::vector<fs::path>{record_path("r1"), owners_path}));
    Result<json> restored = restore("r3");
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ((*restored)["input"].size(), 7u);
  }
  EXPECT_EQ(gate_.written(),
            (std::vector<fs::path>{record_path("r1"), owners_path, record_path("r2"), record_path("r3"), owners_path}));
  EXPECT_EQ(read(owners_path)["latestResponse"], base::sha256_hex("r3"));
}

// A session document renewed before the writer made its text is passed over; its next
// version has its text made as soon as the writer takes it, so renewing it again while
// its records are written does not pass it over a second time: a conversation published
// without pause still reaches the disk.
TEST_F(ContinuationWriterTest, SessionDocumentPassedOverOnceIsWrittenByTheNextGroup) {
  const fs::path owners_path = dir() / "owners.json";
  {
    ContinuationWriting writing(gate_.write(), std::chrono::milliseconds(0));
    publish(json{{"model", "m"}, {"input", "first"}}, writer_answer("r1", "one"));
    ASSERT_TRUE(gate_.wait_for_held_write());  // r1's record, its session document waiting
    publish(json{{"model", "m"}, {"input", "second"}}, writer_answer("r2", "two"));
    gate_.pass_one();
    ASSERT_TRUE(gate_.wait_for_written(record_path("r1")));
    ASSERT_TRUE(gate_.wait_for_held_write());  // r2's record, the next group
    publish(json{{"model", "m"}, {"input", "third"}}, writer_answer("r3", "three"));
    gate_.open();
  }
  EXPECT_EQ(gate_.written(),
            (std::vector<fs::path>{record_path("r1"), record_path("r2"), owners_path, record_path("r3"), owners_path}));
  EXPECT_EQ(read(owners_path)["latestResponse"], base::sha256_hex("r3"));
}

// A process killed in the middle of writing a document leaves its temporary file: the
// store is this program's own, so the next write clears it instead of failing from
// then on.
TEST_F(ContinuationWriterTest, TemporaryFileLeftByAKilledWriteDoesNotBlockTheNextOne) {
  publish(json{{"model", "m"}, {"input", "first"}}, writer_answer("r1", "one"));
  const fs::path owners_path = dir() / "owners.json";
  tessary::testing::write_file(store::temporary_path_for(owners_path), "{\"half");
  for (const bool background : {false, true}) {
    const std::string id = background ? "r3" : "r2";
    {
      std::optional<ContinuationWriting> writing;
      if (background) writing.emplace();
      publish(json{{"model", "m"}, {"input", id}}, writer_answer(id, id));
    }
    EXPECT_EQ(read(owners_path)["latestResponse"], base::sha256_hex(id)) << background;
    EXPECT_FALSE(fs::exists(store::temporary_path_for(owners_path)));
    tessary::testing::write_file(store::temporary_path_for(owners_path), "{\"half");
  }
}

// A temporary file in the way of a document this process has not written yet (a record
// of an answer published again after a kill) is cleared the same way.
TEST_F(ContinuationWriterTest, TemporaryFileLeftAtADocumentNotYetWrittenDoesNotBlockIt) {
  for (const bool background : {false, true}) {
    const std::string id = background ? "fresh-b" : "fresh-a";
    tessary::testing::write_file(store::temporary_path_for(record_path(id)), "{\"half");
    {
      std::optional<ContinuationWriting> writing;
      if (background) writing.emplace();
      publish(json{{"model", "m"}, {"input", id}}, writer_answer(id, id));
    }
    EXPECT_NE(tessary::testing::read_file(record_path(id)).find(id), std::string::npos) << background;
    EXPECT_EQ(read(dir() / "owners.json")["latestResponse"], base::sha256_hex(id)) << background;
    EXPECT_FALSE(fs::exists(store::temporary_path_for(record_path(id)))) << background;
  }
}

// A conversation's folder removed after this process wrote into it (by another program,
// or with the whole store) is made again by the next write, with or without the writer
// thread.
TEST_F(ContinuationWriterTest, FolderRemovedAfterAWriteIsMadeAgainByTheNext) {
  for (const bool background : {false, true}) {
    for (const bool whole_store : {false, true}) {
      const std::string tag = std::string(background ? "b" : "f") + (whole_store ? "w" : "c");
      std::optional<ContinuationWriting> writing;
      if (background) writing.emplace();
      publish(json{{"model", "m"}, {"input", tag + "1"}}, writer_answer(tag + "1", "one"));
      writing.reset();
      ASSERT_TRUE(fs::exists(record_path(tag + "1"))) << tag;
      fs::remove_all(whole_store ? continuation_root(root()) : dir());
      if (background) writing.emplace();
      publish(json{{"model", "m"}, {"input", tag + "2"}}, writer_answer(tag + "2", "two"));
      writing.reset();
      EXPECT_TRUE(fs::exists(record_path(tag + "2"))) << tag;
      EXPECT_EQ(read(dir() / "owners.json")["latestResponse"], base::sha256_hex(tag + "2")) << tag;
      EXPECT_EQ(fs::status(continuation_root(root())).permissions() & fs::perms::all, fs::perms::owner_all) << tag;
    }
  }
}

// The documents the writer keeps after writing them are bounded by what they hold: a
// session document counts its parsed entries as well as its text pieces, so documents
// whose texts and pieces alone would fit are not all kept.
TEST_F(ContinuationWriterTest, KeptSessionDocumentsCountTheirEntries) {
  gate_.open();
  ContinuationWriting writing(gate_.write());
  constexpr std::uint64_t kKeptBound = std::uint64_t{128} << 20;
  // Entries of an odd shape are kept as their text: about 32 MB a document.
  auto session_document = [](const std::string &tag) {
    auto doc = std::make_shared<json>(json{{"items", json::object()}, {"owner", tag}});
    for (int i = 0; i < 16000; ++i)
      (*doc)["items"][tag + std::to_string(i)] = json{{"at", i}, {"note", std::string(2000, 'o')}};
    auto pieces = std::make_shared<SessionDocumentText>(*doc);
    return ContinuationDocument{"", doc, "", std::move(pieces)};
  };
  std::vector<fs::path> paths;
  std::uint64_t held = 0;
  for (const char *tag : {"first", "second", "third", "fourth", "fifth"}) {
    const fs::path path = conversation_dir(root(), connection(), tag) / "owners.json";
    paths.push_back(path);
    std::vector<ContinuationDocument> documents;
    documents.push_back(session_document(tag));
    documents.back().path = path;
    held += documents.back().pieces->document_bytes_held(*documents.back().doc);
    ASSERT_TRUE(put_continuation_documents(root(), std::move(documents)).ok());
    ASSERT_TRUE(gate_.wait_for_written(path));
  }
  // A later publication's write comes after the writer has kept the last document.
  publish(json{{"model", "m"}, {"input", "later"}}, writer_answer("r1", "one"));
  ASSERT_TRUE(gate_.wait_for_written(dir() / "owners.json"));
  // Each is within half the bound; together they are past it.
  ASSERT_LT(held / 5, kKeptBound / 2);
  ASSERT_GT(held, kKeptBound);
  EXPECT_EQ(known_continuation_document(paths.front()), nullptr);
  const std::shared_ptr<const json> kept = known_continuation_document(paths.back());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->value("owner", ""), "fifth");
}

// A full disk fails every document: said once, not once per document, until a document
// is stored again; a new cause is said at once.
TEST_F(ContinuationWriterTest, UnstoredDocumentsAreLoggedOncePerCause) {
  publish(json{{"input", "zero"}}, writer_answer("r0", "zero"));  // no cause left from before
  std::vector<std::string> logged;
  std::mutex logged_mutex;
  platform::EventLogSink previous = platform::set_event_log_sink([&](std::string_view line) {
    std::lock_guard lock(logged_mutex);
    logged.emplace_back(line);
  });
  for (const char *document : {"a.json", "b.json", "c.json"})
    log_continuation_not_stored("No space left on device", document);
  log_continuation_not_stored("No space left on device");
  log_continuation_not_stored("Permission denied", "d.json");
  publish(json{{"input", "first"}}, writer_answer("r1", "one"));  // stored: the cause is over
  log_continuation_not_stored("Permission denied", "e.json");
  platform::set_event_log_sink(std::move(previous));
  EXPECT_EQ(logged, (std::vector<std::string>{"Continuation not stored (a.json): No space left on device",
                                              "Continuation not stored (d.json): Permission denied",
                                              "Continuation not stored (e.json): Permission denied"}));
}

TEST_F(ContinuationWriterTest, WithoutBackgroundWritingThePublicationIsOnDiskAtOnce) {
  publish(json{{"input", "first"}}, writer_answer("r1", "one"));
  EXPECT_TRUE(fs::exists(record_path("r1")));
  EXPECT_TRUE(fs::exists(dir() / "owners.json"));
  EXPECT_EQ(known_continuation_document(record_path("r1")), nullptr);
}

// The store holds conversations: its folder is the owner's alone, also when it has to
// be made again after it was deleted.
TEST_F(ContinuationWriterTest, StoreFolderIsTheOwnersAlone) {
  for (int round = 0; round < 2; ++round) {
    publish(json{{"input", "first"}}, answer("r1", "one"));
    EXPECT_EQ(fs::status(continuation_root(root())).permissions() & fs::perms::all, fs::perms::owner_all) << round;
    fs::remove_all(continuation_root(root()));
  }
}

TEST_F(ContinuationWriterTest, OnlyTheWritersOwnFileIsReplacedWithoutBeingCheckedFirst) {
  publish(json{{"input", "first"}}, writer_answer("r1", "one"));
  publish(json{{"input", "again"}}, writer_answer("r1", "one"));
  EXPECT_NE(tessary::testing::read_file(record_path("r1")).find("again"), std::string::npos);

  // Put in its place from outside: checked as any replace is, and a link is kept.
  const fs::path elsewhere = home() / "elsewhere.json";
  tessary::testing::write_file(elsewhere, "{}");
  fs::remove(record_path("r1"));
  fs::create_symlink(elsewhere, record_path("r1"));
  auto refused =
      publish_continuation(root(), connection(), "s", json{{"input", "third"}}, writer_answer("r1", "one"), "m");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "隔离目录内不允许符号链接");
  EXPECT_TRUE(fs::is_symlink(record_path("r1")));
  EXPECT_EQ(tessary::testing::read_file(elsewhere), "{}");
}

}  // namespace
}  // namespace tessary::dialects
