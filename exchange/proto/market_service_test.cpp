// The market service over a fake loader, through a real gRPC server.
#include "exchange/proto/market_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/model/errors.h"
#include "exchange/proto/service_test_util.h"
#include "log/format.h"

namespace exchange::proto {
namespace {

using testing::ErrorLines;
using testing::LogLines;
using testing::PausedReader;
using testing::StreamReader;
using testing::TestServer;
using testing::WaitUntil;

// Answers every call with `fail` (when set) and records which calls it got;
// monitors are kept per key ("symbol" or "symbol-interval") and pushed to
// from the test thread, as a connector's stream thread would.
class FakeLoader : public MarketLoader {
 public:
  // Empty means success. Tests set it between rpcs, not while one is running, since the loader
  // methods read it on gRPC's threads without a lock.
  Error fail;
  // Atomic because rpcs count on the server's threads while the test thread reads. Adding and
  // removing monitors is not counted.
  std::atomic<int> calls = 0;
  // Null until a test sets it, and LoadSymbol hands the null on. The service turns that into
  // "LoadSymbol Fail:not found".
  SymbolInfoPtr symbol_info;
  TickerPtr ticker;
  std::vector<KLinePtr> klines;
  DepthPtr depth;
  // Kept apart from `fail` so that a monitor's registration can fail while unary calls on the same
  // loader still succeed.
  Error add_error;  // registration failure (an unknown exchange)
  std::vector<Symbol> last_symbols;
  // Both -1 defaults are values the tests never request, so an expectation on them cannot pass
  // unless ListKLine was really called.
  Duration last_interval{-1};
  int last_limit = -1;

  Result<std::vector<SymbolInfoPtr>> ListSymbol(const std::string&) override {
    ++calls;
    if (fail) return fail;
    return std::vector<SymbolInfoPtr>{symbol_info};
  }
  // Returns a bare pointer, so there is no way to report `fail`; null is the one sign that the
  // symbol is missing.
  SymbolInfoPtr LoadSymbol(const Symbol&) override {
    ++calls;
    return symbol_info;
  }
  Result<std::vector<KLinePtr>> ListKLine(const Symbol&, Duration interval, int limit) override {
    ++calls;
    last_interval = interval;
    last_limit = limit;
    if (fail) return fail;
    return klines;
  }
  Result<KLinePtr> LoadKLine(const Symbol&, Duration) override {
    ++calls;
    if (fail) return fail;
    // With no klines this is a successful result holding a null pointer, not an error. The service
    // must answer it with an empty message.
    return klines.empty() ? nullptr : klines.front();
  }
  Error StartCacheKLine(const Symbol&, Duration) override { return Call(); }
  Error StopCacheKLine(const Symbol&, Duration) override { return Call(); }
  Error AddKLineMonitor(const Symbol& s, Duration i, KLineMonitorPtr m) override {
    // The interval is part of the key in its normalized form: symbol "*.*" with the interval
    // argument "0" is kept under "*.*-0s". A test that pushes must use that same text.
    return Add(s.String() + "-" + i.String(), m);
  }
  Error RemoveKLineMonitor(const Symbol& s, Duration i, KLineMonitorPtr m) override {
    return Remove(s.String() + "-" + i.String(), m);
  }
  Result<DepthPtr> LoadLatestDepth(const Symbol&) override {
    ++calls;
    if (fail) return fail;
    return depth;
  }
  Error StartCacheDepth(const Symbol&) override { return Call(); }
  Error StopCacheDepth(const Symbol&) override { return Call(); }
  // Depth and ticker monitors share the plain symbol as key, with nothing to tell the kinds apart.
  // A test must not open both kinds on one symbol, or a push would cast a monitor to the wrong
  // type.
  Error AddDepthMonitor(const Symbol& s, DepthMonitorPtr m) override { return Add(s.String(), m); }
  Error RemoveDepthMonitor(const Symbol& s, DepthMonitorPtr m) override {
    return Remove(s.String(), m);
  }
  Result<TickerMap> ListLatestTicker(std::span<const Symbol> symbols) override {
    ++calls;
    // Copied because the span refers to the caller's symbols, which need not outlive the call.
    last_symbols.assign(symbols.begin(), symbols.end());
    if (fail) return fail;
    TickerMap out;
    // Deliberately not the ticker's symbol, so that a reply keyed by it shows the service takes
    // the key from the record and not from this map.
    if (ticker) out["whatever key"] = ticker;
    return out;
  }
  Result<TickerPtr> LoadLatestTicker(const Symbol&) override {
    ++calls;
    if (fail) return fail;
    return ticker;
  }
  Error StartCacheTicker(const Symbol&) override { return Call(); }
  Error StopCacheTicker(const Symbol&) override { return Call(); }
  Error AddTickerMonitor(const Symbol& s, TickerMonitorPtr m) override {
    return Add(s.String(), m);
  }
  Error RemoveTickerMonitor(const Symbol& s, TickerMonitorPtr m) override {
    return Remove(s.String(), m);
  }

