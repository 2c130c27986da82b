// A read buffer between a WebSocket stream and its transport (internal to the
// network layer; includes Asio and Beast).
//
// Beast's WebSocket stream reads its transport 1,536 bytes at a time, so a
// busy market stream of small frames costs a receive call and a trip through
// the io_context every few frames. ReadAhead reads up to kReadAhead bytes per
// call and serves the stream's reads from them. A read served from the buffer
// completes at once when its handler is bound to an InlineExecutor (the
// keeper's frame reads), and through a post otherwise. The nesting of such
// completions inside one message read is bounded by the buffer's size over
// Beast's read size (about 40).
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace exchange {

inline constexpr size_t kReadAhead = 64 * 1024;

template <class Next>
class ReadAhead {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit ReadAhead(Args&&... args)
      : next_(std::forward<Args>(args)...), buffer_(new char[kReadAhead]) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, size_t)>(
        [this](auto h, const MutableBuffers& to) { StartRead(std::move(h), to); }, handler,
        buffers);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  template <class Handler, class MutableBuffers>
  void StartRead(Handler handler, const MutableBuffers& to) {
    namespace asio = boost::asio;
    auto ex = asio::get_associated_executor(handler, next_.get_executor());
    if (begin_ == end_ && asio::buffer_size(to) > 0) {
      begin_ = end_ = 0;
      next_.async_read_some(
          asio::buffer(buffer_.get(), kReadAhead),
          asio::bind_executor(ex, [this, to, handler = std::move(handler)](
                                      boost::system::error_code ec, size_t n) mutable {
            end_ = n;
            handler(ec, Take(to));
          }));
      return;
    }
    const size_t n = Take(to);
    asio::post(asio::bind_executor(ex, [handler = std::move(handler), n]() mutable {
      handler(boost::system::error_code(), n);
    }));
  }

  template <class MutableBuffers>
  size_t Take(const MutableBuffers& to) {
    const size_t n = boost::asio::buffer_copy(
        to, boost::asio::buffer(buffer_.get() + begin_, end_ - begin_));
    begin_ += n;
    return n;
  }

  Next next_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;  // bytes read but not yet taken: [begin_, end_)
  size_t end_ = 0;
};

// Beast closes a WebSocket connection through its transport's teardown;
// bytes still buffered are the closing connection's and are dropped.
template <class Next>
void teardown(boost::beast::role_type role, ReadAhead<Next>& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, ReadAhead<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace exchange
