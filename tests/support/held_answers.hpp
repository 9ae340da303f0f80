#pragma once
// A peer that accepts requests and never answers them: the handler of a
// FakeHttpServer that counts each request and holds it, unanswered, until the test
// releases it (or a time limit passes, so that a broken client cannot hang the test's
// server for ever). After the release a held request is answered by `after`, when
// given, or dropped. A server outlives its handlers' waits, so a test releases the
// held requests before its server goes away.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "support/fake_http_server.hpp"

namespace tessary::testing {

class HeldAnswers {
 public:
  using After = std::function<void(FakeStream &)>;

  explicit HeldAnswers(std::chrono::milliseconds limit = std::chrono::seconds(20))
      : state_(std::make_shared<State>()), limit_(limit) {}
  ~HeldAnswers() { release(); }
  HeldAnswers(const HeldAnswers &) = delete;
  HeldAnswers &operator=(const HeldAnswers &) = delete;

  FakeHttpServer::Handler handler(After after = {}) const {
    return [state = state_, limit = limit_, after = std::move(after)](FakeStream &stream) {
      std::unique_lock lock(state->mutex);
      ++state->arrived;
      state->changed.notify_all();
      state->changed.wait_for(lock, limit, [&] { return state->released; });
      lock.unlock();
      if (after)
        after(stream);
      else
        stream.abort();
    };
  }
  // Waits until `count` requests are being held; false on time-out.
  bool wait_for_arrivals(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->arrived >= count; });
  }
  std::size_t arrived() const {
    std::lock_guard lock(state_->mutex);
    return state_->arrived;
  }
  // Lets every held request, and every later one, go on.
  void release() const {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
  std::chrono::milliseconds limit_;
};

}  // namespace tessary::testing
