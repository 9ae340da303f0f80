/*
 * Stands up what a forwarding test needs under a temporary home: data and trace directories, a
 * trace store holding its write lease, one fake upstream, and a gateway that exists once start()
 * has run. A test queues answers on the upstream, calls start() with a route, sends requests with
 * post(), and reads back what was written to disk. The gateway and the test share one store
 * object, so flags set on it reach later requests. Writing goes on after the client has its
 * answer, so the readers wait with a deadline.
 */
#pragma once
// A gateway whose model stage is the forwarding pipeline, in front of fake upstreams,
// with a trace store; the records and diagnostics lines it leaves are read back.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "gateway/forward_upstream.hpp"
#include "gateway/gateway_harness.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_home.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/files/trace_writer.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/storage_session_lease.hpp"

namespace tessary::gateway::testing {

namespace fs = std::filesystem;
using tessary::testing::FakeHttpServer;
using tessary::testing::ScriptedResponse;

inline ScriptedResponse json_answer(int status, const json &body) {
  return {status, {{"content-type", "application/json"}}, {base::wire_json(body)}};
}
inline ScriptedResponse sse_answer(std::vector<std::string> chunks) {
  return {200, {{"content-type", "text/event-stream"}}, std::move(chunks), {}, true};
}
inline std::string sse_event(const std::string &type, json payload) {
  // JSON objects keep their members sorted by key, so "type" lands in alphabetical order: after
  // "response" it comes last, before "usage" it does not.
  payload["type"] = type;
  return "event: " + type + "\ndata: " + base::wire_json(payload) + "\n\n";
}

class ForwardingTest : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    data_root_ = dir("data");
    trace_root_ = dir("traces");
    auto loaded = trace::load_trace_index(trace_root_, 1ull << 40, false, data_root_);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    store_ = *loaded;
    auto lease = trace::acquire_trace_write_lease(trace_root_);
    ASSERT_TRUE(lease.ok()) << lease.error();
    // The lease is taken before the lock and moved into the store under it, as the mutex guards
    // the store's contents.
    std::lock_guard lock(store_->mutex);
    store_->store.write_lease.emplace(std::move(*lease));
  }
  void TearDown() override {
    // The gateway has to be gone before the base class takes down the home its directories came
    // from.
    harness_.reset();
    TempHome::TearDown();
  }

  // `accounts` may give the gateway its account stores.
  void start(RouteTargetPtr codex, RouteTargetPtr claude = nullptr,
             const std::function<void(ForwardingShared &)> &accounts = {}) {
    auto shared = std::make_shared<ForwardingShared>();
    if (accounts) accounts(*shared);
    GatewayStages stages;
    stages.dispatch_model = forwarding_stage(shared);
    // A backup service's model, as service switching hands it to the pipeline.
    if (model_override_)
      stages.dispatch_model = [shared, model = *model_override_](
                                  GatewayRequest request,
                                  RoutingSnapshot snapshot) -> boost::asio::awaitable<GatewayResponse> {
        ForwardingContext context{std::move(snapshot), model, shared};
        co_return co_await forward_upstream(std::move(request), std::move(context));
      };
    // A second start() builds the new gateway before the assignment destroys the old one, so for a
    // moment both use the same data root and store.
    harness_ = std::make_unique<testing::GatewayHarness>(
        data_root_, testing::Routes{std::move(codex), std::move(claude), {}}, "", std::move(stages),
        [this](GatewayServices &services) { services.trace_store = store_; });
    // Set after construction because it needs the gateway's state; the stage holds the same shared
    // object and so sees it. The raw pointer is good while harness_ lives.
    shared->stop_watch = [state = &harness_->state()] { return state->stop_signal(); };
  }

  testing::RawAnswer post(const std::string &path, const json &body, const std::string &headers = "") {
    // Lines in `headers` must end with \r\n. The fixed session_id is why the conversation keys in
    // the tests end in ":s1".
    return raw_exchange(harness_->port(), request_text("POST", path, harness_->port(),
                                                       "Content-Type: application/json\r\nsession_id: s1\r\n" + headers,
                                                       base::wire_json(body)));
  }

  // The finished records of a conversation; waits (at most 10 s) for `count` of them,
  // since a record is written once the client's answer has closed.
  std::vector<json> records(const std::string &conversation_key, std::size_t count = 1) {
    const fs::path log = trace_root_ / (trace::session_id_for_key(conversation_key) + ".jsonl");
    std::vector<json> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // The log is reread from its start on each pass, so earlier finds are dropped first; a
      // half-written line fails to parse and is taken on a later pass. On timeout the caller gets
      // fewer than `count`.
      out.clear();
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);)
        if (auto parsed = base::try_parse_json(line))
          if (auto hydrated = trace::hydrate_trace_record(log, *parsed); hydrated.ok()) out.push_back(*hydrated);
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  std::vector<json> diagnostics() {
    // Waits up to 5 s for queued lines; a log that does not exist reads as an empty list.
    harness_->state().services().diagnostics->wait_idle(std::chrono::seconds(5));
    std::vector<json> out;
    std::ifstream in(data_root_ / "logs" / "upstream-errors.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto parsed = base::try_parse_json(line)) out.push_back(*parsed);
    return out;
  }

  static void expect_finished_with_usage(const json &record) {
    EXPECT_FALSE(record.contains("error") && !record["error"].is_null()) << record.dump(2);
    EXPECT_TRUE(base::json_member_or_null(record, "usage").is_object()) << record.dump(2);
    EXPECT_GT(base::json_unsigned(base::json_path(record, "/usage/totalTokens")).value_or(0), 0u) << record.dump(2);
    EXPECT_TRUE(record.contains("costSnapshot")) << record.dump(2);
  }

  std::optional<std::string> model_override_;  // set before start()
  fs::path data_root_;
  fs::path trace_root_;
  trace::TraceStoreHandle store_;
  FakeHttpServer upstream_;
  std::unique_ptr<testing::GatewayHarness> harness_;
};

}  // namespace tessary::gateway::testing
