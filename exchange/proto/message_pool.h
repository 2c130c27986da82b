// Recycled protocol messages for market streams.
//
// A market message is converted on a connector thread and released on one of
// gRPC's threads once the last stream has written it. Allocated afresh for
// each record, its memory (the message and each of its strings) would be
// taken from one thread's heap cache and given back to another's, so every
// allocation would miss the allocator's per-thread cache. A released message
// goes back to the pool cleared, keeping its strings' and repeated fields'
// capacity, and the next conversion fills it without allocating.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "exchange/proto/adaptive_mutex.h"

namespace exchange::proto {

template <class Msg>
class MessagePool {
 public:
  // Idle messages kept; more are freed when they come back.
  static constexpr size_t kMaxIdle = 4096;

  // The pool of this message type; it lives as long as the process, since
  // messages may come back from gRPC's threads at any time.
  static MessagePool& Shared() {
    static auto* pool = new MessagePool();
    return *pool;
  }

  // An empty message, which returns here when its last holder lets it go.
  std::shared_ptr<Msg> Take() {
    Msg* msg = nullptr;
    {
      std::lock_guard<AdaptiveMutex> guard(lock_);
      if (!idle_.empty()) {
        msg = idle_.back().release();
        idle_.pop_back();
      }
    }
    if (!msg) msg = new Msg();
    return std::shared_ptr<Msg>(msg, [this](Msg* m) { Give(m); });
  }

  size_t Idle() const {
    std::lock_guard<AdaptiveMutex> guard(lock_);
    return idle_.size();
  }

 private:
  MessagePool() { idle_.reserve(kMaxIdle); }

  void Give(Msg* msg) {
    std::unique_ptr<Msg> owned(msg);
    owned->Clear();  // outside the lock; keeps the fields' memory
    std::lock_guard<AdaptiveMutex> guard(lock_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(owned));
  }

  mutable AdaptiveMutex lock_;
  std::vector<std::unique_ptr<Msg>> idle_;  // guarded by lock_
};

}  // namespace exchange::proto