  size_t Monitors(const std::string& key) {
    std::lock_guard<std::mutex> lock(lock_);
    // Looking up an unknown key inserts an empty list, so even this query changes the map and
    // needs the lock. Such empty lists add nothing to AllMonitors.
    return monitors_[key].size();
  }
  size_t AllMonitors() {
    std::lock_guard<std::mutex> lock(lock_);
    size_t n = 0;
    for (const auto& [key, list] : monitors_) n += list.size();
    return n;
  }
  // Calls every monitor of the key outside the lock, as a connector does.
  void Push(const std::string& key, const std::function<void(const std::shared_ptr<void>&)>& call) {
    std::vector<std::shared_ptr<void>> list;
    {
      std::lock_guard<std::mutex> lock(lock_);
      // Copying the shared pointers keeps each monitor alive during its call even if its stream
      // removes it meanwhile. Holding the lock instead would deadlock a monitor that removes
      // itself from within the call, as the mutex is not recursive. A monitor removed after this
      // copy may still get one more record.
      list = monitors_[key];
    }
    for (const auto& m : list) call(m);
  }
  void PushTicker(const std::string& key, const TickerPtr& t) {
    // The cast back from void is valid because Add received a TickerMonitorPtr for this key;
    // nothing checks this at run time. The span covers the single ticker `t`, which lives until
    // the push returns.
    Push(key, [&](const std::shared_ptr<void>& m) {
      (void)static_cast<TickerMonitor*>(m.get())->OnTicker(std::span(&t, 1));
    });
  }

 private:
  Error Call() {
    ++calls;
    return fail;
  }
  Error Add(const std::string& key, std::shared_ptr<void> m) {
    // A refused registration leaves the map untouched, so AllMonitors stays at zero for such a
    // stream.
    if (add_error) return add_error;
    std::lock_guard<std::mutex> lock(lock_);
    // Duplicates are not filtered: two streams on one symbol give two entries, and the tests count
    // streams that way.
    monitors_[key].push_back(std::move(m));
    return {};
  }
  Error Remove(const std::string& key, const std::shared_ptr<void>& m) {
    std::lock_guard<std::mutex> lock(lock_);
    auto& list = monitors_[key];
    // Compares by pointer, so a stream takes out its own monitor even when others wait under the
    // same key. A second removal of the same monitor finds nothing and gets ErrNotFound.
    auto it = std::find(list.begin(), list.end(), m);
    if (it == list.end()) return ErrNotFound;
    list.erase(it);
    return {};
  }

