// The fake OKEx's REST paths: public data, the account and trading.
#include "testkit/okex/fake.h"

namespace testkit {

using OJson = nlohmann::ordered_json;
using sim::Decimal;

namespace {

Reply Answer(const OJson& data) {
  Reply reply;
  reply.body = OJson{{"code", "0"}, {"msg", ""}, {"data", data}}.dump();
  return reply;
}

Reply Empty(const std::string& name) {
  return FakeOKEx::Error(400, "50014", "Parameter " + name + " can not be empty.");
}

Reply NoInstrument() { return FakeOKEx::Error(200, "51001", "Instrument ID does not exist"); }

// An operation on orders refused per order: "code" "1" and the reason in "data".
Reply Refused(const std::string& ord_id, const std::string& cl_ord_id, const std::string& s_code,
              const std::string& s_msg) {
  Reply reply;
  reply.body =
      OJson{
          {"code", "1"},
          {"msg", "Operation failed."},
          {"data",
           OJson::array(
               {{{"clOrdId", cl_ord_id}, {"ordId", ord_id}, {"sCode", s_code}, {"sMsg", s_msg}}})}}
          .dump();
  return reply;
}

int64_t BarMs(const std::string& bar) {
  static const std::map<std::string, int64_t> kBars = {
      {"1m", 60000},    {"3m", 180000},    {"5m", 300000},    {"15m", 900000},
      {"30m", 1800000}, {"1H", 3600000},   {"2H", 7200000},   {"4H", 14400000},
      {"1D", 86400000}, {"1W", 604800000}, {"1M", 2592000000}};
  auto it = kBars.find(bar);
  return it == kBars.end() ? 0 : it->second;
}

std::string Str(const OJson& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void FakeOKEx::InstallPublicRest() {
  venue_.Serve("GET", "/api/v5/public/time", [this](const Request&, const Form&) {
    return Answer(OJson::array({{{"ts", std::to_string(venue_.NowMs())}}}));
  });
  venue_.Serve("GET", "/api/v5/public/instruments", [this](const Request&, const Form& params) {
    std::string type = params.Get("instType");
    if (type.empty()) return Empty("instType");
    OJson data = OJson::array();
    if (type == InstType()) {
      for (const sim::SymbolListing& l : engine().Symbols()) data.push_back(Instrument(l));
    }
    return Answer(data);
  });
  venue_.Serve("GET", "/api/v5/market/tickers", [this](const Request&, const Form& params) {
    std::string type = params.Get("instType");
    if (type.empty()) return Empty("instType");
    OJson data = OJson::array();
    if (type == InstType()) {
      for (const sim::SymbolListing& l : engine().Symbols()) {
        if (auto m = engine().Snapshot(l.symbol)) data.push_back(Ticker(*m));
      }
    }
    return Answer(data);
  });
  // Index and mark-price candles: ts, o, h, l, c, confirm; newest first.
  auto candles = [this](const Request&, const Form& params) {
    std::string inst = params.Get("instId");
    if (inst.empty()) return Empty("instId");
    std::string bar = params.Get("bar").empty() ? "1m" : params.Get("bar");
    int64_t ms = BarMs(bar);
    if (ms == 0) return Error(400, "51000", "Parameter bar error");
    auto market = engine().Snapshot(inst);
    if (!market) return NoInstrument();
    size_t limit = params.Get("limit").empty() ? 100 : std::stoul(params.Get("limit"));
    auto rows = sim::Aggregate(market->candles, ms, limit);
    OJson data = OJson::array();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      data.push_back({std::to_string(it->open_time), it->open.String(), it->high.String(),
                      it->low.String(), it->close.String(), it == rows.rbegin() ? "0" : "1"});
    }
    return Answer(data);
  };
  venue_.Serve("GET", "/api/v5/market/index-candles", candles);
  venue_.Serve("GET", "/api/v5/market/mark-price-candles", candles);
}

void FakeOKEx::InstallAccountRest() {
  Private("GET", "/api/v5/account/config",
          [this](const Request&, const Form&, const std::string& account) {
            return Answer(OJson::array({{{"uid", "44705892343619584"},
                                         {"acctLv", Level(account)},
                                         {"posMode", "net_mode"},
                                         {"autoLoan", false},
                                         {"greeksType", "PA"},
                                         {"level", "Lv1"},
                                         {"levelTmp", ""},
                                         {"ctIsoMode", "automatic"},
                                         {"mgnIsoMode", "automatic"}}}));
          });
  Private("GET", "/api/v5/account/balance",
          [this](const Request&, const Form&, const std::string& account) {
            OJson details = OJson::array();
            Decimal total;
            for (const auto& [ccy, b] : engine().Balances(account)) {
              details.push_back(BalanceDetail(account, ccy, b));
              total += b.free + b.locked;
            }
            return Answer(OJson::array({{{"adjEq", ""},
                                         {"details", details},
                                         {"imr", ""},
                                         {"isoEq", "0"},
                                         {"mgnRatio", ""},
                                         {"mmr", ""},
                                         {"notionalUsd", ""},
                                         {"ordFroz", ""},
                                         {"totalEq", total.String()},
                                         {"uTime", std::to_string(venue_.NowMs())}}}));
          });
  if (!Swap()) return;
  Private("GET", "/api/v5/account/positions",
          [this](const Request&, const Form&, const std::string& account) {
            OJson data = OJson::array();
            for (const sim::Position& p : engine().Positions(account)) {
              if (!p.amount.IsZero()) data.push_back(PositionRecord(p));
            }
            return Answer(data);
          });
  Private("POST", "/api/v5/account/set-leverage",
          [this](const Request& request, const Form&, const std::string& account) {
            OJson body = OJson::parse(request.body, nullptr, false);
            if (body.is_discarded() || !body.is_object())
              return Error(400, "50002", "Json data format error");
            for (const char* key : {"lever", "mgnMode"}) {
              if (Str(body, key).empty()) return Empty(key);
            }
            std::string inst = Str(body, "instId");
            if (!engine().Snapshot(inst)) return NoInstrument();
            int lever = 0;
            try {
              lever = std::stoi(Str(body, "lever"));
            } catch (const std::exception&) {
              return Error(400, "51000", "Parameter lever error");
            }
            if (auto reject = engine().SetLeverage(account, inst, lever)) {
              return Error(200, "59102", reject->msg);
            }
            return Answer(OJson::array({{{"instId", inst},
                                         {"lever", Str(body, "lever")},
                                         {"mgnMode", Str(body, "mgnMode")},
                                         {"posSide", ""}}}));
          });
}

void FakeOKEx::InstallTradeRest() {
  Private("POST", "/api/v5/trade/order",
          [this](const Request& request, const Form&, const std::string& account) {
            OJson body = OJson::parse(request.body, nullptr, false);
            if (body.is_discarded() || !body.is_object()) {
              return Error(400, "50002", "Json data format error");
            }
            for (const char* key : {"instId", "tdMode", "side", "ordType", "sz"}) {
              if (Str(body, key).empty()) return Empty(key);
            }
            const std::string inst = Str(body, "instId");
            if (!engine().Snapshot(inst)) return NoInstrument();
            const std::string td_mode = Str(body, "tdMode");
            if (td_mode != "cash" && td_mode != "cross" && td_mode != "isolated") {
              return Error(400, "51000", "Parameter tdMode error");
            }
            std::string ord_type = Str(body, "ordType");
            sim::OrderRequest order;
            order.account = account;
            order.symbol = inst;
            order.side = Str(body, "side") == "buy" ? sim::Side::kBuy : sim::Side::kSell;
            order.client_id = Str(body, "clOrdId");
            if (ord_type == "market") {
              order.type = "MARKET";
            } else if (ord_type == "limit" || ord_type == "post_only" || ord_type == "fok" ||
                       ord_type == "ioc") {
              order.type = "LIMIT";
              order.time_in_force = ord_type == "fok" ? "FOK" : ord_type == "ioc" ? "IOC" : "GTC";
              if (Str(body, "px").empty()) return Empty("px");
            } else {
              return Error(400, "51000", "Parameter ordType error");
            }
            auto sz = Decimal::Parse(Str(body, "sz"));
            if (!sz.ok()) return Error(400, "51000", "Parameter sz error");
            if (!Swap() && Str(body, "tgtCcy") == "quote_ccy") {
              order.quote_qty = *sz;
            } else {
              order.qty = *sz;
            }
            if (!Str(body, "px").empty()) {
              auto px = Decimal::Parse(Str(body, "px"));
              if (!px.ok()) return Error(400, "51000", "Parameter px error");
              order.price = *px;
            }
            // The details are filed before the engine tells of the new order.
            sim::OrderResult placed;
            {
              std::lock_guard<std::mutex> lock(lock_);
              extras_[-1] = {ord_type, td_mode, Str(body, "tgtCcy")};
            }
            placed = engine().Place(order);
            {
              std::lock_guard<std::mutex> lock(lock_);
              OrderExtra extra = extras_[-1];
              extras_.erase(-1);
              if (!placed.error) extras_[placed.order.id] = extra;
            }
            if (placed.error) {
              return Refused("", order.client_id, "51008", placed.error->msg);
            }
            return Answer(OJson::array({{{"clOrdId", placed.order.client_id},
                                         {"ordId", std::to_string(placed.order.id)},
                                         {"tag", ""},
                                         {"sCode", "0"},
                                         {"sMsg", "Order placed"}}}));
          });
  Private("GET", "/api/v5/trade/order",
          [this](const Request&, const Form& params, const std::string& account) {
            std::string inst = params.Get("instId");
            if (inst.empty()) return Empty("instId");
            if (!engine().Snapshot(inst)) return NoInstrument();
            std::string ord_id = params.Get("ordId"), cl_ord_id = params.Get("clOrdId");
            if (ord_id.empty() && cl_ord_id.empty()) return Empty("ordId or clOrdId");
            int64_t id = 0;
            if (!ord_id.empty()) {
              auto parsed = EngineOrderId(ord_id);
              if (!parsed) return Error(200, "51603", "Order does not exist");
              id = *parsed;
            }
            auto found = engine().Query(account, inst, id, cl_ord_id);
            if (found.error) return Error(200, "51603", "Order does not exist");
            return Answer(OJson::array({OrderRecord(found.order)}));
          });
  Private("POST", "/api/v5/trade/cancel-order",
          [this](const Request& request, const Form&, const std::string& account) {
            OJson body = OJson::parse(request.body, nullptr, false);
            if (body.is_discarded() || !body.is_object()) {
              return Error(400, "50002", "Json data format error");
            }
            std::string inst = Str(body, "instId");
            if (inst.empty()) return Empty("instId");
            if (!engine().Snapshot(inst)) return NoInstrument();
            std::string ord_id = Str(body, "ordId"), cl_ord_id = Str(body, "clOrdId");
            auto id = ord_id.empty() ? std::optional<int64_t>(0) : EngineOrderId(ord_id);
            auto found = id ? engine().Query(account, inst, *id, cl_ord_id) : sim::OrderResult{};
            if (!id || found.error) {
              return Refused(ord_id, cl_ord_id, "51400",
                             "Cancellation failed as the order does not exist.");
            }
            if (found.order.status == "CANCELED" || found.order.status == "EXPIRED") {
              return Refused(ord_id, cl_ord_id, "51401",
                             "Cancellation failed as the order is already cancelled.");
            }
            if (found.order.status == "FILLED") {
              return Refused(ord_id, cl_ord_id, "51402",
                             "Cancellation failed as the order is already completed.");
            }
            engine().Cancel(account, inst, found.order.id, "");
            return Answer(OJson::array({{{"clOrdId", found.order.client_id},
                                         {"ordId", std::to_string(found.order.id)},
                                         {"sCode", "0"},
                                         {"sMsg", ""}}}));
          });
  auto list = [this](bool open) {
    return [this, open](const Request&, const Form& params, const std::string& account) {
      std::string type = params.Get("instType");
      if (!open && type.empty()) return Empty("instType");
      std::string inst = params.Get("instId");
      if (!inst.empty() && !engine().Snapshot(inst)) return NoInstrument();
      size_t limit = params.Get("limit").empty() ? 100 : std::stoul(params.Get("limit"));
      std::vector<sim::Order> orders =
          open ? engine().OpenOrders(account, inst) : engine().AllOrders(account, inst);
      OJson data = OJson::array();
      // Newest first, as OKEx lists them.
      for (auto it = orders.rbegin(); it != orders.rend() && data.size() < limit; ++it) {
        if (!type.empty() && type != InstType()) break;
        if (!open && it->Working()) continue;
        data.push_back(OrderRecord(*it));
      }
      return Answer(data);
    };
  };
  Private("GET", "/api/v5/trade/orders-pending", list(true));
  Private("GET", "/api/v5/trade/orders-history", list(false));
}

}  // namespace testkit
