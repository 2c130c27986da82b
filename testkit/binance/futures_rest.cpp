// The fake Binance's signed routes of the contract markets: the account with
// its margin assets and positions, orders (one-way position mode) and the
// leverage of a symbol.
#include "testkit/binance/fake.h"
#include "testkit/binance/futures_messages.h"
#include "testkit/binance/rest_util.h"

namespace testkit {

using namespace binance::rest;

// Registers the signed account, order and leverage routes of a contract market. The order handlers
// read their parameters into a request or an order reference, pass it to the engine, and turn the
// order that comes back into JSON. A bad parameter or an engine rejection returns first, so an
// order is answered only when the engine accepted the call. Coin() goes to the JSON builders,
// which lets one set of handlers serve both contract kinds.
void FakeBinance::InstallFuturesAccountRest() {
  const BinancePaths& p = paths_;
  Serve("GET", p.account, true, [this](const Request&, const Form&, const std::string& account) {
    return Answer(binance::FuturesAccount(engine().Balances(account), engine().Positions(account),
                                          venue_.NowMs(), Coin()));
  });

  Serve("POST", p.order, true,
        [this](const Request&, const Form& params, const std::string& account) {
          sim::OrderRequest r;
          if (auto bad = ReadNewOrder(params, account, r)) return *bad;
          std::string position_side = params.Get("positionSide");
          // An absent positionSide counts as BOTH. Another value, such as LONG, is refused before
          // Place runs, so the engine's state stays as it was.
          if (!position_side.empty() && position_side != "BOTH") {
            return Fail(400, -4061, "Order's position side does not match user's setting.");
          }
          sim::OrderResult result = engine().Place(r);
          if (result.error) return Fail(*result.error);
          return Answer(binance::FuturesOrder(result.order, Coin()));
        });

  Serve("DELETE", p.order, true,
        [this](const Request&, const Form& params, const std::string& account) {
          OrderRef ref;
          if (auto bad = ReadOrderRef(params, ref)) return *bad;
          sim::OrderResult result = engine().Cancel(account, ref.symbol, ref.id, ref.client_id);
          if (result.error) return Fail(*result.error);
          return Answer(binance::FuturesOrder(result.order, Coin()));
        });

  Serve("GET", p.order, true,
        [this](const Request&, const Form& params, const std::string& account) {
          OrderRef ref;
          if (auto bad = ReadOrderRef(params, ref)) return *bad;
          sim::OrderResult result = engine().Query(account, ref.symbol, ref.id, ref.client_id);
          if (result.error) return Fail(*result.error);
          return Answer(binance::FuturesOrder(result.order, Coin()));
        });

  // The wrapper binds Coin(), because the shared list routes call their formatter with the order
  // alone.
  InstallOrderLists(p.open_orders, p.all_orders,
                    [this](const sim::Order& o) { return binance::FuturesOrder(o, Coin()); });

  Serve("POST", p.leverage, true,
        [this](const Request&, const Form& params, const std::string& account) {
          std::string symbol = params.Get("symbol");
          if (symbol.empty()) return Missing("symbol");
          if (params.Get("leverage").empty()) return Missing("leverage");
          int64_t leverage = ReadInt(params, "leverage", 0);
          if (auto reject = engine().SetLeverage(account, symbol, static_cast<int>(leverage))) {
            return Fail(*reject);
          }
          // The answer is built from the position as the engine holds it after the change, not
          // from the requested number. If the account has no position entry for the symbol, the
          // loop ends and the call answers -1121.
          for (const sim::Position& position : engine().Positions(account)) {
            if (position.symbol == symbol) {
              return Answer(binance::FuturesLeverage(position, Coin()));
            }
          }
          return Fail(400, -1121, "Invalid symbol.");
        });
}

}  // namespace testkit