  std::mutex lock_;  // guards monitors_
  std::map<std::string, std::vector<std::shared_ptr<void>>> monitors_;
};

TickerPtr MakeTicker(const char* symbol, const char* bid) {
  auto t = std::make_shared<Ticker>();
  t->Symbol = ParseSymbol(symbol);
  // MustParse is for literals known to be valid. Trailing zeros do not survive to the wire: "1.50"
  // is expected back as "1.5".
  t->BidPrice = Decimal::MustParse(bid);
  t->CreateTime = FromUnixMilli(42);
  return t;
}

class MarketServiceTest : public ::testing::Test {
 protected:
  // The order of these members matters: they are destroyed in reverse, so the stub goes first,
  // then the server, and the service and loader it calls into go last. Moving the server above the
  // service would leave it with a dangling pointer while it shuts down.
  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
  MarketImpl service{loader};
  TestServer server{&service};
  std::unique_ptr<pb::Market::Stub> stub = pb::Market::NewStub(server.channel());
};

// One rpc called with fixed arguments, for the tables below.
struct Rpc {
  const char* name;
  // Takes the stub as an argument, so a table of rpcs can be built without binding it to one
  // connection.
  std::function<grpc::Status(pb::Market::Stub&)> call;
};

// Turns a stub method and a request into a callable with one common type, so rpcs with different
// messages fit in one table. Arg and Reply are deduced from the method pointer.
template <class Arg, class Reply>
std::function<grpc::Status(pb::Market::Stub&)> Call(
    grpc::Status (pb::Market::Stub::*method)(grpc::ClientContext*, const Arg&, Reply*), Arg arg) {
  // The request is captured by value because the callable outlives this function. The context is
  // made anew inside, as gRPC does not allow a ClientContext to be reused for a second call. The
  // reply is dropped: the tables check the status.
  return [method, arg](pb::Market::Stub& stub) {
    grpc::ClientContext context;
    Reply reply;
    return (stub.*method)(&context, arg, &reply);
  };
}

pb::TickerArg TickerArgOf(const char* symbol) {
  pb::TickerArg a;
  a.set_symbol(symbol);
  // The symbol is set in both fields because ListLatestTicker reads `symbols` while the rpcs for
  // one ticker read `symbol`; one argument then serves them all.
  a.add_symbols(symbol);
  return a;
}
pb::KLineArg KLineArgOf(const char* symbol, const char* interval) {
  pb::KLineArg a;
  a.set_symbol(symbol);
  a.set_interval(interval);
  a.set_limit(5);
  return a;
}
pb::DepthArg DepthArgOf(const char* symbol) {
  pb::DepthArg a;
  a.set_symbol(symbol);
  return a;
}

TEST_F(MarketServiceTest, LoaderFailuresBecomeUnknownWithTheirTextAndLogLine) {
  using S = pb::Market::Stub;
  const auto t = TickerArgOf("ba-sp.BTCUSDT");
  const auto k = KLineArgOf("ba-sp.BTCUSDT", "1min");
  const auto d = DepthArgOf("ba-sp.BTCUSDT");
  pb::SymbolArg s;
  s.set_exchange("ba-sp");
  struct Case {
    Rpc rpc;
    const char* log;  // "%v" is the request's JSON
  } cases[] = {
      {{"ListSymbol", Call(&S::ListSymbol, s)}, "MarketImpl list symbol fail with boom"},
      {{"ListLatestTicker", Call(&S::ListLatestTicker, t)},
       "ListLatestTicker list latest ticker by %v fail with boom"},
      {{"LoadLatestTicker", Call(&S::LoadLatestTicker, t)},
       "LoadLatestTicker load latest ticker by %v fail with boom"},
      {{"StartCacheTicker", Call(&S::StartCacheTicker, t)},
       "StartCacheTicker start cache ticker by %v fail with boom"},
      {{"StopCacheTicker", Call(&S::StopCacheTicker, t)},
       "StopCacheTicker stop cache ticker by %v fail with boom"},
      {{"ListKLine", Call(&S::ListKLine, k)}, "ListKLine list kline by %v fail with boom"},
      {{"LoadKLine", Call(&S::LoadKLine, k)}, "LoadKLine load kline by %v fail with boom"},
      {{"StartCacheKLine", Call(&S::StartCacheKLine, k)},
       "StartCacheKLine start cache kline by %v fail with boom"},
      {{"StopCacheKLine", Call(&S::StopCacheKLine, k)},
       "StopCacheKLine stop cache kline by %v fail with boom"},
      {{"LoadLatestDepth", Call(&S::LoadLatestDepth, d)},
       "LoadLatestDepth load latest depth by %v fail with boom"},
      {{"StartCacheDepth", Call(&S::StartCacheDepth, d)},
       "StartCacheDepth start cache depth by %v fail with boom"},
      {{"StopCacheDepth", Call(&S::StopCacheDepth, d)},
       "StopCacheDepth stop cache depth by %v fail with boom"},
  };
  // The request text expected in the log line, found by the kind of record in the rpc's name:
  // "StopCacheKLine" contains "KLine" and so gets the second entry.
  const std::map<std::string, std::string> json = {
      {"Ticker", R"({"symbol":"ba-sp.BTCUSDT","symbols":["ba-sp.BTCUSDT"]})"},
      {"KLine", R"({"symbol":"ba-sp.BTCUSDT","interval":"1min","limit":5})"},
      {"Depth", R"({"symbol":"ba-sp.BTCUSDT"})"},
  };
  loader->fail = Errorf("boom");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rpc.name);
    // Made anew for each case, so a line logged by an earlier rpc cannot satisfy a later
    // expectation.
    ErrorLines lines;
    grpc::Status status = c.rpc.call(*stub);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    // For LoadKLine, for example, the client must see "LoadKLine Fail:boom": the rpc's name, then
    // the loader's text unchanged.
    EXPECT_EQ(status.error_message(), std::string(c.rpc.name) + " Fail:boom");
    std::string name = c.rpc.name;
    std::string request;
    for (const auto& [kind, text] : json)
      if (name.find(kind) != std::string::npos) request = text;
    // ListSymbol matches no kind, so its request stays empty and its log text, which has no "%v",
    // is compared as it stands.
    std::string want = request.empty() ? std::string(c.log) : logging::Sprintf(c.log, request);
    EXPECT_TRUE(lines.Has(want)) << ::testing::PrintToString(lines.Get());
  }
}

