// The message-queue service.
#include "runner/proto/message.h"

#include <algorithm>

namespace runner {

// One Monitor call. Its state moves under MessageImpl::lock_:
// waiting (parked) -> writing -> waiting ... -> done, and Finish is called
// exactly once, by whoever moves it to done.
class MessageImpl::MonitorStream final : public grpc::ServerWriteReactor<Message> {
 public:
  explicit MonitorStream(MessageImpl* service) : service_(service) {
    bool write;
    {
      std::lock_guard<std::mutex> lock(service_->lock_);
      write = service_->NextLocked(this);
    }
    if (write) StartWrite(&current_);
  }

  void OnWriteDone(bool ok) override {
    bool write = false;
    bool finish = false;
    {
      std::lock_guard<std::mutex> lock(service_->lock_);
      if (!ok || cancelled_) {
        state_ = State::kDone;
        finish = true;
      } else {
        write = service_->NextLocked(this);
      }
    }
    // A failed send ends the stream with the send error; the message is lost.
    if (finish)
      Finish(ok || cancelled_ ? grpc::Status::OK
                              : grpc::Status(grpc::StatusCode::UNKNOWN, "send failed"));
    if (write) StartWrite(&current_);
  }

  void OnCancel() override {
    bool finish = false;
    {
      std::lock_guard<std::mutex> lock(service_->lock_);
      cancelled_ = true;
      if (state_ == State::kWaiting) {
        auto& waiting = service_->waiting_;
        waiting.erase(std::remove(waiting.begin(), waiting.end(), this), waiting.end());
        state_ = State::kDone;
        finish = true;
      }
      // A write in flight completes with an error and finishes the stream.
    }
    if (finish) Finish(grpc::Status::OK);
  }

  void OnDone() override { delete this; }

  enum class State { kWaiting, kWriting, kDone };
  State state_ = State::kWaiting;  // guarded by service_->lock_
  bool cancelled_ = false;         // guarded by service_->lock_
  Message current_;                // the message being written

 private:
  MessageImpl* service_;
};

namespace {

size_t BytesOf(const Message& message) { return message.key().size() + message.value().size(); }

}  // namespace

Message MessageImpl::TakeLocked() {
  Message message = std::move(queue_.front());
  queue_.pop_front();
  bytes_ -= BytesOf(message);
  return message;
}

bool MessageImpl::NextLocked(MonitorStream* stream) {
  if (queue_.empty()) {
    stream->state_ = MonitorStream::State::kWaiting;
    waiting_.push_back(stream);
    return false;
  }
  stream->current_ = TakeLocked();
  stream->state_ = MonitorStream::State::kWriting;
  return true;
}

void MessageImpl::Notify(Message message) {
  MonitorStream* stream = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (waiting_.empty()) {
      size_t bytes = BytesOf(message);
      if (queue_.size() < capacity_ && bytes_ + bytes <= max_bytes_) {
        bytes_ += bytes;
        queue_.push_back(std::move(message));
      } else {
        dropped_.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    }
    stream = waiting_.front();
    waiting_.pop_front();
    stream->current_ = std::move(message);
    stream->state_ = MonitorStream::State::kWriting;
  }
  stream->StartWrite(&stream->current_);
}

size_t MessageImpl::Size() {
  std::lock_guard<std::mutex> lock(lock_);
  return queue_.size();
}

size_t MessageImpl::Bytes() {
  std::lock_guard<std::mutex> lock(lock_);
  return bytes_;
}

size_t MessageImpl::WaitingStreams() {
  std::lock_guard<std::mutex> lock(lock_);
  return waiting_.size();
}

bool MessageImpl::TryPop(Message& message) {
  std::lock_guard<std::mutex> lock(lock_);
  if (queue_.empty()) return false;
  message = TakeLocked();
  return true;
}

grpc::ServerUnaryReactor* MessageImpl::Pop(grpc::CallbackServerContext* context, const Void*,
                                           Message* reply) {
  // An empty queue answers the empty message (type 0).
  TryPop(*reply);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<Message>* MessageImpl::Monitor(grpc::CallbackServerContext*, const Void*) {
  return new MonitorStream(this);
}

}  // namespace runner
