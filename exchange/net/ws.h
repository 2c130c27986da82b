// The WebSocket keeper: one reconnecting exchange stream, and WsConn, one
// connection with its message codec.
//
// Message type. `Type` is a factory: for every data frame the keeper makes a
// fresh WsValue and calls its Decode with the payload (after decompression),
// then hands the payload and the decoded value to the handler. The default,
// JsonValue, decodes into nlohmann::json. A connector on the hot path defines
// its own WsValue whose Decode runs simdjson On Demand straight into a typed
// record: the payload passed to Decode is always followed by at least
// kWsPayloadPadding readable bytes, so it can be wrapped as a
// simdjson::padded_string_view without a copy. Either way the frame is parsed
// once, and a payload that does not decode ends the connection cycle.
//
// Threads. A started keeper runs a connect-and-read thread, which dials,
// calls Connected, reads and calls Message for each frame (handlers run there,
// one at a time, and may block), and, when PingDelay > 0 and PingData is set,
// a ping thread. The ping thread sends PingData every PingDelay and closes a
// connection that has shown no life (a data or control frame) for Timeout,
// so a peer that answers pings is kept and a black-holed one is dropped.
// Send, Subscribe, UnSubscribe, Subscribed, Reconnect and Running may be
// called from any thread, including from a handler; Start and Stop from any
// thread but the keeper's own (Stop joins it). The configuration
// fields are set before Start and not changed while running.
// Stats are bumped with relaxed atomics on the read thread and read by the
// host's metrics scrape; a keeper whose Stats carry an exchange key is
// reported from Start to Stop.
// `subs_lock_` guards the subscription map and the sends made through it;
// `conn_lock_` guards the current connection pointer; `wake_lock_` guards the
// stop signal that ends pauses and the ping thread's wait; `life_lock_`
// serialises Start and Stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "exchange/model/error.h"
#include "exchange/model/owner.h"

namespace exchange {

class RawDialer;

// What a keeper counts for the host's metrics. The labels are set before
// Start; the counters survive a restart of the keeper.
struct WsStats {
  std::string exchange;  // the exchange key; a keeper without one is not reported
  std::string kind;      // the stream kind: "ticker", "kline", "depth", "wallet"
  std::atomic<bool> connected{false};     // a connection is open and its hook succeeded
  std::atomic<uint64_t> reconnects{0};    // connection cycles begun after an earlier one
  std::atomic<uint64_t> frames{0};        // data frames received
  std::atomic<uint64_t> decode_failures{0};
  std::atomic<int64_t> last_frame_ns{0};  // system clock; the start time before any frame
  std::atomic<uint64_t> subscriptions{0};
};

// Bytes a WsValue may read past the end of its payload (simdjson's padding).
inline constexpr size_t kWsPayloadPadding = 64;
// The largest frame a connection accepts.
inline constexpr size_t kWsMaxFrame = 32 << 20;

// A message decoded from one frame.
class WsValue {
 public:
  virtual ~WsValue() = default;
  // Decodes one payload; an error ends the connection cycle.
  virtual Error Decode(std::string_view payload) = 0;
};

// Any JSON value, through nlohmann::json.
class JsonValue : public WsValue {
 public:
  Error Decode(std::string_view payload) override;
  nlohmann::json Value;
};

// Makes a fresh value for each frame.
using WsType = std::function<std::unique_ptr<WsValue>()>;

template <class T>
WsType TypeOf() {
  return [] { return std::make_unique<T>(); };
}

inline WsType JsonType() { return TypeOf<JsonValue>(); }

// What Send writes: a text goes out as a text frame ("PING" and "PONG" as
// empty ping and pong frames), any other value as its JSON text.
struct WsCommand {
  WsCommand(std::string text) : is_text(true), text(std::move(text)) {}  // NOLINT
  WsCommand(const char* text) : is_text(true), text(text) {}             // NOLINT
  WsCommand(nlohmann::json value) : value(std::move(value)) {}           // NOLINT

  // The frame text of a JSON value, or the text itself.
  std::string String() const { return is_text ? text : value.dump(); }

