// Stream semantics without gRPC: a recording writer stands in for the call,
// and the test plays gRPC's reactions (write done, cancel) by hand.
#include "exchange/proto/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exchange/proto/exchange.pb.h"

namespace exchange::proto {
namespace {

using Stream = StreamState<pb::Ticker>;

std::string SymbolKey(const pb::Ticker& m) { return m.symbol(); }

std::shared_ptr<const pb::Ticker> Tick(const std::string& symbol, const std::string& price) {
  auto t = std::make_shared<pb::Ticker>();
  t->set_symbol(symbol);
  t->set_bidprice(price);
  return t;
}

// Records what the stream asks of its call.
class RecordingWriter : public StreamWriter<pb::Ticker> {
 public:
  struct Write {
    std::string text;  // symbol ":" price
    bool more;
  };
  std::vector<Write> writes;
  std::vector<grpc::Status> finishes;
  std::vector<std::string> events;  // "write", "close", "finish" in order

  void WriteMessage(const pb::Ticker* m, bool more) override {
    writes.push_back({m->symbol() + ":" + m->bidprice(), more});
    events.push_back("write");
  }
  void FinishCall(grpc::Status status) override {
    finishes.push_back(status);
    events.push_back("finish");
  }
};

struct Opened {
  RecordingWriter writer;
  std::shared_ptr<Stream> stream;
  int closes = 0;
  StreamStats stats;

