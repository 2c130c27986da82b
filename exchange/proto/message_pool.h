// Recycled protocol messages for market streams.
//
// A market message is converted on a connector thread and released on one of
// gRPC's threads once the last stream has written it. Allocated afresh for
// each record, its memory (the message, each of its strings and the shared
// pointer's control block) would be taken from one thread's heap cache and
// given back to another's, so every allocation would miss the allocator's
// per-thread cache. A released message goes back to the pool cleared,
// keeping its strings' and repeated fields' capacity, and its control block
// goes back too, so a warm pool hands out a message without allocating.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "exchange/proto/adaptive_mutex.h"

namespace exchange::proto {

template <class Msg>
class MessagePool {
 public:
  // Idle messages (and control blocks) kept; more are freed when they come back.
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
    return std::shared_ptr<Msg>(msg, Recycle{this}, BlockAllocator<Msg>(this));
  }

  size_t Idle() const {
    std::lock_guard<AdaptiveMutex> guard(lock_);
    return idle_.size();
  }

 private:
  struct Recycle {
    MessagePool* pool;
    void operator()(Msg* msg) const { pool->Give(msg); }
  };

  // Hands the shared pointers' control blocks (all of one size) out of the
  // pool's own free list.
  template <class T>
  struct BlockAllocator {
    using value_type = T;
    explicit BlockAllocator(MessagePool* p) : pool(p) {}
    template <class U>
    BlockAllocator(const BlockAllocator<U>& other) : pool(other.pool) {}  // NOLINT
    T* allocate(size_t n) { return static_cast<T*>(pool->TakeBlock(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { pool->GiveBlock(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const BlockAllocator<U>& other) const {
      return pool == other.pool;
    }
    MessagePool* pool;
  };

  MessagePool() {
    idle_.reserve(kMaxIdle);
    blocks_.reserve(kMaxIdle);
  }

  void Give(Msg* msg) {
    std::unique_ptr<Msg> owned(msg);
    owned->Clear();  // outside the lock; keeps the fields' memory
    std::lock_guard<AdaptiveMutex> guard(lock_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(owned));
  }

  void* TakeBlock(size_t size) {
    {
      std::lock_guard<AdaptiveMutex> guard(lock_);
      if (size == block_size_ && !blocks_.empty()) {
        void* block = blocks_.back();
        blocks_.pop_back();
        return block;
      }
      if (block_size_ == 0) block_size_ = size;
    }
    return ::operator new(size);
  }

  void GiveBlock(void* block, size_t size) {
    {
      std::lock_guard<AdaptiveMutex> guard(lock_);
      if (size == block_size_ && blocks_.size() < kMaxIdle) {
        blocks_.push_back(block);
        return;
      }
    }
    ::operator delete(block);
  }

  mutable AdaptiveMutex lock_;
  std::vector<std::unique_ptr<Msg>> idle_;  // guarded by lock_
  std::vector<void*> blocks_;               // guarded by lock_; free control blocks
  size_t block_size_ = 0;                   // guarded by lock_; set by the first block
};

}  // namespace exchange::proto
