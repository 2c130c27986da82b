// The market's HTTP endpoints: JSON queries, the WebSocket endpoint and the
// live page, registered under a path prefix on the server's router.
#include <unistd.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "exchange/codec/query.h"
#include "exchange/http_mux.h"
#include "exchange/market.h"
#include "exchange/market_page.h"
#include "exchange/market_ws.h"
#include "exchange/model/json.h"

namespace exchange {
namespace {

// The request's parameters, read the way the replies need them.
class Params {
 public:
  explicit Params(const std::string& query) : pairs_(ParseQuery(query)) {}

  Result<std::string> Text(const std::string& name) const {
    for (const auto& [key, value] : pairs_) {
      if (key == name && !value.empty()) return value;
    }
    return Errorf("%v is required", name);
  }
  Result<Symbol> SymbolOf(const std::string& text) const {
    Symbol s = ParseSymbol(text);
    if (s.Ex.empty() || s.Name.empty()) return Errorf("invalid symbol %v", text);
    return s;
  }
  Result<Symbol> Sym(const std::string& name = "symbol") const {
    auto text = Text(name);
    if (!text.ok()) return text.err();
    return SymbolOf(*text);
  }
  Result<Duration> Interval() const {
    auto text = Text("interval");
    if (!text.ok()) return text.err();
    return StringInterval(*text);
  }
  Result<int> Limit() const {
    for (const auto& [key, value] : pairs_) {
      if (key != "limit") continue;
      bool digits = !value.empty() && value.size() <= 9 &&
                    value.find_first_not_of("0123456789") == std::string::npos;
      if (!digits) return Errorf("limit %v is not a whole number", value);
      return std::stoi(value);
    }
    return 100;
  }
  // `symbol` given once per symbol, or as one comma-separated list.
  Result<std::vector<Symbol>> Symbols() const {
    std::vector<Symbol> out;
    for (const auto& [key, value] : pairs_) {
      if (key != "symbol") continue;
      size_t start = 0;
      while (start <= value.size()) {
        size_t comma = std::min(value.find(',', start), value.size());
        if (comma > start) {
          auto s = SymbolOf(value.substr(start, comma - start));
          if (!s.ok()) return s.err();
          out.push_back(*s);
        }
        start = comma + 1;
      }
    }
    if (out.empty()) return Error::New("symbol is required");
    return out;
  }

