// The incremental book as a table of snapshot and update sequences.
#include "exchange/dydx/book.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace exchange::dydx {
namespace {

Decimal D(const char* text) { return Decimal::MustParse(text); }

struct Entry {
  const char* price;
  const char* size;
  const char* offset = "0";
};

std::vector<DepthCacheItem> Items(const std::vector<Entry>& entries) {
  std::vector<DepthCacheItem> out;
  for (const Entry& e : entries) out.push_back({D(e.price), D(e.size), D(e.offset)});
  return out;
}

struct Update {
  const char* offset;
  std::vector<Entry> bids;
  std::vector<Entry> asks;
};

// "price:size" of each level, best first.
std::vector<std::string> Levels(const std::vector<DepthLevel>& side) {
  std::vector<std::string> out;
  for (const DepthLevel& l : side) out.push_back(l[0].String() + ":" + l[1].String());
  return out;
}

struct Case {
  const char* name;
  std::vector<Entry> bids, asks;  // the snapshot
  std::vector<Update> updates;
  std::vector<std::string> want_bids, want_asks;
};

TEST(DepthCache, SnapshotsAndUpdates) {
  const Case cases[] = {
      {"snapshot is sorted and drops empty levels",
       {{"99", "1", "5"}, {"101", "2", "5"}, {"100", "0", "5"}},
       {{"103", "1", "5"}, {"102", "3", "5"}},
       {},
       {"101:2", "99:1"},
       {"102:3", "103:1"}},
      {"an equal or lower offset changes nothing, a higher one replaces",
       {{"100", "1", "10"}},
       {{"101", "1", "10"}},
       {{"10", {{"100", "7"}}, {}}, {"9", {}, {{"101", "7"}}}, {"11", {{"100", "2"}}, {}}},
       {"100:2"},
       {"101:1"}},
      {"a higher offset with size zero removes the level at once",
       {{"100", "1", "10"}, {"99", "1", "10"}},
       {{"101", "1", "10"}},
       {{"11", {{"100", "0"}}, {}}},
       {"99:1"},
       {"101:1"}},
      {"a new ask lands in its sorted place",
       {{"100", "1", "1"}},
       {{"101", "1", "1"}, {"104", "1", "1"}},
       {{"2", {}, {{"102.5", "4"}}}, {"3", {}, {{"100.5", "1"}}}},
       {"100:1"},
       {"100.5:1", "101:1", "102.5:4", "104:1"}},
      {"100.50 and 100.5 are one level",
       {{"100.50", "1", "1"}},
       {},
       {{"2", {{"100.5", "3"}}, {}}, {"3", {{"100.500", "4"}}, {}}},
       {"100.5:4"},
       {}},
      {"a level that fell to zero returns in place with a newer offset",
       {{"100", "1", "1"}, {"98", "1", "1"}},
       {},
       {{"2", {{"99", "1"}}, {}}, {"3", {{"99", "0"}}, {}}, {"4", {{"99", "5"}}, {}}},
       {"100:1", "99:5", "98:1"},
       {}},
      {"an older update cannot revive a level that fell to zero",
       {{"100", "1", "1"}},
       {},
       {{"5", {{"99", "0"}}, {}}, {"4", {{"99", "5"}}, {}}},
       {"100:1"},
       {}},
      {"the same update applied twice (both connections) changes it once",
       {{"100", "1", "1"}},
       {{"101", "1", "1"}},
       {{"2", {{"100", "3"}}, {{"101", "0"}}}, {"2", {{"100", "3"}}, {{"101", "0"}}}},
       {"100:3"},
       {}},
  };
  for (const Case& c : cases) {
    DepthCache book;
    book.Symbol = "BTC-USD";
    book.Reset(Items(c.bids), Items(c.asks));
    for (const Update& u : c.updates) {
      book.Apply(DepthUpdate{D(u.offset), Items(u.bids), Items(u.asks)});
    }
    Depth depth = book.ProjectDepth("dy-uc", 20);
    EXPECT_EQ(Levels(depth.Bids), c.want_bids) << c.name;
    EXPECT_EQ(Levels(depth.Asks), c.want_asks) << c.name;
    EXPECT_EQ(depth.Symbol.String(), "dy-uc.BTCUSD");
  }
}

TEST(DepthCache, KeepsOffsetsOfEmptiedLevels) {
  DepthCache book;
  book.Reset(Items({{"100", "1", "10"}}), {});
  book.Apply(DepthUpdate{D("11"), Items({{"100", "0"}}), {}});
  ASSERT_EQ(book.BidMap().count(D("100")), 1u);
  EXPECT_EQ(book.BidMap().at(D("100")).Offset, D("11"));
  EXPECT_TRUE(book.Bids().empty());
}

TEST(DepthCache, ProjectsTheBestTwentyAndTickers) {
  DepthCache book;
  book.Symbol = "ETH-USD";
  std::vector<DepthCacheItem> bids, asks;
  for (int i = 0; i < 25; ++i) {
    bids.push_back({Decimal(1000 - i), Decimal(1), Decimal(1)});
    asks.push_back({Decimal(1001 + i), Decimal(2), Decimal(1)});
  }
  book.Reset(bids, {});
  EXPECT_EQ(book.ProjectTicker("dy-uc", true), nullptr);  // no asks yet
  auto rest = book.ProjectTicker("dy-uc", false);
  ASSERT_NE(rest, nullptr);
  EXPECT_TRUE(rest->AskPrice.IsZero());
  book.Reset(bids, asks);
  Depth depth = book.ProjectDepth("dy-uc", 20);
  ASSERT_EQ(depth.Bids.size(), 20u);
  ASSERT_EQ(depth.Asks.size(), 20u);
  EXPECT_EQ(depth.Bids.front()[0], Decimal(1000));
  EXPECT_EQ(depth.Bids.back()[0], Decimal(981));
  EXPECT_EQ(depth.Asks.back()[0], Decimal(1020));
  auto ticker = book.ProjectTicker("dy-uc", true);
  ASSERT_NE(ticker, nullptr);
  EXPECT_EQ(ticker->Symbol.String(), "dy-uc.ETHUSD");
  EXPECT_EQ(ticker->BidPrice, Decimal(1000));
  EXPECT_EQ(ticker->AskQty, Decimal(2));
  EXPECT_EQ(ticker->ClosePrice.String(), "1000.5");
  // The best bid emptied: the next one is the ticker's, never a zero size.
  book.Apply(DepthUpdate{D("2"), Items({{"1000", "0"}}), {}});
  EXPECT_EQ(book.ProjectTicker("dy-uc", true)->BidPrice, Decimal(999));
}

TEST(DepthCache, UnifiedNames) {
  EXPECT_EQ(UnifiedName("BTC-USD"), "BTCUSD");
  EXPECT_EQ(UnifiedName("1inch-usd"), "1INCHUSD");
}

}  // namespace
}  // namespace exchange::dydx
