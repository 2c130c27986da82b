// An Asio executor that runs every function it is given at once, on the
// calling thread, even when asked not to block (internal to the network
// layer; includes Asio).
//
// A WebSocket read whose frame is already in Beast's buffer completes with a
// post, so without this each buffered frame costs a trip through the
// io_context's queue, and the io_context polls its reactor (a system call)
// between any two handlers. Bound to the keeper's read handler it makes such
// a read complete inside the call that started it. Only for handlers that
// start no work of their own and that are never invoked while their
// initiator holds a lock they take.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <utility>

namespace exchange {

class InlineExecutor {
 public:
  explicit InlineExecutor(boost::asio::execution_context& context) noexcept
      : context_(&context) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return *context_;
  }
  static constexpr boost::asio::execution::blocking_t query(
      boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.always;
  }
  // Posts (never blocking) and dispatches (possibly blocking) both run inline.
  InlineExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return *this;
  }
  InlineExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
    return *this;
  }

  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }

  friend bool operator==(const InlineExecutor& a, const InlineExecutor& b) noexcept {
    return a.context_ == b.context_;
  }
  friend bool operator!=(const InlineExecutor& a, const InlineExecutor& b) noexcept {
    return a.context_ != b.context_;
  }

 private:
  boost::asio::execution_context* context_;
};

}  // namespace exchange