TEST_F(MarketServiceTest, BadIntervalsFailBeforeTheLoader) {
  using S = pb::Market::Stub;
  const auto k = KLineArgOf("ba-sp.BTCUSDT", "1x");
  Rpc rpcs[] = {{"ListKLine", Call(&S::ListKLine, k)},
                {"LoadKLine", Call(&S::LoadKLine, k)},
                {"StartCacheKLine", Call(&S::StartCacheKLine, k)},
                {"StopCacheKLine", Call(&S::StopCacheKLine, k)}};
  // Taken from the parser itself, so the test pins that its text is passed on, not how it is
  // worded.
  const std::string parse_error = StringInterval("1x").err().Message();
  for (const Rpc& rpc : rpcs) {
    SCOPED_TRACE(rpc.name);
    ErrorLines lines;
    grpc::Status status = rpc.call(*stub);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), std::string(rpc.name) + " Fail:" + parse_error);
    EXPECT_TRUE(lines.Has(std::string(rpc.name) + " parse duration by 1x fail with " + parse_error))
        << ::testing::PrintToString(lines.Get());
  }
  // Checked after all four rpcs: a single one that reached the loader before parsing its interval
  // would make this nonzero.
  EXPECT_EQ(loader->calls, 0);
}

TEST_F(MarketServiceTest, NotSupportedCachesAnswerOkFalse) {
  using S = pb::Market::Stub;
  const auto t = TickerArgOf("ba-sp.BTCUSDT");
  const auto k = KLineArgOf("ba-sp.BTCUSDT", "1min");
  const auto d = DepthArgOf("ba-sp.BTCUSDT");
  // The second, empty error is the counterpart: the same six rpcs must then answer true, which
  // shows that the false comes from ErrNotSupported and is not a constant.
  for (Error answer : {ErrNotSupported, Error()}) {
    loader->fail = answer;
    for (auto method : {&S::StartCacheTicker, &S::StopCacheTicker}) {
      grpc::ClientContext context;
      pb::Bool reply;
      // The rpc itself must succeed in both rounds; lack of support travels in the reply, not in
      // the status. The `get()` is needed because unique_ptr has no `->*` operator.
      ASSERT_TRUE((stub.get()->*method)(&context, t, &reply).ok());
      EXPECT_EQ(reply.ok(), answer.ok());
    }
    for (auto method : {&S::StartCacheKLine, &S::StopCacheKLine}) {
      grpc::ClientContext context;
      pb::Bool reply;
      ASSERT_TRUE((stub.get()->*method)(&context, k, &reply).ok());
      EXPECT_EQ(reply.ok(), answer.ok());
    }
    for (auto method : {&S::StartCacheDepth, &S::StopCacheDepth}) {
      grpc::ClientContext context;
      pb::Bool reply;
      ASSERT_TRUE((stub.get()->*method)(&context, d, &reply).ok());
      EXPECT_EQ(reply.ok(), answer.ok());
    }
  }
}

