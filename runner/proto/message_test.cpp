// Tests of the message-queue service over a real local gRPC server.
#include "runner/proto/message.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace runner {
namespace {

using namespace std::chrono_literals;

class MessageQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(port, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
    stub_ = MessageQueue::NewStub(channel_);
  }
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now() + 1s); }

  static Message Make(int i) {
    Message m;
    m.set_type(100);
    m.set_key("k" + std::to_string(i));
    return m;
  }

  Message Pop() {
    grpc::ClientContext context;
    Message reply;
    EXPECT_TRUE(stub_->Pop(&context, Void(), &reply).ok());
    return reply;
  }

  // Waits with a deadline until the condition holds.
  template <class F>
  bool Eventually(F condition) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(2ms)) {
      if (condition()) return true;
    }
    return condition();
  }

  MessageImpl service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<MessageQueue::Stub> stub_;
};

TEST_F(MessageQueueTest, PopOnEmptyQueueGivesTheEmptyMessage) {
  Message empty = Pop();
  EXPECT_EQ(empty.type(), 0);
  EXPECT_EQ(empty.key(), "");
}

TEST_F(MessageQueueTest, FullQueueDropsAndKeepsOrder) {
  for (int i = 0; i < 1025; ++i) service_.Notify(Make(i));
  EXPECT_EQ(service_.Size(), MessageImpl::kCapacity);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(Pop().key(), "k" + std::to_string(i));
  EXPECT_EQ(Pop().type(), 0);
}

TEST(MessageQueueBytes, QueueIsBoundedByBytesToo) {
  MessageImpl queue(10, 100);
  Message big;
  big.set_key("k");
  big.set_value(std::string(59, 'v'));  // 60 bytes
  queue.Notify(big);
  queue.Notify(big);  // 120 bytes would not fit: dropped
  Message small;
  small.set_value(std::string(40, 's'));
  queue.Notify(small);  // exactly 100
  EXPECT_EQ(queue.Size(), 2u);
  EXPECT_EQ(queue.Bytes(), 100u);
  Message taken;
  ASSERT_TRUE(queue.TryPop(taken));
  EXPECT_EQ(queue.Bytes(), 40u);
  queue.Notify(big);  // room again
  EXPECT_EQ(queue.Size(), 2u);
  EXPECT_EQ(queue.Bytes(), 100u);
}

TEST_F(MessageQueueTest, MonitorStreamsDeliverEachMessageOnceAndEndOnCancel) {
  service_.Notify(Make(0));  // queued before anyone listens
  grpc::ClientContext first_context, second_context;
  auto first = stub_->Monitor(&first_context, Void());
  Message got;
  ASSERT_TRUE(first->Read(&got));  // the first listener takes what was waiting
  EXPECT_EQ(got.key(), "k0");
  auto second = stub_->Monitor(&second_context, Void());
  ASSERT_TRUE(Eventually([&] { return service_.WaitingStreams() == 2; }));

  std::vector<std::string> seen{got.key()};
  std::mutex seen_lock;
  auto reader = [&](grpc::ClientReader<Message>* stream) {
    Message m;
    while (stream->Read(&m)) {
      std::lock_guard<std::mutex> lock(seen_lock);
      seen.push_back(m.key());
    }
  };
  std::thread a(reader, first.get()), b(reader, second.get());
  for (int i = 1; i <= 50; ++i) service_.Notify(Make(i));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(seen_lock);
    return seen.size() == 51;
  }));
  first_context.TryCancel();
  second_context.TryCancel();
  a.join();
  b.join();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "a message was delivered twice";

  // Cancelled streams leave no registration behind: new messages wait in the queue.
  ASSERT_TRUE(Eventually([&] { return service_.WaitingStreams() == 0; }));
  service_.Notify(Make(99));
  EXPECT_EQ(Pop().key(), "k99");
}

}  // namespace
}  // namespace runner
