#pragma once
// Asynchronous building blocks of the gateway, the answer relays and the dashboard, on
// Boost.Asio C++20 coroutines:
//   BodyStream        a body read piece by piece; a piece is produced only when the
//                     reader asks for it, so a slow client slows its producer down;
//   BoundedQueue      a queue of fixed capacity between a producer and a consumer;
//   WatchSender/WatchReceiver  a latest-value channel (the gateway's stop signal);
//   BroadcastChannel  every message to every receiver; a receiver that falls behind
//                     is told how many messages it missed.
//
// All of them may be used from several threads. A coroutine waiting on one of them
// must not run concurrently with other handlers of its executor (a single-threaded
// io_context or a strand), as for any Asio coroutine. A waiting coroutine keeps its
// executor's work: close the queue or channel before its io_context goes away. A wait
// that is cancelled (for example the losing side of `a || b`) ends with
// `operation_aborted`, as every Asio operation does; nothing it waited for is lost.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tessary::net {

// Wakes coroutines that wait for a change of state guarded by a mutex; the
// asynchronous counterpart of std::condition_variable.
class AsyncCondition {
 public:
  AsyncCondition();
  ~AsyncCondition();
  AsyncCondition(const AsyncCondition &) = delete;
  AsyncCondition &operator=(const AsyncCondition &) = delete;

  // `lock` holds the mutex that guards the waited-for state. It is released while
  // the coroutine waits and held again when the wait returns, after a notify_all that
  // came after the wait began. Re-check the state after every return.
  boost::asio::awaitable<void> wait(std::unique_lock<std::mutex> &lock);
  // Resumes every waiting coroutine (on its own executor). May be called with or
  // without the state's mutex held, from any thread.
  void notify_all();

  struct Waiters;  // the suspended coroutines (internal)

 private:
  std::shared_ptr<Waiters> waiters_;
};

// One piece of a body: bytes, or the transport error that ended the body.
using BodyChunk = Result<std::string>;

// A body read piece by piece by one reader. After the end (nothing) or an error piece
// no further call is made. Cancelling a pending `next` gives the body up: a piece it
// had already taken may be lost.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece; nothing once the body has ended.
  virtual boost::asio::awaitable<std::optional<BodyChunk>> next() = 0;
};
using BodyStreamPtr = std::unique_ptr<BodyStream>;

// A body whose pieces are all known in advance.
class MemoryBody final : public BodyStream {
 public:
  explicit MemoryBody(std::vector<BodyChunk> chunks) : chunks_(std::move(chunks)) {}
  boost::asio::awaitable<std::optional<BodyChunk>> next() override;

 private:
  std::vector<BodyChunk> chunks_;
  std::size_t position_ = 0;
};

// Reads `body` to its end: the bytes, or nothing when there are more than `limit` of
// them or a piece is an error.
boost::asio::awaitable<std::optional<std::string>> read_body_capped(BodyStream &body, std::size_t limit);

// A queue of at most `capacity` items (at least 1). Closing it wakes everybody:
// pushes fail from then on, pops take what is left and then answer nothing.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Waits while the queue is full. False (and the item dropped) once it is closed.
  boost::asio::awaitable<bool> push(T item) {
    std::unique_lock lock(mutex_);
    while (!closed_ && items_.size() >= capacity_) co_await not_full_.wait(lock);
    if (closed_) co_return false;
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_all();
    co_return true;
  }
  // Adds the item when there is room and the queue is open.
  bool try_push(T &&item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    not_empty_.notify_all();
    return true;
  }
  // The oldest item, waiting while the queue is empty; nothing once it is closed and empty.
  boost::asio::awaitable<std::optional<T>> pop() {
    std::unique_lock lock(mutex_);
    while (!closed_ && items_.empty()) co_await not_empty_.wait(lock);
    co_return take_locked(lock);
  }
  // Waits until there is an item or the queue is closed, taking nothing. Unlike `pop`,
  // it may race other waits (`||`): losing the race cannot drop an item already taken.
  boost::asio::awaitable<void> ready() {
    std::unique_lock lock(mutex_);
    while (!closed_ && items_.empty()) co_await not_empty_.wait(lock);
  }
  // The oldest item when there is one.
  std::optional<T> try_pop() {
    std::unique_lock lock(mutex_);
    return take_locked(lock);
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::optional<T> take_locked(std::unique_lock<std::mutex> &lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_all();
    return out;
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  AsyncCondition not_empty_;
  AsyncCondition not_full_;
};

// A body fed by a producer through a bounded queue: the producer pushes pieces (an
// error piece last, if any) and closes the queue at the end of the body. Dropping the
// body closes the queue, so the producer's next push fails and it can stop reading.
class QueuedBody final : public BodyStream {
 public:
  explicit QueuedBody(std::shared_ptr<BoundedQueue<BodyChunk>> queue) : queue_(std::move(queue)) {}
  ~QueuedBody() override { queue_->close(); }
  boost::asio::awaitable<std::optional<BodyChunk>> next() override { return queue_->pop(); }

 private:
  std::shared_ptr<BoundedQueue<BodyChunk>> queue_;
};

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  AsyncCondition changed;
};
}  // namespace detail

