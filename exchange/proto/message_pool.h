// Recycled protocol messages for market streams.
//
// A market message is converted on a connector thread and released on one of
// gRPC's threads once the last stream has written it. Allocated afresh for
// each record, its memory (the message, each of its strings and the shared
// pointer's control block) would be taken from one thread's heap cache and
// given back to another's, so every allocation would miss the allocator's
// per-thread cache. Here a message lives in a node with room for its control
// block; a released node goes back to the pool with the message cleared,
// keeping its strings' and repeated fields' capacity, and a warm pool hands
// out a message without allocating.
//
// No lock: releasing threads push nodes onto a shared stack (one
// compare-and-swap), and a taking thread pops from a cache of its own, which
// takes the whole shared stack at once when it runs dry (one exchange; taking
// everything leaves no room for the ABA problem of popping single nodes).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace exchange::proto {

template <class Msg>
class MessagePool {
 public:
  // The pool of this message type; it lives as long as the process, since
  // messages may come back from gRPC's threads at any time.
  static MessagePool& Shared() {
    static auto* pool = new MessagePool();
    return *pool;
  }

  // An empty message, which returns here when its last holder lets it go.
  std::shared_ptr<Msg> Take() {
    Node* node = Pop();
    if (!node) node = new Node();
    return std::shared_ptr<Msg>(&node->msg, ClearOnRelease{}, NodeAllocator<Msg>(node));
  }

 private:
  // Room for the shared pointer's control block (a deleter, an allocator
  // and two counts, in libstdc++ about 40 bytes).
  static constexpr size_t kBlockSize = 64;

  struct Node {
    Msg msg;
    Node* next = nullptr;
    alignas(std::max_align_t) unsigned char block[kBlockSize];
  };

  // Clears the message on the releasing thread; the node goes back to the
  // pool only when the control block in it is given up, just after.
  struct ClearOnRelease {
    void operator()(Msg* msg) const { msg->Clear(); }
  };

  template <class T>
  struct NodeAllocator {
    using value_type = T;
    explicit NodeAllocator(Node* n) : node(n) {}
    template <class U>
    NodeAllocator(const NodeAllocator<U>& other) : node(other.node) {}  // NOLINT
    T* allocate(size_t n) {
      static_assert(sizeof(T) <= kBlockSize, "the control block does not fit in the node");
      static_assert(alignof(T) <= alignof(std::max_align_t));
      if (n != 1) throw std::bad_alloc();
      return reinterpret_cast<T*>(node->block);
    }
    void deallocate(T*, size_t) { Shared().Push(node); }
    template <class U>
    bool operator==(const NodeAllocator<U>& other) const {
      return node == other.node;
    }
    Node* node;
  };

  // The taking thread's own nodes; given back to the shared stack when the
  // thread ends.
  struct Cache {
    Node* head = nullptr;
    ~Cache() {
      while (head) {
        Node* node = head;
        head = node->next;
        Shared().Push(node);
      }
    }
  };

  Node* Pop() {
    thread_local Cache cache;
    if (!cache.head) cache.head = shared_.exchange(nullptr, std::memory_order_acquire);
    Node* node = cache.head;
    if (node) cache.head = node->next;
    return node;
  }

  void Push(Node* node) {
    Node* head = shared_.load(std::memory_order_relaxed);
    do {
      node->next = head;
    } while (!shared_.compare_exchange_weak(head, node, std::memory_order_release,
                                            std::memory_order_relaxed));
  }

  std::atomic<Node*> shared_{nullptr};
};

}  // namespace exchange::proto