  bool is_text = false;
  std::string text;
  nlohmann::json value;
};

// Extra handshake headers, names as they are to be sent.
using WsHeader = std::vector<std::pair<std::string, std::string>>;

// Where a keeper connects: asked again before every connection attempt, so a
// source may compute a freshly signed address each time.
class WsURI {
 public:
  virtual ~WsURI() = default;
  virtual std::pair<WsHeader, std::string> LoadURI() = 0;
  // How log lines name the source.
  virtual std::string String() const = 0;
  // How log lines show an address of this source: an address that carries a
  // credential (such as a listen key) is shown with the credential masked.
  virtual std::string Shown(const std::string& address) const { return address; }
};

// A fixed address without extra headers.
class StrURI : public WsURI {
 public:
  explicit StrURI(std::string url) : url_(std::move(url)) {}
  std::pair<WsHeader, std::string> LoadURI() override { return {{}, url_}; }
  std::string String() const override { return url_; }

 private:
  std::string url_;
};

// An address computed by a function.
class WsURIF : public WsURI {
 public:
  using Func = std::function<std::pair<WsHeader, std::string>()>;
  using ShownFunc = std::function<std::string(const std::string&)>;
  explicit WsURIF(Func f, std::string name = "WsURIF", ShownFunc shown = nullptr)
      : f_(std::move(f)), name_(std::move(name)), shown_(std::move(shown)) {}
  std::pair<WsHeader, std::string> LoadURI() override { return f_(); }
  std::string String() const override { return name_; }
  std::string Shown(const std::string& address) const override {
    return shown_ ? shown_(address) : address;
  }

 private:
  Func f_;
  std::string name_;
  ShownFunc shown_;
};

// Called once per connection after the handshake, before reading starts.
class WsConnected {
 public:
  virtual ~WsConnected() = default;
  virtual Error OnConnected() = 0;
};

class WsConnectedF : public WsConnected {
 public:
  explicit WsConnectedF(std::function<Error()> f) : f_(std::move(f)) {}
  Error OnConnected() override { return f_(); }

 private:
  std::function<Error()> f_;
};

// Called for every message with the payload (after decompression) and its
// decoded value; an error ends the connection cycle.
class WsMessage {
 public:
  virtual ~WsMessage() = default;
  virtual Error OnMessage(std::string_view raw, WsValue& message) = 0;
};

class WsMessageF : public WsMessage {
 public:
  using Func = std::function<Error(std::string_view raw, WsValue& message)>;
  explicit WsMessageF(Func f) : f_(std::move(f)) {}
  Error OnMessage(std::string_view raw, WsValue& message) override { return f_(raw, message); }

  // A handler of one message type T (the keeper's Type must make T).
  template <class T>
  static std::shared_ptr<WsMessageF> Of(std::function<Error(std::string_view raw, T& message)> f) {
    return std::make_shared<WsMessageF>([f = std::move(f)](std::string_view raw, WsValue& v) {
      return f(raw, static_cast<T&>(v));
    });
  }

 private:
  Func f_;
};

using Decompressor = std::function<Result<std::string>(std::string_view)>;

// One WebSocket connection. The keeper's read thread calls Receive; Send and
// Close may be called from any thread at the same time. Every I/O operation
// runs on the keeper's own I/O context, driven by whichever caller is waiting
// (one at a time), so the underlying stream is never touched concurrently.
// Frames, pings and pongs go out one at a time, each whole, in the order in
// which their sends reached the context; Send returns once its own frame is
// written.
class WsConn {
 public:
  struct Impl;
  explicit WsConn(std::unique_ptr<Impl> impl);
  ~WsConn();

  Error Send(const WsCommand& value);
  // Reads the next data frame, decodes it into value and calls Message.
  Error Receive(WsValue& value);
  void Close();