template <class T>
class WatchSender;

// The receiving side of a latest-value channel. Copies are independent receivers that
// start from the copied one's position.
template <class T>
class WatchReceiver {
 public:
  // A copy of the latest value.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // The value changed since this receiver last marked it seen.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }
  bool sender_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_gone;
  }
  void mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }
  // Waits until the value changes (true) or the sender is gone (false; an unseen
  // change still answers true first). Does not mark the change seen, so a cancelled
  // wait loses nothing.
  boost::asio::awaitable<bool> changed() {
    std::unique_lock lock(state_->mutex);
    while (state_->version == seen_ && !state_->sender_gone) co_await state_->changed.wait(lock);
    co_return state_->version != seen_;
  }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

// The sending side of a latest-value channel. Dropping it tells every receiver.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender &&) noexcept = default;
  WatchSender &operator=(WatchSender &&other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Replaces the value; every receiver sees a change.
  void send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->changed.notify_all();
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->changed.notify_all();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

// What a broadcast receiver gets.
template <class T>
struct BroadcastReceived {
  enum class Kind { message, lagged, empty, closed };
  Kind kind = Kind::empty;
  std::optional<T> value;     // message
  std::uint64_t skipped = 0;  // lagged: messages this receiver missed
};

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}
  std::mutex mutex;
  std::deque<T> kept;            // the last `capacity` messages
  std::uint64_t first_kept = 0;  // number of the oldest kept message
  std::uint64_t next_number = 0;
  std::size_t capacity;
  std::size_t receivers = 0;
  bool closed = false;
  AsyncCondition sent;
};
}  // namespace detail

template <class T>
class BroadcastChannel;

// One receiver of a broadcast channel; sees the messages sent after it subscribed.
template <class T>
class BroadcastReceiver {
 public:
  using Received = BroadcastReceived<T>;
  BroadcastReceiver(BroadcastReceiver &&other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver &operator=(BroadcastReceiver &&) = delete;
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The next message without waiting ("empty" when there is none yet).
  Received try_receive() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }
  // The next message, waiting for it. "lagged" when older messages were dropped before
  // this receiver read them (the following call goes on with the oldest kept one);
  // "closed" once the channel is closed and everything was read.
  boost::asio::awaitable<Received> receive() {
    std::unique_lock lock(state_->mutex);
    for (;;) {
      Received out = take_locked();
      if (out.kind != Received::Kind::empty) co_return out;
      co_await state_->sent.wait(lock);
    }
  }

 private:
  friend class BroadcastChannel<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  Received take_locked() {
    Received out;
    auto &s = *state_;
    if (next_ < s.first_kept) {
      out.kind = Received::Kind::lagged;
      out.skipped = s.first_kept - next_;
      next_ = s.first_kept;
    } else if (next_ < s.next_number) {
      out.kind = Received::Kind::message;
      out.value = s.kept[static_cast<std::size_t>(next_ - s.first_kept)];
      ++next_;
    } else if (s.closed) {
      out.kind = Received::Kind::closed;
    }
    return out;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;
};

// Sends every message to every receiver. The channel keeps the last `capacity`
// messages; a receiver further behind loses the oldest ones and is told how many.
// Dropping the channel closes it.
template <class T>
class BroadcastChannel {
 public:
  explicit BroadcastChannel(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  BroadcastChannel(const BroadcastChannel &) = delete;
  BroadcastChannel &operator=(const BroadcastChannel &) = delete;
  ~BroadcastChannel() { close(); }

  // Sends to the current receivers; answers how many there are (0: nobody got it).
  std::size_t send(T value) {
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return 0;
      receivers = state_->receivers;
      state_->kept.push_back(std::move(value));
      ++state_->next_number;
      if (state_->kept.size() > state_->capacity) {
        state_->kept.pop_front();
        ++state_->first_kept;
      }
    }
    state_->sent.notify_all();
    return receivers;
  }
  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->next_number);
  }
  // Receivers read what is left, then get "closed"; later sends are dropped.
  void close() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->sent.notify_all();
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace tessary::net
