// The fake Binance's REST paths: public market data, signed account and
// order calls, and the listen key of the user-data stream.
#include <algorithm>

#include "testkit/binance/fake.h"
#include "testkit/binance/futures_messages.h"
#include "testkit/binance/messages.h"
#include "testkit/binance/rest_util.h"

namespace testkit {

using OJson = binance::Json;
using sim::Decimal;

using namespace binance::rest;

// Installs the REST routes for public market data, spot account and order calls, order lists and
// the listen key. Account routes go through Serve, which puts Authenticate in front of the
// handler; it either returns a refusal or fills in the account that the handler then works for.
// Public routes go straight to the venue and need no key. Handlers check their parameters, ask the
// engine, and format the result. The listen keys are shared between the stream routes and are
// guarded by lock_.
void FakeBinance::Serve(const std::string& method, const std::string& path, bool signed_call,
                        Route route) {
  venue_.Serve(
      method, path,
      [this, signed_call](const Request& request, const Form& params, std::string& account) {
        return Authenticate(request, params, signed_call, account);
      },
      std::move(route));
}

// Returns nullopt when the call may go on, otherwise the refusal to send. The key is looked up
// first, because its secret is needed to compute the signature. The account name is the API key
// itself, and it is set before the unsigned exit, since the listen-key routes need to know the
// account although they carry no signature.
std::optional<Reply> FakeBinance::Authenticate(const Request& request, const Form& params,
                                               bool signed_call, std::string& account) const {
  std::string key = request.Header("X-MBX-APIKEY");
  if (key.empty()) return Fail(401, -2014, "API-key format invalid.");
  std::optional<std::string> secret = venue_.Secret(key);
  if (!secret) return Fail(401, -2015, "Invalid API-key, IP, or permissions for action.");
  account = key;
  if (!signed_call) return std::nullopt;
  if (params.Get("timestamp").empty()) return Missing("timestamp");
  if (params.Get("signature").empty()) return Missing("signature");
  // The hash is taken over the query and body as they arrived, not over the parsed parameters,
  // because another order or encoding would give another hash. The comparison ignores case, so hex
  // digits in capitals match too.
  std::string expected = HmacSha256Hex(*secret, SignedText(request.query, request.body));
  if (!EqualNoCase(expected, params.Get("signature"))) {
    return Fail(400, -1022, "Signature for this request is not valid.");
  }
  return std::nullopt;
}

void FakeBinance::InstallRest() {
  const BinancePaths& p = paths_;
  auto time = [this](const Request&, const Form&) {
    return Answer({{"serverTime", venue_.NowMs()}});
  };
  venue_.Serve("GET", p.time, time);
  // The spot kind answers its clock on this path as well as on p.time, with the same handler.
  if (!Futures()) venue_.Serve("GET", "/api/v3/time", time);

  venue_.Serve("GET", p.exchange_info, [this](const Request&, const Form& params) {
    std::string only = params.Get("symbol");
    std::vector<sim::SymbolListing> symbols = engine().Symbols();
    if (!only.empty()) {
      // An unknown symbol leaves the list empty, and that is how it is detected. Without a symbol,
      // an exchange that has no markets answers an empty list and no error.
      std::erase_if(symbols, [&](const sim::SymbolListing& s) { return s.symbol != only; });
      if (symbols.empty()) return Fail(400, -1121, "Invalid symbol.");
    }
    if (Futures()) return Answer(binance::FuturesExchangeInfo(symbols, venue_.NowMs(), Coin()));
    return Answer(binance::ExchangeInfo(symbols, venue_.NowMs()));
  });

  venue_.Serve("GET", p.klines, [this](const Request&, const Form& params) {
    if (params.Get("symbol").empty()) return Missing("symbol");
    if (params.Get("interval").empty()) return Missing("interval");
    // The symbol is checked before the interval, so a request with both wrong gets -1121 and not
    // -1120.
    auto market = engine().Snapshot(params.Get("symbol"));
    if (!market) return Fail(400, -1121, "Invalid symbol.");
    auto interval = binance::IntervalMs(params.Get("interval"));
    if (!interval) return Fail(400, -1120, "Invalid interval.");
    // A limit out of range is moved to the nearest bound and not refused: 0 becomes 1 and 5000
    // becomes 1000.
    int64_t limit = std::clamp<int64_t>(ReadInt(params, "limit", 500), 1, 1000);
    OJson rows = OJson::array();
    for (const sim::Candle& c : sim::Aggregate(market->candles, *interval, limit)) {
      rows.push_back(binance::KLineRow(c, *interval));
    }
    return Answer(rows);
  });

  venue_.Serve("GET", p.ticker, [this](const Request&, const Form& params) {
    auto item = [this](const sim::Market& market) {
      return Futures() ? binance::FuturesBookTickerItem(market, venue_.NowMs(), Coin())
                       : binance::BookTickerItem(market);
    };
    std::string only = params.Get("symbol");
    // The coin-margined kind answers a list even for one symbol.
    if (!only.empty()) {
      auto market = engine().Snapshot(only);
      if (!market) return Fail(400, -1121, "Invalid symbol.");
      return Answer(Coin() ? OJson::array({item(*market)}) : item(*market));
    }
    OJson items = OJson::array();
    for (const sim::SymbolListing& listing : engine().Symbols()) {
      // A symbol without a snapshot is left out of the list, and the rest are still answered.
      if (auto market = engine().Snapshot(listing.symbol)) items.push_back(item(*market));
    }
    return Answer(items);
  });

  venue_.Serve("GET", p.depth, [this](const Request&, const Form& params) {
    if (params.Get("symbol").empty()) return Missing("symbol");
    auto market = engine().Snapshot(params.Get("symbol"));
    if (!market) return Fail(400, -1121, "Invalid symbol.");
    // The clamp must come before the casts to size_t below: a limit of -5 becomes 1 here, whereas
    // the cast alone would turn it into a huge count.
    int64_t limit = std::clamp<int64_t>(ReadInt(params, "limit", 100), 1, 5000);
    if (Futures()) {
      return Answer(binance::FuturesDepthBook(*market, static_cast<size_t>(limit), venue_.NowMs()));
    }
    return Answer(binance::DepthBook(*market, static_cast<size_t>(limit)));
  });
}

void FakeBinance::InstallAccountRest() {
  const BinancePaths& p = paths_;
  Serve("GET", p.account, true, [this](const Request&, const Form&, const std::string& account) {
    return Answer(binance::AccountInfo(engine().Balances(account), venue_.NowMs()));
  });

  Serve("POST", p.order, true,
        [this](const Request&, const Form& params, const std::string& account) {
          sim::OrderRequest r;
          if (auto bad = ReadNewOrder(params, account, r)) return *bad;
          // The amount in quote currency is read here and not by the shared reader's call above,
          // as only the spot order route takes it from the request.
          if (auto bad = ReadDecimal(params, "quoteOrderQty", r.quote_qty)) return *bad;
          std::string resp_type = params.Get("newOrderRespType");
          if (resp_type.empty()) resp_type = "FULL";
          sim::OrderResult result = engine().Place(r);
          if (result.error) return Fail(*result.error);
          // ACK gives the short body. FULL, also the default, gives the long body plus fills, and
          // RESULT or another text gives the long body without them.
          OJson body = binance::NewOrderResult(result.order, resp_type == "ACK");
          if (resp_type == "FULL") {
            OJson fills = OJson::array();
            // An order that has not traded yet has no fills and gets an empty list, so the member
            // is present in each FULL answer.
            for (const sim::Level& fill : result.order.fills) {
              fills.push_back({{"price", binance::Fixed(fill.price)},
                               {"qty", binance::Fixed(fill.qty)},
                               {"commission", binance::Fixed(Decimal())},
                               {"commissionAsset", "BNB"}});
            }
            body["fills"] = fills;
          }
          return Answer(body);
        });

  Serve("DELETE", p.order, true,
        [this](const Request&, const Form& params, const std::string& account) {
          OrderRef ref;
          if (auto bad = ReadOrderRef(params, ref)) return *bad;
          sim::OrderResult result = engine().Cancel(account, ref.symbol, ref.id, ref.client_id);
          if (result.error) return Fail(*result.error);
          std::string cancel_id = params.Get("newClientOrderId");
          // A cancel without its own id gets one made from the order's id: order 42 gives
          // "cancel42".
          if (cancel_id.empty()) cancel_id = "cancel" + std::to_string(result.order.id);
          return Answer(binance::CancelResult(result.order, cancel_id));
        });

  Serve("GET", p.order, true,
        [this](const Request&, const Form& params, const std::string& account) {
          OrderRef ref;
          if (auto bad = ReadOrderRef(params, ref)) return *bad;
          sim::OrderResult result = engine().Query(account, ref.symbol, ref.id, ref.client_id);
          if (result.error) return Fail(*result.error);
          return Answer(binance::OrderItem(result.order));
        });

  InstallOrderLists(p.open_orders, p.all_orders, binance::OrderItem);

  Serve("POST", p.withdraw, true,
        [this](const Request&, const Form& params, const std::string& account) {
          if (params.Get("coin").empty()) return Missing("coin");
          if (params.Get("address").empty()) return Missing("address");
          Decimal amount;
          if (auto bad = ReadDecimal(params, "amount", amount)) return *bad;
          // A zero or negative amount is answered like an absent one, before the engine is asked
          // to move money.
          if (!amount.IsPositive()) return Missing("amount");
          // Withdraw reports failure by returning false, which is answered as too small a balance.
          if (!engine().Withdraw(account, params.Get("coin"), amount)) {
            return Fail(400, -4026, "User has insufficient balance");
          }
          return Answer({{"id", "withdraw" + std::to_string(venue_.NowMs())}});
        });
}

// Spot and futures share these two routes and differ only in `item`, the function that formats one
// order. It is copied into `list`, and `list` into both handlers, because they run long after this
// method has returned.
void FakeBinance::InstallOrderLists(const std::string& open_path, const std::string& all_path,
                                    std::function<OJson(const sim::Order&)> item) {
  auto list = [item](const std::vector<sim::Order>& orders) {
    OJson out = OJson::array();
    for (const sim::Order& o : orders) out.push_back(item(o));
    return Answer(out);
  };
  Serve("GET", open_path, true,
        [this, list](const Request&, const Form& params, const std::string& account) {
          std::string symbol = params.Get("symbol");
          // The symbol is optional for open orders: an empty one skips the check and goes to the
          // engine as it is. The route for all orders requires one.
          if (!symbol.empty() && !engine().Snapshot(symbol)) {
            return Fail(400, -1121, "Invalid symbol.");
          }
          return list(engine().OpenOrders(account, symbol));
        });
  Serve("GET", all_path, true,
        [this, list](const Request&, const Form& params, const std::string& account) {
          std::string symbol = params.Get("symbol");
          if (symbol.empty()) return Missing("symbol");
          if (!engine().Snapshot(symbol)) return Fail(400, -1121, "Invalid symbol.");
          return list(engine().AllOrders(account, symbol));
        });
}

// An account has at most one entry in listen_keys_. POST returns the existing key or makes one,
// PUT confirms it without changing anything, and DELETE drops it, so the next POST makes a new key
// and a new stream path.
void FakeBinance::InstallListenKey() {
  const BinancePaths& p = paths_;
  Serve("POST", p.listen_key, false,
        [this](const Request&, const Form&, const std::string& account) {
          std::string key;
          {
            // The lock covers only the lookup and is released before the server is called to
            // create the stream. It is taken again to store the new key.
            std::lock_guard<std::mutex> lock(lock_);
            auto it = listen_keys_.find(account);
            if (it != listen_keys_.end()) key = it->second;
          }
          if (key.empty()) {
            key = venue_.RandomName(60);  // as long as Binance's keys
            server().Ws("/ws/" + key);    // the stream must exist before the client dials it
            std::lock_guard<std::mutex> lock(lock_);
            listen_keys_[account] = key;
          }
          return Answer({{"listenKey", key}});
        });
  // The futures kinds take no key: an account has one stream.
  auto known_key = [this](const Form& params, const std::string& account) {
    // An account without a stored key fails for each market kind. Spot must name the key exactly.
    // The futures kinds may leave it out, but a key that they do send has to match.
    std::lock_guard<std::mutex> lock(lock_);
    auto it = listen_keys_.find(account);
    return it != listen_keys_.end() &&
           (Futures() ? !params.Has("listenKey") || it->second == params.Get("listenKey")
                      : it->second == params.Get("listenKey"));
  };
  Serve("PUT", p.listen_key, false,
        [this, known_key](const Request&, const Form& params, const std::string& account) {
          // On spot an empty key is a missing parameter, which gets a different error from a wrong
          // one.
          if (!Futures() && params.Get("listenKey").empty()) return Missing("listenKey");
          if (!known_key(params, account))
            return Fail(400, -1125, "This listenKey does not exist.");
          return Answer(OJson::object());
        });
  Serve("DELETE", p.listen_key, false,
        [this, known_key](const Request&, const Form& params, const std::string& account) {
          if (!Futures() && params.Get("listenKey").empty()) return Missing("listenKey");
          if (!known_key(params, account))
            return Fail(400, -1125, "This listenKey does not exist.");
          // The key is read before the entry is erased, because the stream's path is built from it
          // afterwards.
          std::string key = ListenKey(account);
          {
            std::lock_guard<std::mutex> lock(lock_);
            listen_keys_.erase(account);
          }
          WsEndpoint& stream = server().Ws("/ws/" + key);
          // The refusing handler is set before the stream is closed. In the other order, a client
          // that reconnects as soon as it is dropped could get in again on the old path.
          stream.OnConnect([](WsPeer& peer) { peer.Close(); });
          stream.Close();
          return Answer(OJson::object());
        });
}

}  // namespace testkit
