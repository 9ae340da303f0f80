#pragma once
// A trace store in a temporary home, holding its write lease, with helpers to build
// realistic records.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "support/test_home.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/record_writer.hpp"

namespace tessary::trace::testing {

// Output of the sqlite3 shell run on `db`: the on-disk format is checked with a tool
// that knows nothing of our code.
std::string sqlite_shell(const std::filesystem::path &db, const std::string &command);

// The store's usage-only summaries as a JSON array (what "usageOnly"."summaries" of
// index.json holds).
nlohmann::json listed_usage_summaries(const TraceStore &store);

// Holds a trace writer on a first job of its own until opened (or gone): what is queued
// meanwhile waits behind it, counted against the queue's bounds.
class HeldWriter {
 public:
  explicit HeldWriter(RecordWriter &writer);
  ~HeldWriter() { open(); }
  HeldWriter(const HeldWriter &) = delete;
  HeldWriter &operator=(const HeldWriter &) = delete;
  // Whether the writer took the first job and waits in it.
  bool holding() const { return holding_; }
  void open();

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool building = false;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  bool holding_ = false;
};

class TraceStoreTest : public tessary::testing::TempHome {
 protected:
  void SetUp() override;
  // The store goes (and gives up its lease) before the home it lives in.
  void TearDown() override;
  // Loads (or reloads) the store of root() with the given budget.
  void open_store(std::uint64_t budget = 1ull << 40, bool auto_cleanup = true);
  std::filesystem::path root() const { return root_; }
  // Commits what the writer appended (the fixture's store commits only when asked).
  Status commit();
  // Waits until the records captured so far are written by the store's writer thread.
  void flush_records();
  TraceStore &store() { return handle_->store; }
  // The index as another store reads it from the files now (index.json and its change
  // log), while this one keeps its lease.
  nlohmann::json stored_index();
  // The store's index in memory with its entries in "sessions", as index.json lists them.
  nlohmann::json index_in_memory();

  // A finished Responses exchange: `prompt` as the user input, `answer` as the text.
  static nlohmann::json make_record(const std::string &id, const std::string &prompt, const std::string &answer,
                                    const std::string &source = "codex");

  TraceStoreHandle handle_;

 private:
  std::filesystem::path root_;
};

}  // namespace tessary::trace::testing