TEST_F(MarketServiceTest, MissingRecordsAnswerEmptyMessagesOrNotFound) {
  {
    loader->fail = ErrNotFound;
    grpc::ClientContext context;
    pb::Depth reply;
    ASSERT_TRUE(stub->LoadLatestDepth(&context, DepthArgOf("ba-sp.X"), &reply).ok());
    // A size of zero means no field at all is set, not even the symbol that was asked for, so a
    // client can tell a missing record from one with zero values.
    EXPECT_EQ(reply.ByteSizeLong(), 0u);
    // Reset so that the next two blocks test the other way to be missing: a successful result
    // whose pointer is null.
    loader->fail = {};
  }
  {
    grpc::ClientContext context;
    pb::Ticker reply;
    ASSERT_TRUE(stub->LoadLatestTicker(&context, TickerArgOf("ba-sp.X"), &reply).ok());
    EXPECT_EQ(reply.ByteSizeLong(), 0u);
  }
  {
    grpc::ClientContext context;
    pb::KLine reply;
    ASSERT_TRUE(stub->LoadKLine(&context, KLineArgOf("ba-sp.X", "1min"), &reply).ok());
    EXPECT_EQ(reply.ByteSizeLong(), 0u);
  }
  {
    ErrorLines lines;
    grpc::ClientContext context;
    pb::SymbolArg arg;
    arg.set_symbol("ba-sp.NOPE");
    pb::SymbolInfo reply;
    // Unlike the three calls above, a missing symbol is an error for the client, not an empty
    // message.
    grpc::Status status = stub->LoadSymbol(&context, arg, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), "LoadSymbol Fail:not found");
    EXPECT_TRUE(lines.Has("MarketImpl load symbol fail with not found"));
  }
}

TEST_F(MarketServiceTest, AnswersAreConverted) {
  loader->ticker = MakeTicker("ba-sp.BTCUSDT", "1.50");
  {
    grpc::ClientContext context;
    pb::TickerArg arg;
    // Differs from both entries of `symbols`, so the count of two below also shows that this field
    // is not added to the list.
    arg.set_symbol("ignored.X");
    arg.add_symbols("ba-sp.BTCUSDT");
    arg.add_symbols("ETHUSDT");
    pb::TickerMap reply;
    ASSERT_TRUE(stub->ListLatestTicker(&context, arg, &reply).ok());
    ASSERT_EQ(loader->last_symbols.size(), 2u);
    // A name without a dot is accepted and gives a symbol with an empty exchange.
    EXPECT_EQ(loader->last_symbols[1], Symbol("", "ETHUSDT"));
    ASSERT_EQ(reply.tickers().count("ba-sp.BTCUSDT"), 1u);  // keyed by the ticker's symbol
    EXPECT_EQ(reply.tickers().at("ba-sp.BTCUSDT").bidprice(), "1.5");
    EXPECT_EQ(reply.tickers().at("ba-sp.BTCUSDT").createtime(), 42);
  }
  {
    auto k1 = std::make_shared<KLine>();
    k1->Symbol = {"ba-sp", "BTCUSDT"};
    k1->Interval = Duration1Hour;
    // A copy that differs in Count alone, which is then enough to tell the two apart in the reply.
    auto k2 = std::make_shared<KLine>(*k1);
    k2->Count = 9;
    loader->klines = {k2, k1};
    grpc::ClientContext context;
    pb::KLineList reply;
    ASSERT_TRUE(stub->ListKLine(&context, KLineArgOf("ba-sp.BTCUSDT", "90s"), &reply).ok());
    // "90s" is no named interval such as "1min", so this shows that free durations reach the
    // loader exactly. The limit of 5 comes from KLineArgOf.
    EXPECT_EQ(loader->last_interval, Duration(std::chrono::seconds(90)));
    EXPECT_EQ(loader->last_limit, 5);
    ASSERT_EQ(reply.klines_size(), 2);
    EXPECT_EQ(reply.klines(0).count(), 9);  // the loader's order
    EXPECT_EQ(reply.klines(1).interval(), "1hour");
  }
}

