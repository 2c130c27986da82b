// The queue of a server stream: messages waiting for the client, bounded so
// that a client that stops reading can never make the host wait or grow
// without end.
//
// Two overflow policies, chosen by the stream's kind:
//   - market data conflates: once the queue is full, a message replaces the
//     queued one with the same conflation key (a newer ticker of a symbol
//     replaces the older), in place, so the client still gets every key's
//     latest state in the order the keys first waited. A full queue takes a
//     new key beyond its limit (the latest state of that key must not be
//     lost) up to a hard cap of distinct keys, past which the oldest waiting
//     message is dropped and counted;
//   - wallet events never conflate: Push reports the overflow and the stream
//     ends, so the client knows that it has lost events.
//
// Not thread-safe: the stream guards it with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace exchange::proto {

template <class Msg>
class StreamQueue {
 public:
  using MsgPtr = std::shared_ptr<const Msg>;
  // The key under which a newer message replaces an older one; null for a
  // queue that must never lose a message.
  using KeyOf = std::string (*)(const Msg&);

  enum class Pushed { kQueued, kConflated, kOverflow };

  // A conflating queue takes at most kHardCapFactor * limit distinct keys.
  static constexpr size_t kHardCapFactor = 8;

  StreamQueue(size_t limit, KeyOf key_of) : limit_(limit), key_of_(key_of) {}

  Pushed Push(MsgPtr msg) {
    if (entries_.size() < limit_ && !conflating_) {
      entries_.push_back({std::move(msg), {}});
      return Pushed::kQueued;
    }
    if (!key_of_) return Pushed::kOverflow;
    if (!conflating_) StartConflating();
    std::string key = key_of_(*msg);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->msg = std::move(msg);
      ++conflated_;
      return Pushed::kConflated;
    }
    if (entries_.size() >= limit_ * kHardCapFactor) {
      PopFront();
      ++dropped_;
    }
    entries_.push_back({std::move(msg), key});
    index_.emplace(std::move(key), &entries_.back());
    return Pushed::kQueued;
  }

  // The oldest waiting message; the queue must not be empty.
  MsgPtr Pop() {
    MsgPtr msg = std::move(entries_.front().msg);
    PopFront();
    return msg;
  }

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  void Clear() {
    entries_.clear();
    index_.clear();
    conflating_ = false;
  }

  // Messages replaced by a newer one of their key, and messages dropped at
  // the hard cap, since the queue was made.
  int64_t conflated() const { return conflated_; }
  int64_t dropped() const { return dropped_; }

 private:
  struct Entry {
    MsgPtr msg;
    std::string key;  // set while conflating
  };

  // Keys are worked out only once the queue is full: a client that keeps up
  // costs no key and no index.
  void StartConflating() {
    conflating_ = true;
    for (Entry& e : entries_) {
      e.key = key_of_(*e.msg);
      // Two waiting messages of one key: the newer one is the one to replace.
      index_[e.key] = &e;
    }
  }

  void PopFront() {
    Entry& front = entries_.front();
    if (conflating_) {
      auto it = index_.find(front.key);
      if (it != index_.end() && it->second == &front) index_.erase(it);
    }
    entries_.pop_front();  // references to the other entries stay valid
    if (entries_.empty()) Clear();
  }

  const size_t limit_;
  const KeyOf key_of_;
  std::deque<Entry> entries_;
  // Waiting entry of each key, while conflating: from the first overflow
  // until the client has caught up and the queue is empty again.
  std::unordered_map<std::string, Entry*> index_;
  bool conflating_ = false;
  int64_t conflated_ = 0;
  int64_t dropped_ = 0;
};

}  // namespace exchange::proto
