// Stream set-up, stop and receivers shared by every connector.
#include "exchange/base/stream_kit.h"

#include "exchange/codec/json_reader.h"
#include "exchange/model/log.h"

namespace exchange::base {

Error JsonEventValue::Decode(std::string_view payload) {
  auto doc = ParseReply(payload);
  if (!doc.ok()) return doc.err();
  Value = std::move(doc).value();
  return {};
}

HoldingMap HoldingsFromBalances(const std::string& exchange_key, const BalanceMap& balances) {
  HoldingMap holdings;
  for (const auto& [asset, balance] : balances) {
    auto h = std::make_shared<Holding>(balance->AsHolding(exchange_key));
    holdings[UniqueHoldingKey(h->Position, h->Symbol)] = std::move(h);
  }
  return holdings;
}

void StreamKit::SetupMarket(const ValueMap& options, const MarketStreams& streams) {
  if (options.GetInt("ticker/enabled") > 0 && streams.ticker_keeper) {
    auto keeper = streams.ticker_keeper();
    Infof("%v(%v) ticker is starting", name_, base_.String());
    base_.SetupTicker(streams.ticker, keeper);
  }
  if (options.GetInt("kline/enabled") > 0 && streams.kline_keeper) {
    auto keeper = streams.kline_keeper();
    Infof("%v(%v) kline is starting", name_, base_.String());
    base_.SetupKLine(streams.kline, keeper);
  }
  if (options.GetInt("depth/enabled") > 0 && streams.depth_keeper) {
    auto keeper = streams.depth_keeper();
    Infof("%v(%v) depth is starting", name_, base_.String());
    base_.SetupDepth(streams.depth, keeper);
  }
}

void StreamKit::StopMarket() {
  base_.StopTicker();
  base_.StopKLine();
  if (base_.DepthClient()) Infof("%v(%v) depth is stopping", name_, base_.String());
  base_.StopDepth();
}

std::shared_ptr<WsConnected> StreamKit::ReadyOnConnect(std::function<Error()> before_ready) {
  auto readies = std::make_shared<int>(0);  // the keeper's read thread only
  return std::make_shared<WsConnectedF>([this, readies, before_ready = std::move(before_ready)] {
    if (before_ready) {
      if (Error err = before_ready()) return err;
    }
    if (++*readies > 1) base_.RepairWallet();
    base_.ConnReady();
    return Error();
  });
}

void StreamKit::WatchAccount(WsKeepper& keeper, std::function<Error()> before_ready) {
  keeper.Connected = ReadyOnConnect(std::move(before_ready));
  keeper.Closed = [this] { base_.ConnClosed(); };
}

Error StreamKit::ReceiveTicker(const TickerPtr& ticker, std::string_view shown) const {
  Error err = base_.ReceiveTicker(ticker);
  if (err.Is(ErrTickerCacheMissing)) {
    Debugf("%v(%v) ticker %v is not cached, dropped", name_, base_.String(),
           shown.empty() ? ticker->Symbol.String() : std::string(shown));
    return {};
  }
  if (err) {
    Warnf("%v(%v) ticker %v receive fail with %v", name_, base_.String(),
          shown.empty() ? ticker->Symbol.String() : std::string(shown), err);
  }
  return err;
}

Error StreamKit::ReceiveKLine(const KLinePtr& kline, std::string_view shown) const {
  Error err = base_.ReceiveKLine(kline);
  if (err.Is(ErrKLineCacheMissing)) {
    Debugf("%v(%v) kline %v is not cached, dropped", name_, base_.String(),
           shown.empty() ? kline->Symbol.String() : std::string(shown));
    return {};
  }
  if (err) {
    Warnf("%v(%v) kline %v receive fail with %v", name_, base_.String(),
          shown.empty() ? kline->Symbol.String() : std::string(shown), err);
  }
  return err;
}

Error StreamKit::ReceiveDepth(const DepthPtr& depth, std::string_view shown) const {
  Error err = base_.ReceiveDepth(depth);
  if (err.Is(ErrDepthCacheMissing)) {
    Debugf("%v(%v) depth %v is not cached, dropped", name_, base_.String(),
           shown.empty() ? depth->Symbol.String() : std::string(shown));
    return {};
  }
  if (err) {
    Warnf("%v(%v) depth %v receive fail with %v", name_, base_.String(),
          shown.empty() ? depth->Symbol.String() : std::string(shown), err);
  }
  return err;
}

}  // namespace exchange::base