TEST_F(MarketServiceTest, TickerStreamsLiveExactlyAsLongAsTheirCalls) {
  const std::string key = "ba-sp.BTCUSDT";
  auto open = [&](grpc::ClientContext* c) {
    return stub->MonitorTicker(c, TickerArgOf("ba-sp.BTCUSDT"));
  };
  // Held by pointer so that this reader can be destroyed in the middle of the test while `b` goes
  // on.
  auto a = std::make_unique<StreamReader<pb::Ticker>>(open);
  StreamReader<pb::Ticker> b(open);
  // Registration happens on the server after the client has opened its call. The fake keeps no
  // past records, so a ticker pushed before both monitors are in would be lost to one of them.
  ASSERT_TRUE(WaitUntil([&] { return loader->Monitors(key) == 2; }));

  loader->PushTicker(key, MakeTicker("ba-sp.BTCUSDT", "1"));
  loader->PushTicker(key, MakeTicker("ba-sp.BTCUSDT", "2"));
  ASSERT_TRUE(WaitUntil([&] { return a->Count() == 2 && b.Count() == 2; }));
  EXPECT_EQ(a->Items()[1].bidprice(), "2");
  EXPECT_EQ(b.Items()[0].bidprice(), "1");

  // Cancelling one stream removes its own registration and no other.
  a->Cancel();
  // Removal on the server and the end of the call on the client come in no fixed order, so both
  // are awaited before the next push.
  ASSERT_TRUE(WaitUntil([&] { return loader->Monitors(key) == 1 && a->Ended(); }));
  EXPECT_EQ(a->Status().error_code(), grpc::StatusCode::CANCELLED);
  loader->PushTicker(key, MakeTicker("ba-sp.BTCUSDT", "3"));
  ASSERT_TRUE(WaitUntil([&] { return b.Count() == 3; }));
  // Checked after `b` has received the third ticker, so that ticker had its chance to arrive here
  // as well.
  EXPECT_EQ(a->Count(), 2u);
  a.reset();

  b.Cancel();
  ASSERT_TRUE(WaitUntil([&] { return loader->AllMonitors() == 0 && b.Ended(); }));
}

// A host that ends with workers still reading: the server's shutdown cancels
// the open streams, each removes its monitor and logs its close line, and the
// service's stream thread ends (it used to finish calls on a server already
// gone).
TEST(MarketShutdownTest, OpenStreamsEndWithTheServer) {
  // Captures info lines, since the close lines are not errors. It is made before the service so
  // that it catches all of them.
  LogLines info(Infof);
  auto loader = std::make_shared<FakeLoader>();
  MarketImpl service(loader);
  // Held by pointer, unlike in the fixture, because the server must be destroyed while the
  // service, the loader and the readers still exist to be examined.
  auto server = std::make_unique<TestServer>(&service);
  auto stub = pb::Market::NewStub(server->channel());
  StreamReader<pb::Ticker> ticker(
      [&](grpc::ClientContext* c) { return stub->MonitorTicker(c, TickerArgOf("ba-sp.BTCUSDT")); });
  // Other symbols: the fake loader keeps each symbol's monitors of one kind.
  StreamReader<pb::KLine> kline([&](grpc::ClientContext* c) {
    return stub->MonitorKLine(c, KLineArgOf("ba-sp.ETHUSDT", "1m"));
  });
  StreamReader<pb::Depth> depth(
      [&](grpc::ClientContext* c) { return stub->MonitorDepth(c, DepthArgOf("ba-sp.LTCUSDT")); });
  ASSERT_TRUE(WaitUntil([&] { return loader->AllMonitors() == 3; }));
  loader->PushTicker("ba-sp.BTCUSDT", MakeTicker("ba-sp.BTCUSDT", "1"));
  // Makes sure a stream has really carried a message before the shutdown, not merely been
  // registered.
  ASSERT_TRUE(ticker.WaitCount(1));

  // With a deadline of zero the open calls are cancelled at once; without one, the shutdown could
  // wait forever for streams that do not end by themselves.
  server->Shutdown(std::chrono::milliseconds(0));
  server.reset();  // stops the service's stream thread before the server goes

  // No waiting here: once the server is destroyed the stream thread has ended, so every removal
  // and close line must already have happened.
  EXPECT_EQ(loader->AllMonitors(), 0u);
  int closed = 0;
  // Each comparison adds 0 or 1, so the sum is the number of close lines, one for each of the
  // three streams.
  for (const std::string& line : info.Get()) closed += line.find(" is closed: ") != std::string::npos;
  EXPECT_EQ(closed, 3);
  // The exact code is left open; what counts is that the client sees the stream end and does not
  // take the end for a success.
  auto ended_in_error = [](const auto& reader) { return reader.WaitEnded() && !reader.Status().ok(); };
  EXPECT_TRUE(ended_in_error(ticker));
  EXPECT_TRUE(ended_in_error(kline));
  EXPECT_TRUE(ended_in_error(depth));
}

