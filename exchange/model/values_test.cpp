/*
 * Checks the small value types: symbols, intervals, value maps, order ids and errors. Most tests
 * run tables of inputs with the expected value or exact message, so the wording of an error is
 * part of what is fixed here. Where a test keeps one variable through several steps, it does so to
 * show that a failed read leaves the earlier value in place. The order id test depends on
 * process-wide state, since it follows the sequence through a complete cycle.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "exchange/model/errors.h"
#include "exchange/model/interval.h"
#include "exchange/model/order_id.h"
#include "exchange/model/symbol.h"
#include "exchange/model/value_map.h"

namespace exchange {
namespace {

TEST(SymbolTest, TextForms) {
  struct Case {
    std::string text, ex, name, back;
  };
  // The back column differs from a plain echo only in principle: "ba-sp." must keep its dot
  // although the name is empty, and "BTCUSDT" must not gain one.
  const Case cases[] = {
      {"ba-sp.BTCUSDT", "ba-sp", "BTCUSDT", "ba-sp.BTCUSDT"},
      {"BTCUSDT", "", "BTCUSDT", "BTCUSDT"},
      {"a.b.c", "a", "b.c", "a.b.c"},
      {"ok-sp.BTC.USDT", "ok-sp", "BTC.USDT", "ok-sp.BTC.USDT"},
      {"ba-sp.", "ba-sp", "", "ba-sp."},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    Symbol s = ParseSymbol(c.text);
    EXPECT_EQ(s, Symbol(c.ex, c.name)) << c.text;
    EXPECT_EQ(s.String(), c.back);
  }
  EXPECT_TRUE(Symbol().IsEmpty());
  EXPECT_FALSE(Symbol("", "x").IsEmpty());
}

TEST(SymbolTest, JSONAndDatabase) {
  EXPECT_EQ(Json(Symbol()).dump(), "\".\"");
  EXPECT_EQ(Json(Symbol("ba-sp", "BTCUSDT")).dump(), "\"ba-sp.BTCUSDT\"");
  // Starting from a filled symbol proves that reading "." really clears both parts.
  Symbol s("x", "y");
  ASSERT_FALSE(s.UnmarshalJSON("\".\""));
  EXPECT_TRUE(s.IsEmpty());
  ASSERT_FALSE(s.UnmarshalJSON(" \"ba-sp.ETH\" "));
  EXPECT_EQ(s, Symbol("ba-sp", "ETH"));
  EXPECT_EQ(s.UnmarshalJSON("\"BTCUSDT\"").Message(), "invalid symbol \"BTCUSDT\"");
  // The failed read just above must not have touched the symbol.
  EXPECT_EQ(s, Symbol("ba-sp", "ETH"));

  EXPECT_EQ(std::get<std::string>(Symbol().ToDB()), ".");
  // A database null counts as success and changes nothing, unlike for Duration, where it is an
  // error.
  EXPECT_FALSE(s.FromDB(DBValue{}));
  EXPECT_EQ(s, Symbol("ba-sp", "ETH"));
  EXPECT_FALSE(s.FromDB(DBValue{std::string("ok-uc.BTC")}));
  EXPECT_EQ(s, Symbol("ok-uc", "BTC"));
  EXPECT_EQ(s.FromDB(DBValue{std::string("BTC")}).Message(), "invalid symbol BTC");
  EXPECT_EQ(s.FromDB(DBValue{int64_t{5}}).Message(), "the int64,5 is not string");
  EXPECT_EQ(SymbolAll, Symbol("*", "*"));
}

TEST(IntervalTest, Texts) {
  using namespace std::chrono_literals;
  // Durations with a name of their own are written by that name. The rest use hours, minutes and
  // seconds, with zero parts kept after the first unit (2h0m0s), and below one second a smaller
  // unit with a fraction where needed (1.5µs).
  const std::pair<Duration, std::string> writes[] = {
      {Duration1MIN, "1min"},      {Duration1Mon, "1mon"},       {Duration1Week, "1week"},
      {Duration(2h), "2h0m0s"},    {Duration(90min), "1h30m0s"}, {Duration(1500ms), "1.5s"},
      {Duration(300ms), "300ms"},  {Duration(0s), "0s"},         {Duration(-2min), "-2m0s"},
      {Duration(1500ns), "1.5µs"},
  };
  for (const auto& [d, text] : writes) EXPECT_EQ(IntervalString(d), text);

  // Both spellings of a unit are read: "60m" and "1hour" give the same duration, as do "1us" and
  // "1µs". "1mon" must not be taken as one minute followed by stray letters.
  const std::pair<std::string, Duration> reads[] = {
      {"1hour", Duration1Hour}, {"60m", Duration1Hour},     {"1.5h", Duration(90min)},
      {"90s", Duration(90s)},   {"-1m30s", Duration(-90s)}, {"0", Duration()},
      {"1us", Duration(1us)},   {"1µs", Duration(1us)},     {".5s", Duration(500ms)},
      {"+3ms", Duration(3ms)},  {"1mon", Duration1Mon},
  };
  for (const auto& [text, d] : reads) {
    auto r = StringInterval(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.err().Message();
    EXPECT_EQ(*r, d) << text;
  }
  // The last two rows overflow at different points. 9999999999999999999 is itself above the
  // int64_t limit of about 9.2e18, while 3000000 fits but is 1.08e19 ns once multiplied by the
  // hour. In "1..5s" the second dot ends the number, so no unit is found there.
  const std::pair<std::string, std::string> bad[] = {
      {"1Hour", "time: unknown unit \"Hour\" in duration \"1Hour\""},
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1..5s", "time: missing unit in duration \"1..5s\""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& [text, message] : bad) {
    auto r = StringInterval(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.err().Message(), message);
  }
  // About a million digits must end in an ordinary error, however long the number is.
  EXPECT_FALSE(StringInterval(std::string(1 << 20, '9') + "s").ok());
}

TEST(IntervalTest, JSONAndDatabase) {
  EXPECT_EQ(Json(Duration1Day).dump(), "\"1day\"");
  Duration d = Duration5MIN;
  ASSERT_FALSE(d.UnmarshalJSON(" \"4hour\""));
  EXPECT_EQ(d, Duration4Hour);
  // A text that cannot be read leaves the four hours from the step before.
  EXPECT_TRUE(d.UnmarshalJSON("\"x\""));
  EXPECT_EQ(d, Duration4Hour);
  EXPECT_EQ(d.FromDB(DBValue{}).Message(), "value is nil");
  EXPECT_EQ(d.FromDB(DBValue{1.5}).Message(), "the float64,1.5 is not string");
  EXPECT_FALSE(d.FromDB(DBValue{std::string("15min")}));
  EXPECT_EQ(d, Duration15MIN);
}

TEST(ValueMapTest, Getters) {
  auto m = ValueMap::Parse(R"({"ticker": {"enabled": 1}, "wallet": {"apikey": "k"},
      "f": 2.9, "s": "x", "d": "0.10", "n": 12345678901234567, "b": true})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->GetInt("ticker/enabled"), 1);
  EXPECT_EQ(m->GetInt("kline/enabled"), 0);
  EXPECT_EQ(m->GetInt("s"), 0);
  EXPECT_EQ(m->GetInt("f"), 2);
  // This number is above 2^53 and odd, so a double could not hold it; the check fails if GetInt
  // ever goes through floating point.
  EXPECT_EQ(m->GetInt("n"), 12345678901234567);
  // The path goes on below a number, which counts as a missing step and not as an error.
  EXPECT_EQ(m->GetInt("ticker/enabled/deeper"), 0);
  EXPECT_EQ(m->GetString("wallet/apikey"), "k");
  EXPECT_EQ(m->GetString("ticker"), "");
  EXPECT_EQ(m->GetDecimal("d").String(), "0.1");
  EXPECT_TRUE(m->GetBool("b"));
  EXPECT_EQ(m->GetMap("wallet").GetString("apikey"), "k");
  EXPECT_TRUE(m->GetMap("s").Empty());
  EXPECT_FALSE(ValueMap::Parse("[1]").ok());
  EXPECT_FALSE(ValueMap::Parse("{").ok());
}

TEST(ValueMapTest, SetAndMerge) {
  ValueMap m;
  m.Set("ticker/enabled", 1);
  m.Set("depth/enabled", 1);
  ValueMap overlay = *ValueMap::Parse(R"({"depth": {"enabled": 0, "limit": 5}, "x": "y"})");
  m.Merge(overlay);
  // An overwritten key keeps its place and new keys go to the end, so "depth" stays second and "x"
  // comes last.
  EXPECT_EQ(m.String(), R"({"ticker":{"enabled":1},"depth":{"enabled":0,"limit":5},"x":"y"})");
  m.Set("x/z", 2);  // a text on the way becomes an object
  EXPECT_EQ(m.GetInt("x/z"), 2);
}

TEST(OrderIDTest, UniqueAcrossThreadsAndWraps) {
  // The outer vector has its final size before a thread starts, so the references the threads hold
  // stay valid. Each thread appends to its own list and no lock is needed.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& ids : got) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 5000; ++i) ids.push_back(NewOrderID());
    });
  }
  // The lists may be read only after the threads have finished.
  for (auto& t : threads) t.join();
  std::set<std::string> sequences;
  char machine[8];
  std::snprintf(machine, sizeof(machine), "%05u", unsigned{MachineNumber()});
  for (const auto& ids : got) {
    for (const auto& id : ids) {
      // An id is 15 digits in three groups of five: the machine number, a number up to 65535, and
      // a sequence number.
      ASSERT_EQ(id.size(), 15u);
      EXPECT_EQ(id.substr(0, 5), machine);
      EXPECT_LE(std::stoi(id.substr(5, 5)), 65535);
      sequences.insert(id.substr(10));
    }
  }
  // The sequence part alone must be unique. This works because 4 × 5000 = 20000 ids are fewer than
  // the 65536 values before it repeats.
  EXPECT_EQ(sequences.size(), 20000u);

  std::string first = NewOrderID();
  // The loop makes 65535 calls, none of which may repeat the first sequence number; the next call
  // is the 65536th after it and must. Another caller of NewOrderID running at the same time would
  // shift this count.
  for (int i = 1; i < 65536; ++i) EXPECT_NE(NewOrderID().substr(10), first.substr(10));
  EXPECT_EQ(NewOrderID().substr(10), first.substr(10));
}

TEST(ErrorsTest, SharedErrorsAreIdentities) {
  EXPECT_TRUE(ErrNotFound.Is(ErrNotFound));
  // Equal text is not enough: an error made separately with the same message is a different one.
  EXPECT_FALSE(Error::New("not found").Is(ErrNotFound));
  EXPECT_EQ(ErrTemp.Message(), "temp error");
  EXPECT_EQ(ErrNotSupported.Message(), "not supported");
}

// Context added on the way up keeps the message text as before and lets
// callers still recognise the shared error underneath.
TEST(ErrorsTest, WrappingKeepsIdentity) {
  // Errorf puts the message of ErrNotFound into the text and also keeps the error itself, which is
  // what Is finds later.
  const Error load = Errorf("load depth %v: %v", "BTCUSDT", ErrNotFound);
  const Result<int> failed = Errorf("call %v", ErrTemp);
  // Each row asks whether err is target or wraps it at some depth. The search runs from the
  // wrapper inward: "sync" finds load and then ErrNotFound, but ErrNotFound does not find load.
  // With several error arguments only the first is followed, although the text shows them all.
  struct Case {
    const char* name;
    Error err;
    Error target;
    bool is;
    std::string message;
  } cases[] = {
      {"shared error itself", ErrTemp, ErrTemp, true, "temp error"},
      {"wrapped once", load, ErrNotFound, true, "load depth BTCUSDT: not found"},
      {"wrapped twice", Errorf("sync %v", load), ErrNotFound, true,
       "sync load depth BTCUSDT: not found"},
      {"the middle of a chain", Errorf("sync %v", load), load, true,
       "sync load depth BTCUSDT: not found"},
      {"through a Result", Errorf("retry: %v", failed.err()), ErrTemp, true,
       "retry: call temp error"},
      {"the first error argument is the one wrapped", Errorf("%v, then %v", ErrTemp, ErrNotFound),
       ErrTemp, true, "temp error, then not found"},
      {"a later error argument is not", Errorf("%v, then %v", ErrTemp, ErrNotFound), ErrNotFound,
       false, "temp error, then not found"},
      {"same text, another instance", Errorf("%v", Error::New("temp error")), ErrTemp, false,
       "temp error"},
      {"a wrapped error is not its wrapper", ErrNotFound, load, false, "not found"},
      {"an empty argument wraps nothing", Errorf("sync: %v", Error()), Error(), false,
       "sync: <nil>"},
      {"no error is no error", Error(), Error(), true, "<nil>"},
      {"explicit wrap", Error::Wrap(ErrNotSupported, "no depth on ba-sp"), ErrNotSupported, true,
       "no depth on ba-sp"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since the rows share the same two checks.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Is(c.target), c.is);
    EXPECT_EQ(c.err.Message(), c.message);
  }
}

}  // namespace
}  // namespace exchange
