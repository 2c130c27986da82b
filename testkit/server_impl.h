// Internals of the fake server shared by its HTTP and WebSocket halves.
// Everything here runs on the server's I/O thread unless a member says otherwise.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testkit/server.h"

namespace testkit {

// Something on the I/O thread that DropAll can cut.
class Cuttable {
 public:
  virtual ~Cuttable() = default;
  virtual void Cut() = 0;
};

// The server side of one WebSocket connection (I/O thread only).
class WsSession : public WsPeer, public Cuttable {
 public:
  virtual void Start() = 0;
  virtual void Silence() = 0;
  virtual void SendRaw(std::string bytes) = 0;  // bytes below the WebSocket layer
  virtual void SendThenCut(std::string bytes) = 0;
};

class Endpoint : public WsEndpoint {
 public:
  explicit Endpoint(boost::asio::io_context& ioc) : ioc_(ioc) {}

  // WsEndpoint, any thread.
  void OnFrame(FrameHandler handler) override;
  void OnConnect(ConnectHandler handler) override;
  void CompressFrames(bool on) override { compress_ = on; }
  std::vector<std::string> Received() const override;
  bool WaitReceived(size_t count, std::chrono::milliseconds deadline) const override;
  void ClearReceived() override;
  std::vector<Request> Handshakes() const override;
  int Accepted() const override { return accepted_; }
  int Open() const override { return open_; }
  bool WaitAccepted(int count, std::chrono::milliseconds deadline) const override;
  bool WaitOpen(int count, std::chrono::milliseconds deadline) const override;
  void Push(std::string text) override;
  void PushTo(int connection, std::string text) override;
  void PushBinary(std::string bytes) override;
  void PushGzip(std::string_view text) override;
  void PushEncoded(std::string bytes) override;
  void Ping(std::string payload) override;
  void Drop() override;
  void Close() override;
  void GoSilent() override;
  void SendGarbage() override;
  void CloseMidFrame() override;

  // I/O thread.
  int Attach(const std::shared_ptr<WsSession>& session, Request handshake);
  void Detach() { --open_; }
  void Record(WsPeer& peer, const std::string& frame);
  void Connected(WsPeer& peer);
  bool compress() const { return compress_; }

 private:
  // Runs `action` on the I/O thread for every open session.
  void ForEach(std::function<void(WsSession&)> action);

  boost::asio::io_context& ioc_;
  std::atomic<bool> compress_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  mutable std::mutex state_lock_;  // guards the members below
  FrameHandler on_frame_;
  ConnectHandler on_connect_;
  std::vector<std::string> received_;
  std::vector<Request> handshakes_;
  std::vector<std::weak_ptr<WsSession>> sessions_;  // I/O thread only
};

struct FakeServer::Impl {
  explicit Impl(Options options);
  ~Impl();

  void Accept();
  // Builds the record of a request; the I/O thread calls Serve for HTTP requests.
  static Request MakeRequest(
      const boost::beast::http::request<boost::beast::http::string_body>& req);
  Reply Serve(const Request& request);
  Endpoint* FindEndpoint(const std::string& path);
  void Track(const std::shared_ptr<Cuttable>& conn) { conns.push_back(conn); }

  Options options;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor;
  std::optional<boost::asio::ssl::context> tls;
  std::atomic<bool> refuse{false};
  std::atomic<bool> hang{false};
  std::atomic<int> connections{0};

  mutable std::mutex state_lock;  // guards handlers, requests and endpoints
  std::map<std::pair<std::string, std::string>, HttpHandler> handlers;
  std::vector<Request> requests;
  std::map<std::string, std::unique_ptr<Endpoint>> endpoints;

  std::vector<std::weak_ptr<Cuttable>> conns;      // I/O thread only
  std::vector<boost::asio::ip::tcp::socket> hung;  // I/O thread only
  std::thread thread;
};

// Starts serving an accepted connection (TLS or not, per the server's options).
void StartSession(FakeServer::Impl& server, boost::asio::ip::tcp::socket socket);

}  // namespace testkit