TEST_F(MarketServiceTest, StreamOnUnknownExchangeStaysOpenUntilCancelled) {
  loader->add_error = Errorf("exchange xx-sp is not found");
  StreamReader<pb::Depth> reader(
      [&](grpc::ClientContext* c) { return stub->MonitorDepth(c, DepthArgOf("xx-sp.BTCUSDT")); });
  // Whatever the server does, it must not end the stream on its own.
  grpc::ClientContext context;
  pb::Bool reply;
  // A full round trip to the server that must succeed, as `fail` is not set. It shows that the
  // server still answers others while the stream without a monitor stays open.
  ASSERT_TRUE(stub->StartCacheDepth(&context, DepthArgOf("ba-sp.X"), &reply).ok());
  EXPECT_FALSE(reader.Ended());
  reader.Cancel();
  ASSERT_TRUE(WaitUntil([&] { return reader.Ended(); }));
  EXPECT_EQ(reader.Status().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(reader.Count(), 0u);
  EXPECT_EQ(loader->AllMonitors(), 0u);
}

TEST_F(MarketServiceTest, KLineStreamWithBadIntervalEndsWithTheParserError) {
  StreamReader<pb::KLine> reader([&](grpc::ClientContext* c) {
    return stub->MonitorKLine(c, KLineArgOf("ba-sp.BTCUSDT", "1x"));
  });
  ASSERT_TRUE(WaitUntil([&] { return reader.Ended(); }));
  EXPECT_EQ(reader.Status().error_code(), grpc::StatusCode::UNKNOWN);
  // The parser's text alone, without the "Fail:" prefix that the unary rpcs put before it.
  EXPECT_EQ(reader.Status().error_message(), StringInterval("1x").err().Message());
  EXPECT_EQ(loader->AllMonitors(), 0u);
}

TEST_F(MarketServiceTest, KLineStreamRegistersUnderSymbolAndInterval) {
  StreamReader<pb::KLine> reader(
      [&](grpc::ClientContext* c) { return stub->MonitorKLine(c, KLineArgOf("*.*", "0")); });
  ASSERT_TRUE(WaitUntil([&] { return loader->Monitors("*.*-0s") == 1; }));
  auto k = std::make_shared<KLine>();
  // Symbol and interval differ from those the stream registered with. The fake does no matching,
  // so this checks that the stream passes on the record's own symbol and not its request's.
  k->Symbol = {"ok-sp", "ETHUSDT"};
  k->Interval = Duration1MIN;
  KLinePtr kp = k;
  loader->Push("*.*-0s", [&](const std::shared_ptr<void>& m) {
    (void)static_cast<KLineMonitor*>(m.get())->OnKLine(std::span(&kp, 1));
  });
  ASSERT_TRUE(WaitUntil([&] { return reader.Count() == 1; }));
  EXPECT_EQ(reader.Items()[0].symbol(), "ok-sp.ETHUSDT");
  reader.Cancel();
  ASSERT_TRUE(WaitUntil([&] { return loader->AllMonitors() == 0; }));
}

// A worker that stops reading one stream: its connector never waits (every
// push returns at once), the other stream loses nothing, and the stalled one
// gets the latest depth when it reads again, having skipped the conflated
// ones, which its close line counts.
TEST(MarketStreamTest, ASlowClientStallsNoOneAndGetsTheLatestState) {
  LogLines info(Infof);
  auto loader = std::make_shared<FakeLoader>();
  // A queue of 8 instead of the default 1024, so that the stalled stream starts to conflate after
  // few depths.
  MarketImpl service(loader, 8);
  TestServer server(&service);
  auto stub = pb::Market::NewStub(server.channel());
  auto slow_stub = pb::Market::NewStub(server.SlowChannel());
  const std::string key = "ba-sp.BTCUSDT";
  StreamReader<pb::Depth> fast(
      [&](grpc::ClientContext* c) { return stub->MonitorDepth(c, DepthArgOf(key.c_str())); });
  auto slow = std::make_unique<PausedReader<pb::Depth>>(
      [&](grpc::ClientContext* c) { return slow_stub->MonitorDepth(c, DepthArgOf(key.c_str())); });
  ASSERT_TRUE(WaitUntil([&] { return loader->Monitors(key) == 2; }));

  // Each depth is ~2 KiB: far more than the slow client's window takes.
  const int n = 400;
  // Times the slowest single push; each push calls the monitors of both streams, so a wait on the
  // stalled client would show up here.
  auto longest = std::chrono::nanoseconds(0);
  for (int seq = 0; seq < n; ++seq) {
    auto d = std::make_shared<Depth>();
    d->Symbol = ParseSymbol(key);
    // The amount of the single bid carries the sequence number, which lets the checks below
    // identify each depth the clients got.
    d->Bids.push_back({Decimal(20000), Decimal(seq)});
    for (int level = 1; level < 100; ++level) {
      // These 99 levels exist to make the message large; their values are not checked.
      d->Asks.push_back({Decimal(20000 + level), Decimal(level)});
    }
    DepthPtr dp = d;
    auto start = std::chrono::steady_clock::now();
    loader->Push(key, [&](const std::shared_ptr<void>& m) {
      (void)static_cast<DepthMonitor*>(m.get())->OnDepth(std::span(&dp, 1));
    });
    // The clock stops before the wait for the fast client, so its round trip is not counted. That
    // wait also keeps the fast stream's small queue from filling, which would make it conflate
    // too.
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
    // The fast client keeps up: it has each depth before the next comes.
    ASSERT_TRUE(fast.WaitCount(seq + 1));
  }
  EXPECT_LT(longest, std::chrono::seconds(1));

  auto seq_of = [](const pb::Depth& d) { return std::stoi(d.bids(0).amount()); };
  auto all = fast.Items();
  ASSERT_EQ(all.size(), size_t(n));
  // Nothing lost, repeated or reordered for the fast client: depth i must carry the number i, from
  // 0 to 399.
  for (int i = 0; i < n; ++i) ASSERT_EQ(seq_of(all[i]), i);

  slow->Resume();
  // Waits for number 399, the last one pushed: conflation may drop older depths of a symbol but
  // must not lose the newest.
  ASSERT_TRUE(slow->WaitItem([&](const pb::Depth& d) { return seq_of(d) == n - 1; }));
  auto got = slow->Items();
  EXPECT_LT(got.size(), size_t(n));
  // Strictly rising numbers mean gaps are allowed, but no depth comes twice or after a newer one.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(seq_of(got[i - 1]), seq_of(got[i]));

  // Its close line tells how many depths it skipped.
  fast.Cancel();
  // Ends the slow stream's call; `got` was copied before, so it can still be used below.
  slow.reset();
  ASSERT_TRUE(WaitUntil([&] { return loader->Monitors(key) == 0; }));
  // The line follows the monitor's removal. The client's cancel may race the
  // completion of the write of the last depth it read, which then counts as
  // not sent.
  const std::string conflated =
      logging::Sprintf(" sent, %v conflated, 0 dropped", n - got.size());
  // If the slow client read 30 depths, the line must end in "closed: 30 sent, 370 conflated, 0
  // dropped", or with 29 sent if the last write was still unconfirmed. The conflated count is 370
  // either way. The fast stream's line has the same beginning, but it conflated nothing and so
  // does not match.
  auto found = [&] {
    for (const std::string& line : info.Get()) {
      if (!line.starts_with("MarketImpl MonitorDepth(ba-sp.BTCUSDT) of ")) continue;
      // The subtraction cannot wrap around: WaitItem succeeded, so at least one depth was
      // received.
      for (size_t sent : {got.size(), got.size() - 1}) {
        if (line.ends_with("closed: " + std::to_string(sent) + conflated)) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil(found)) << conflated;
}

}  // namespace
}  // namespace exchange::proto