  explicit Opened(Stream::Options options) {
    stream = Stream::OpenOn(&writer, options);
    stream->OnClose([this](const StreamStats& s) {
      ++closes;
      stats = s;
      writer.events.push_back("close");
    });
  }
};

const grpc::Status kOverflow(grpc::StatusCode::RESOURCE_EXHAUSTED, "lost");

// One row: the messages sent (a send with a "!" price is expected to fail),
// the reactions played after them, and what the call saw.
struct Case {
  std::string name;
  Stream::Options options;
  std::vector<std::pair<std::string, std::string>> sends;
  std::vector<std::string> reactions;  // "done", "fail", "cancel"
  std::vector<std::string> written;
  std::vector<std::string> events;
  grpc::StatusCode status;  // of the one Finish; OK also when none is expected
  int64_t conflated;
};

Stream::Options Market(size_t limit) {
  return {.limit = limit, .conflate = &SymbolKey, .overflow = {}};
}
Stream::Options Wallet(size_t limit) {
  return {.limit = limit, .conflate = nullptr, .overflow = kOverflow};
}

TEST(StreamTest, SemanticsByCase) {
  const std::vector<Case> cases = {
      {"keeps up: one write at a time, all in order",
       Market(2),
       {{"A", "1"}, {"A", "2"}, {"B", "1"}},
       {"done", "done", "done"},
       {"A:1", "A:2", "B:1"},
       {"write", "write", "write"},
       grpc::StatusCode::OK,
       0},
      {"slow market client: the newest of a symbol replaces the waiting one",
       Market(2),
       {{"A", "1"}, {"A", "2"}, {"B", "1"}, {"A", "3"}, {"B", "2"}, {"C", "1"}, {"A", "4"}},
       {"done", "done", "done", "done"},
       {"A:1", "A:4", "B:2", "C:1"},
       {"write", "write", "write", "write"},
       grpc::StatusCode::OK,
       3},
      {"slow wallet client: the overflow ends the stream at once, finished after the write",
       Wallet(2),
       {{"o", "1"}, {"o", "2"}, {"o", "3"}, {"o", "!4"}, {"o", "!5"}},
       {"done"},
       {"o:1"},
       {"write", "close", "finish"},
       grpc::StatusCode::RESOURCE_EXHAUSTED,
       0},
      {"cancel during a write: closed at once, finished when the write ends",
       Market(4),
       {{"A", "1"}, {"B", "1"}},
       {"cancel", "fail"},
       {"A:1"},
       {"write", "close", "finish"},
       grpc::StatusCode::OK,
       0},
      {"write failure: nothing more is written",
       Market(4),
       {{"A", "1"}, {"B", "1"}, {"C", "1"}},
       {"fail"},
       {"A:1"},
       {"write", "close", "finish"},
       grpc::StatusCode::OK,
       0},
      {"cancel while idle: closed and finished at once",
       Market(4),
       {{"A", "1"}},
       {"done", "cancel"},
       {"A:1"},
       {"write", "close", "finish"},
       grpc::StatusCode::OK,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o(c.options);
    for (const auto& [symbol, price] : c.sends) {
      bool should_fail = price[0] == '!';
      Error err = o.stream->Send(Tick(symbol, should_fail ? price.substr(1) : price));
      EXPECT_EQ(bool(err), should_fail) << symbol << price;
    }
    for (const std::string& r : c.reactions) {
      if (r == "cancel") {
        o.stream->Cancel();
      } else {
        o.stream->WriteDone(r == "done");
      }
    }
    std::vector<std::string> written;
    for (const auto& w : o.writer.writes) written.push_back(w.text);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(o.writer.events, c.events);
    if (!o.writer.finishes.empty()) {
      EXPECT_EQ(o.writer.finishes[0].error_code(), c.status);
    }
    EXPECT_EQ(o.stream->Stats().conflated, c.conflated);
    // A closed stream takes nothing more.
    if (o.closes > 0) {
      EXPECT_EQ(o.closes, 1);
      EXPECT_TRUE(o.stream->Send(Tick("Z", "1")).Is(ErrStreamClosed));
      EXPECT_EQ(o.stats.conflated, c.conflated);
    }
  }
}

TEST(StreamTest, WaitingMessagesGoOutBackToBackWithTheBufferHint) {
  Opened o(Market(8));
  for (const char* p : {"1", "2", "3", "4"}) ASSERT_FALSE(o.stream->Send(Tick(p, p)));
  for (int i = 0; i < 4; ++i) o.stream->WriteDone(true);
  ASSERT_EQ(o.writer.writes.size(), 4u);
  // The first went out alone; of the three that waited, the last flushes.
  EXPECT_FALSE(o.writer.writes[0].more);
  EXPECT_TRUE(o.writer.writes[1].more);
  EXPECT_TRUE(o.writer.writes[2].more);
  EXPECT_FALSE(o.writer.writes[3].more);
  EXPECT_EQ(o.stream->Stats().sent, 4);
}

TEST(StreamQueueTest, PastTheHardCapTheOldestKeyIsDropped) {
  StreamQueue<pb::Ticker> q(1, &SymbolKey);
  const size_t cap = StreamQueue<pb::Ticker>::kHardCapFactor;
  for (size_t i = 0; i <= cap; ++i) q.Push(Tick("S" + std::to_string(i), "1"));
  EXPECT_EQ(q.size(), cap);
  EXPECT_EQ(q.dropped(), 1);
  EXPECT_EQ(q.Pop()->symbol(), "S1");
  // The index forgets popped entries: a key popped and pushed again is new.
  q.Push(Tick("S1", "2"));
  EXPECT_EQ(q.conflated(), 0);
  while (q.size() > 1) q.Pop();
  EXPECT_EQ(q.Pop()->bidprice(), "2");
  // Once drained, the queue takes messages without keys again.
  EXPECT_EQ(q.Push(Tick("S1", "3")), StreamQueue<pb::Ticker>::Pushed::kQueued);
  EXPECT_EQ(q.Push(Tick("S1", "4")), StreamQueue<pb::Ticker>::Pushed::kConflated);
}

// gRPC's side on a thread of its own: completes writes in order, as late as
// it likes, and cancels at a given write; senders race it from two threads.
class ThreadedWriter : public StreamWriter<pb::Ticker> {
 public:
  std::shared_ptr<Stream> stream;
  std::atomic<int> finishes = 0;
  std::atomic<int> writes_after_finish = 0;

  void WriteMessage(const pb::Ticker*, bool) override {
    if (finishes > 0) ++writes_after_finish;
    std::lock_guard<std::mutex> lock(lock_);
    ++pending_;
    cv_.notify_all();
  }
  void FinishCall(grpc::Status) override {
    ++finishes;
    std::lock_guard<std::mutex> lock(lock_);
    cv_.notify_all();
  }
  // Completes writes until the cancel point (or an idle moment), then cancels
  // and fails the write in flight.
  void Run(int cancel_at) {
    int done = 0;
    while (finishes == 0) {
      std::unique_lock<std::mutex> lock(lock_);
      if (!cv_.wait_for(lock, std::chrono::milliseconds(1), [&] { return pending_ > 0; })) {
        // Idle: the senders are done or slow; a client may leave at any time.
        lock.unlock();
        stream->Cancel();
        continue;
      }
      --pending_;
      lock.unlock();
      if (++done == cancel_at) stream->Cancel();
      stream->WriteDone(done < cancel_at);
    }
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  int pending_ = 0;  // guarded by lock_
};

TEST(StreamTest, SendersRacingWritesAndCancelCloseOnceAndFinishLast) {
  for (int cancel_at : {1, 50, 400}) {
    SCOPED_TRACE(cancel_at);
    ThreadedWriter writer;
    writer.stream = Stream::OpenOn(&writer, Market(16));
    std::atomic<int> closes = 0;
    writer.stream->OnClose([&](const StreamStats&) {
      EXPECT_EQ(writer.finishes, 0);
      ++closes;
    });
    std::thread grpc([&] { writer.Run(cancel_at); });
    std::vector<std::thread> senders;
    for (int s = 0; s < 2; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < 2000; ++i) {
          (void)writer.stream->Send(Tick(std::to_string(s * 10 + i % 10), std::to_string(i)));
        }
      });
    }
    for (auto& t : senders) t.join();
    grpc.join();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(writer.finishes, 1);
    EXPECT_EQ(writer.writes_after_finish, 0);
  }
}

}  // namespace
}  // namespace exchange::proto
