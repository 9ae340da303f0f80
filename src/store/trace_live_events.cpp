/*
 * Copies each sent text into a separate bounded queue per receiver, so a slow reader loses its own
 * oldest texts without delaying the others. The channel holds its receivers weakly: a reader
 * unsubscribes by dropping its shared pointer, and send and receiver_count sweep out the expired
 * entries. Where both locks are needed, the channel's is taken before the receiver's.
 */
#include "store/trace_live_events.hpp"

namespace tessary::store {

LiveEventChannel::Received LiveEventChannel::Receiver::take_locked() {
  Received out;
  // The loss is reported before the queued texts because the missed ones were older than all that
  // remain.
  if (skipped_ > 0) {
    out.kind = Received::Kind::kLagged;
    out.skipped = skipped_;
    skipped_ = 0;
  } else if (!queue_.empty()) {
    out.kind = Received::Kind::kMessage;
    out.text = std::move(queue_.front());
    queue_.pop_front();
  } else if (closed_) {
    // Reached only with an empty queue, so texts sent before the channel went away are still
    // delivered.
    out.kind = Received::Kind::kClosed;
  }
  return out;
}

LiveEventChannel::Received LiveEventChannel::Receiver::try_receive() {
  std::lock_guard lock(mutex_);
  return take_locked();
}

LiveEventChannel::Received LiveEventChannel::Receiver::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping too, so earlier news returns at once; a plain timeout
  // yields kEmpty.
  ready_.wait_for(lock, timeout, [&] { return skipped_ > 0 || !queue_.empty() || closed_; });
  return take_locked();
}

LiveEventChannel::~LiveEventChannel() {
  for (auto &weak : receivers_) {
    if (auto receiver = weak.lock()) {
      std::lock_guard lock(receiver->mutex_);
      receiver->closed_ = true;
      receiver->ready_.notify_all();
    }
  }
}

std::shared_ptr<LiveEventChannel::Receiver> LiveEventChannel::subscribe() {
  auto receiver = std::make_shared<Receiver>();
  receiver->capacity_ = capacity_;
  std::lock_guard lock(mutex_);
  receivers_.push_back(receiver);
  return receiver;
}

void LiveEventChannel::send(const std::string &text) {
  std::lock_guard lock(mutex_);
  std::erase_if(receivers_, [](const auto &weak) { return weak.expired(); });
  for (auto &weak : receivers_) {
    auto receiver = weak.lock();
    if (!receiver) continue;
    std::lock_guard inner(receiver->mutex_);
    // With capacity 2 and a, b queued, sending c drops a, leaves b, c and adds 1 to skipped_.
    if (receiver->queue_.size() >= receiver->capacity_) {
      receiver->queue_.pop_front();
      ++receiver->skipped_;
    }
    receiver->queue_.push_back(text);
    receiver->ready_.notify_all();
  }
}

std::size_t LiveEventChannel::receiver_count() {
  std::lock_guard lock(mutex_);
  std::erase_if(receivers_, [](const auto &weak) { return weak.expired(); });
  return receivers_.size();
}

}  // namespace tessary::store