 private:
  QueryPairs pairs_;
};

HttpAnswer Answer(Json body) {
  HttpAnswer answer;
  answer.body = body.dump();
  return answer;
}

HttpAnswer Failure(int code, const Error& err) {
  Json body = Json::object();
  body["code"] = code;
  body["message"] = err.Message();
  return Answer(std::move(body));
}

HttpAnswer Success(const char* name, Json value) {
  Json body = Json::object();
  body["code"] = 0;
  body[name] = std::move(value);
  return Answer(std::move(body));
}

// Connectors' own symbol records have no JSON form of their own, so every
// one is written through the plain record.
Json SymbolJSON(const SymbolInfo& info) {
  SymbolInfoImpl plain;
  plain.Ex_ = info.Symbol().Ex;
  plain.Base_ = info.Base();
  plain.Quote_ = info.Quote();
  plain.ContractSize_ = info.ContractSize();
  Json out = Json(plain);
  out["symbol"] = info.Symbol();
  return out;
}

template <class T>
Json RecordOrNull(const std::shared_ptr<const T>& record) {
  return record ? Json(*record) : Json();
}

using Endpoint = HttpAnswer (*)(Market&, const Params&);

HttpAnswer ListSymbolH(Market& m, const Params& p) {
  auto ex = p.Text("ex");
  if (!ex.ok()) return Failure(1100, ex.err());
  auto list = m.ListSymbol(*ex);
  if (!list.ok()) return Failure(2000, list.err());
  Json symbols = Json::array();
  for (const auto& info : *list) {
    if (info) symbols.push_back(SymbolJSON(*info));
  }
  return Success("symbols", std::move(symbols));
}

HttpAnswer LoadSymbolH(Market& m, const Params& p) {
  auto symbol = p.Sym();
  if (!symbol.ok()) return Failure(1100, symbol.err());
  SymbolInfoPtr info = m.LoadSymbol(*symbol);
  if (!info) return Failure(404, Errorf("%v is not found", *symbol));
  return Success("symbol", SymbolJSON(*info));
}

HttpAnswer ListKLineH(Market& m, const Params& p) {
  auto symbol = p.Sym();
  if (!symbol.ok()) return Failure(1100, symbol.err());
  auto interval = p.Interval();
  if (!interval.ok()) return Failure(1100, interval.err());
  auto limit = p.Limit();
  if (!limit.ok()) return Failure(1100, limit.err());
  auto list = m.ListKLine(*symbol, *interval, *limit);
  if (!list.ok()) return Failure(2000, list.err());
  Json klines = Json::array();
  for (const auto& k : *list) klines.push_back(RecordOrNull(k));
  return Success("klines", std::move(klines));
}

HttpAnswer LoadKLineH(Market& m, const Params& p) {
  auto symbol = p.Sym();
  if (!symbol.ok()) return Failure(1100, symbol.err());
  auto interval = p.Interval();
  if (!interval.ok()) return Failure(1100, interval.err());
  auto kline = m.LoadKLine(*symbol, *interval);
  if (!kline.ok()) return Failure(2000, kline.err());
  return Success("kline", RecordOrNull(*kline));
}

HttpAnswer LoadLatestDepthH(Market& m, const Params& p) {
  auto symbol = p.Sym();
  if (!symbol.ok()) return Failure(1100, symbol.err());
  auto depth = m.LoadLatestDepth(*symbol);
  if (!depth.ok()) return Failure(2000, depth.err());
  return Success("depth", RecordOrNull(*depth));
}

HttpAnswer ListLatestTickerH(Market& m, const Params& p) {
  auto symbols = p.Symbols();
  if (!symbols.ok()) return Failure(1100, symbols.err());
  auto tickers = m.ListLatestTicker(*symbols);
  if (!tickers.ok()) return Failure(2000, tickers.err());
  Json out = Json::object();
  for (const auto& [text, t] : *tickers) out[text] = RecordOrNull(t);
  return Success("tickers", std::move(out));
}

HttpAnswer LoadLatestTickerH(Market& m, const Params& p) {
  auto symbol = p.Sym();
  if (!symbol.ok()) return Failure(1100, symbol.err());
  auto ticker = m.LoadLatestTicker(*symbol);
  if (!ticker.ok()) return Failure(2000, ticker.err());
  return Success("ticker", RecordOrNull(*ticker));
}

// Regular-expression characters of a prefix stand for themselves.
std::string Escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

}  // namespace

void Market::Handler(const std::string& prefix, HttpMux& mux) {
  // "/" and "" both mean the root, so "/" + "/market/..." never doubles the slash.
  std::string root = prefix;
  while (!root.empty() && root.back() == '/') root.pop_back();
  root = "^" + Escaped(root);
  std::weak_ptr<Market> weak = weak_from_this();
  const std::pair<const char*, Endpoint> endpoints[] = {
      {"/market/listSymbol(\\?.*)?$", ListSymbolH},
      {"/market/loadSymbol(\\?.*)?$", LoadSymbolH},
      {"/market/listKLine(\\?.*)?$", ListKLineH},
      {"/market/loadKLine(\\?.*)?$", LoadKLineH},
      {"/market/loadLatestDepth(\\?.*)?$", LoadLatestDepthH},
      {"/market/listLatestTicker(\\?.*)?$", ListLatestTickerH},
      {"/market/loadLatestTicker(\\?.*)?$", LoadLatestTickerH},
  };
  for (const auto& [pattern, endpoint] : endpoints) {
    mux.HandleCall(root + pattern, [weak, endpoint = endpoint](const HttpCall& call) {
      auto market = weak.lock();
      if (!market) return Failure(2000, Error::New("market is stopped"));
      return endpoint(*market, Params(call.query));
    });
  }
  mux.HandleUpgrade(root + "/market/ws(\\?.*)?$", [weak](WsUpgrade upgrade) {
    if (auto market = weak.lock()) return market->Ws().HandWs(std::move(upgrade));
    ::close(upgrade.fd);
  });
  mux.HandleCall(root + "/market/?$", [](const HttpCall&) {
    HttpAnswer page;
    page.content_type = "text/html; charset=utf-8";
    page.body = kMarketPage;
    return page;
  });
}

}  // namespace exchange
