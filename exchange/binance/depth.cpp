// Order-book depth of the Binance connector: the 20-level partial book
// stream, whose spot form names no market (the stream name does) and whose
// contract form uses the short member names.
#include "exchange/binance/binance.h"
#include "exchange/codec/text.h"
#include "exchange/binance/messages.h"
#include "exchange/model/log.h"

namespace exchange::binance {

std::optional<WsCommand> Binance::DepthBuildWsCommand(bool sub, const Symbol& symbol) {
  SymbolInfoPtr info = FindSymbol(symbol);
  if (!info) return std::nullopt;
  std::string name = Lower(static_cast<const SymbolInfoImpl&>(*info).Symbol_);
  return WsCommand(Command(sub, name + "@depth20"));
}

std::shared_ptr<WsKeepper> Binance::NewDepthKeeper() {
  return base::NewStreamKeeper<DepthEventValue>(
      MarketKeeper("depth"),
      [this](std::string_view, DepthEventValue& event) { return OnDepth(event); });
}

Error Binance::OnDepth(DepthEventValue& event) {
  if (!event.HasData) return {};
  Depth& d = *event.Data;
  d.Symbol = Symbol(Conf.Exchange, UnifiedName(event.Stream.substr(0, event.Stream.find('@'))));
  return streams_.ReceiveDepth(event.Data);
}

}  // namespace exchange::binance