  Decompressor Decompress;
  std::shared_ptr<WsMessage> Message;
  // When the connection last showed life: a message, a ping, a pong or a
  // close frame received, or a hook or handler finished (the connect time at
  // first).
  std::atomic<std::chrono::system_clock::time_point> LastRecv;
  // Set while the read thread runs the Connected hook or the handler: no
  // frame is read then, so the silence is not the peer's.
  std::atomic<bool> Handling{false};
  // The keeper's counters, when it has any; set before the first Receive.
  WsStats* Stats = nullptr;

 private:
  std::unique_ptr<Impl> impl_;
};

class WsKeepper {
 public:
  using Duration = std::chrono::nanoseconds;

  WsKeepper(std::shared_ptr<WsURI> uri, WsType type, std::shared_ptr<WsConnected> connected,
            std::shared_ptr<WsMessage> message);
  ~WsKeepper();
  WsKeepper(const WsKeepper&) = delete;
  WsKeepper& operator=(const WsKeepper&) = delete;

  exchange::Owner Owner;
  RawDialer* Dialer;  // SharedDialer
  std::shared_ptr<WsURI> URI;
  WsType Type;
  std::shared_ptr<WsConnected> Connected;  // the keeper's own SubscribeAll when none is given
  std::shared_ptr<WsMessage> Message;
  Duration SubsDelay = std::chrono::milliseconds(100);
  Duration ConnDelay = std::chrono::seconds(1);
  Decompressor Decompress;
  Duration PingDelay{0};
  std::optional<WsCommand> PingData;
  Duration Timeout = std::chrono::seconds(10);
  // Called on the read thread when a connection whose Connected hook
  // succeeded has ended (by Stop too), before the pause: the stream's
  // listeners learn that events may be missed until the next connect.
  std::function<void()> Closed;
  // The limit on the TLS handshake of "wss" addresses, and on the WebSocket
  // upgrade after it: a server that never answers ends the cycle with "timeout".
  Duration HandshakeTimeout = std::chrono::seconds(5);
  WsStats Stats;

  void Start();
  void Stop();
  bool Running() const { return running_.load(); }

  Error Send(const WsCommand& value);
  Error Receive(WsValue& value);
  // Ends the current connection; the keeper connects again after its pause
  // (asking URI again, so an address source may hand out a fresh credential).
  void Reconnect();

  void Subscribe(const std::string& key, const WsCommand& command);
  void UnSubscribe(const std::string& key, const WsCommand& command);
  Error SubscribeAll();
  std::map<std::string, WsCommand> Subscribed() const;

  // The owner's text form.
  std::string String() const { return Owner.String(); }

  struct Loop;
  class Metrics;

 private:
  void RunConnect();
  // One connection cycle; how it ended is logged, and every end leads to the same pause.
  void RunCycle();
  // ready: whether the Connected hook succeeded.
  Error Cycle(bool& ready);
  void RunPing();
  std::shared_ptr<WsConn> Current() const;
  // Sleeps for d unless stopped first; false when stopped.
  bool Pause(Duration d);

  std::unique_ptr<Loop> loop_;
  std::unique_ptr<Metrics> metrics_;  // registered from Start to Stop; life_lock_ held
  std::mutex life_lock_;
  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_{false};

  mutable std::shared_mutex subs_lock_;
  std::map<std::string, WsCommand> subs_;

  mutable std::mutex conn_lock_;
  std::shared_ptr<WsConn> conn_;

  std::mutex wake_lock_;
  std::condition_variable wake_;
  bool stopping_ = false;

  std::chrono::steady_clock::time_point ping_shown_{};  // ping thread only
  std::thread connect_thread_;
  std::thread ping_thread_;
};

std::shared_ptr<WsKeepper> NewWsKeeper(std::shared_ptr<WsURI> uri, WsType asType,
                                       std::shared_ptr<WsConnected> connected,
                                       std::shared_ptr<WsMessage> message);
// Same, with Decompress set to GZipDecompress.
std::shared_ptr<WsKeepper> NewGZipWsKeeper(std::shared_ptr<WsURI> uri, WsType asType,
                                           std::shared_ptr<WsConnected> connected,
                                           std::shared_ptr<WsMessage> message);

}  // namespace exchange
