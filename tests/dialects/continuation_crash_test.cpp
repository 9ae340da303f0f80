// A process killed while its continuation writer works leaves every document of the
// store whole: the old or the new text, never a torn one, the session document in the
// text a whole dump writes, and every record it names already on disk. The next process
// goes on storing the same conversation.
//
// A child process publishes answers of one session in a loop with background writing
// on and reports each publication through a pipe; the test kills it with SIGKILL once a
// chosen number of publications has been reported, checks the store, and starts the
// next child on the same data root.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "dialects/continuation.hpp"
#include "dialects/continuation_layout.hpp"
#include "dialects/continuation_writer.hpp"
#include "support/test_home.hpp"

namespace tessary::dialects {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kCrashRounds = 8;

ContinuationConnection crash_connection() {
  ContinuationConnection c;
  c.id = "conn-crash";
  c.base_url = "https://api.example-crash.test/v1";
  c.adapter = "responses";
  c.bearer_token = "sk-crash";
  return c;
}

// An answer with a message and an opaque reasoning item, so that both maps of the
// session document grow.
json crash_answer(const std::string &id) {
  return json{
      {"id", id},
      {"object", "response"},
      {"status", "completed"},
      {"output",
       json::array({{{"type", "reasoning"}, {"id", "rs_" + id}, {"encrypted_content", "opaque " + id}},
                    {{"type", "message"}, {"id", "msg_" + id}, {"role", "assistant"}, {"content", "答 " + id}}})}};
}

// Publishes until killed; a byte per stored publication. Never returns.
[[noreturn]] void run_publisher(const fs::path &root, int fd, int round) {
  {
    // Writing starts with the first publication, so the kill lands among the writes.
    ContinuationWriting writing({}, std::chrono::milliseconds(0));
    for (int i = 0;; ++i) {
      const std::string id = "k" + std::to_string(round) + "-" + std::to_string(i);
      auto stored =
          publish_continuation(root, crash_connection(), "s",
                               json{{"model", "m"}, {"input", std::string(1500, 'x') + id}}, crash_answer(id), "m");
      if (!stored.ok()) ::_exit(3);
      const char report = 'P';
      if (::write(fd, &report, 1) != 1) ::_exit(4);
    }
  }
}

// Reads reports until `wanted` have come or the pipe ends (a minute at most).
int await_publications(int fd, int wanted) {
  int seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (seen < wanted && std::chrono::steady_clock::now() < deadline) {
    char report;
    const ssize_t n = ::read(fd, &report, 1);
    if (n == 1) ++seen;
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  return seen;
}

class ContinuationCrash : public tessary::testing::TempHome {
 protected:
  fs::path root() const { return home() / "data"; }
  fs::path dir() const { return conversation_dir(root(), crash_connection(), "s"); }

  // Every document whole; the session document as a whole dump writes it, naming a
  // record that is on disk.
  void check_store() {
    // A publication only queues its documents: a child killed early has written none.
    if (!fs::exists(dir())) return;
    for (const auto &file : fs::directory_iterator(dir())) {
      if (file.path().extension() != ".json") continue;
      const json doc = json::parse(tessary::testing::read_file(file.path()), nullptr, false);
      EXPECT_TRUE(doc.is_object()) << file.path() << " is torn";
    }
    const fs::path owners_path = dir() / "owners.json";
    if (!fs::exists(owners_path)) return;
    const std::string text = tessary::testing::read_file(owners_path);
    const json owners = json::parse(text, nullptr, false);
    if (!owners.is_object()) {
      ADD_FAILURE() << "the session document is torn";
      return;
    }
    EXPECT_EQ(text, base::stored_json(owners));
    const std::string latest = owners.value("latestResponse", "");
    EXPECT_TRUE(fs::exists(dir() / (latest + ".json"))) << "the latest record is not on disk";
  }
};

TEST_F(ContinuationCrash, KilledWriterLeavesWholeDocumentsAndTheNextProcessGoesOn) {
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> publications(1, 40);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < kCrashRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      run_publisher(root(), fds[1], round);
    }
    ::close(fds[1]);
    const int wanted = publications(random);
    const int seen = await_publications(fds[0], wanted);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(fds[0]);
    ASSERT_EQ(seen, wanted) << "the publisher stopped early (exit " << WEXITSTATUS(status) << ")";
    ASSERT_TRUE(WIFSIGNALED(status));
    check_store();
    if (::testing::Test::HasFailure()) return;
  }
  // A write cut short by a kill (its temporary file left behind) does not stop the next
  // process from storing the conversation.
  auto stored = publish_continuation(root(), crash_connection(), "s", json{{"model", "m"}, {"input", "last"}},
                                     crash_answer("last"), "m");
  ASSERT_TRUE(stored.ok()) << stored.error();
  const json owners = json::parse(tessary::testing::read_file(dir() / "owners.json"));
  EXPECT_EQ(owners["latestResponse"], base::sha256_hex("last"));
}

}  // namespace
}  // namespace tessary::dialects
