// JSON forms of the records.
//
// Each record lists its fields once (Fields below), in the order of its JSON
// keys; the writer and the reader walk that list. Reading uses simdjson On
// Demand, which hands out a number's original text, so decimals are exact.
#include <simdjson.h>

#include <type_traits>

#include "exchange/model/account_records.h"
#include "exchange/model/json_parse.h"
#include "exchange/model/market_records.h"
#include "exchange/model/owner.h"

namespace exchange {
namespace {

namespace od = simdjson::ondemand;

template <class T, class R>
concept Of = std::same_as<std::remove_const_t<T>, R>;

void Fields(Of<Owner> auto& r, auto&& f) {
  f("user_id", r.UserID);
  f("owner_id", r.OwnerID);
  f("owner_type", r.OwnerType);
}

void Fields(Of<Setting> auto& r, auto&& f) {
  f("buy_fee", r.BuyFee);
  f("sell_fee", r.SellFee);
}

void Fields(Of<WalletInfo> auto& r, auto&& f) { f("type", r.Type); }

void Fields(Of<SymbolInfoImpl> auto& r, auto&& f) {
  f("ex", r.Ex_);
  f("base", r.Base_);
  f("quote", r.Quote_);
  f("contract_size", r.ContractSize_);
}

void Fields(Of<Depth> auto& r, auto&& f) {
  f("symbol", r.Symbol);
  f("bids", r.Bids);
  f("asks", r.Asks);
}

void Fields(Of<KLine> auto& r, auto&& f) {
  f("symbol", r.Symbol);
  f("interval", r.Interval);
  f("amount", r.Amount);
  f("count", r.Count);
  f("open", r.Open);
  f("close", r.Close);
  f("low", r.Low);
  f("high", r.High);
  f("volume", r.Volume);
  f("average", r.Average);
  f("start_time", r.StartTime);
  f("update_time", r.UpdateTime);
}

void Fields(Of<Ticker> auto& r, auto&& f) {
  f("symbol", r.Symbol);
  f("bid_price", r.BidPrice);
  f("bid_qty", r.BidQty);
  f("ask_price", r.AskPrice);
  f("ask_qty", r.AskQty);
  f("close_price", r.ClosePrice);
  f("create_time", r.CreateTime);
}

void Fields(Of<Balance> auto& r, auto&& f) {
  f("asset", r.Asset);
  f("free", r.Free);
  f("locked", r.Locked);
  f("volume", r.Volume);
  f("raw", r.Raw);
}

void Fields(Of<Holding> auto& r, auto&& f) {
  f("symbol", r.Symbol);
  f("amount", r.Amount);
  f("position", r.Position);
  f("avg_price", r.AvgPrice);
  f("lever", r.Lever);
  f("deposit", r.Deposit);
  f("upl", r.Upl);
  f("raw", r.Raw);
}

void Fields(Of<Transfer> auto& r, auto&& f) {
  f("id", r.ID);
  f("side", r.Side);
  f("asset", r.Asset);
  f("amount", r.Amount);
  f("fee", r.Fee);
  f("address", r.Address);
  f("status", r.Status);
  f("raw", r.Raw);
}

void Fields(Of<OrderRequest> auto& r, auto&& f) {
  f("symbol", r.Symbol);
  f("type", r.Type);
  f("client_order_id", r.ClientOrderID);
  f("side", r.Side);
  f("offset", r.Offset);
  f("lever", r.Lever);
  f("invest", r.Invest);
  f("quantity", r.Quantity);
  f("price", r.Price);
  f("limit_fee", r.LimitFee);
  f("options", r.Options);
}

void Fields(Of<OrderResponse> auto& r, auto&& f) {
  f("symbol", r.Symbol);
  f("type", r.Type);
  f("client_order_id", r.ClientOrderID);
  f("side", r.Side);
  f("position", r.Position);
  f("offset", r.Offset);
  f("lever", r.Lever);
  f("quantity", r.Quantity);
  f("price", r.Price);
  f("order_id", r.OrderID);
  f("executed_qty", r.ExecutedQty);
  f("avg_price", r.AvgPrice);
  f("cum_quote", r.CumQuote);
  f("status", r.Status);
  f("raw", r.Raw);
}

template <class R>
void Write(Json& j, const R& r) {
  j = Json::object();
  Fields(r, [&j](const char* key, const auto& v) {
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<V, Time>) {
      j[key] = TimeJSON(v);
    } else {
      j[key] = v;
    }
  });
}

Error BadValue(std::string_view key, od::value& v) {
  return Errorf("json: cannot read %v from %v", key, v.raw_json_token());
}

bool IsNull(od::value& v) {
  od::json_type t;
  return !v.type().get(t) && t == od::json_type::null;
}

Error Read(std::string_view, od::value& v, Decimal& out) {
  return out.UnmarshalJSON(v.raw_json_token());
}

// A symbol string is read unescaped, so that one the writer escaped (a
// backslash or quote in a name) reads back the same.
Error Read(std::string_view, od::value& v, Symbol& out) {
  od::json_type type;
  std::string_view raw = v.raw_json_token(), text;
  if (!v.type().get(type) && type == od::json_type::string && !v.get_string().get(text)) {
    Symbol read;
    if (read.UnmarshalJSON(text)) return Errorf("invalid symbol %v", raw);
    out = std::move(read);
    return {};
  }
  return out.UnmarshalJSON(raw);
}

Error Read(std::string_view, od::value& v, Duration& out) {
  return out.UnmarshalJSON(v.raw_json_token());
}

Error Read(std::string_view key, od::value& v, Time& out) {
  if (IsNull(v)) return {};
  int64_t ms;
  if (v.get_int64().get(ms)) return BadValue(key, v);
  out = FromUnixMilli(ms);
  return {};
}

Error Read(std::string_view key, od::value& v, int64_t& out) {
  if (IsNull(v)) return {};
  if (v.get_int64().get(out)) return BadValue(key, v);
  return {};
}

Error Read(std::string_view key, od::value& v, std::string& out) {
  if (IsNull(v)) return {};
  std::string_view s;
  if (v.get_string().get(s)) return BadValue(key, v);
  out = std::string(s);
  return {};
}

// The whole text of a value; scalars end before the next structural character.
bool RawText(od::value& v, std::string_view& raw) {
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t == od::json_type::object) {
    od::object o;
    return !v.get_object().get(o) && !o.raw_json().get(raw);
  }
  if (t == od::json_type::array) {
    od::array a;
    return !v.get_array().get(a) && !a.raw_json().get(raw);
  }
  raw = v.raw_json_token();
  return true;
}

Error Read(std::string_view key, od::value& v, Json& out) {
  std::string_view raw;
  if (!RawText(v, raw)) return BadValue(key, v);
  auto j = ParseJSON(raw);
  if (!j.ok()) return Errorf("json: cannot read %v from %v", key, raw);
  out = std::move(j).value();
  return {};
}

Error Read(std::string_view key, od::value& v, RawJson& out) {
  Json doc;
  if (Error err = Read(key, v, doc)) return err;
  out = doc;
  return {};
}

Error Read(std::string_view key, od::value& v, ValueMap& out) {
  if (IsNull(v)) {
    out = ValueMap();
    return {};
  }
  std::string_view raw;
  if (!RawText(v, raw)) return BadValue(key, v);
  auto m = ValueMap::Parse(raw);
  if (!m.ok()) return m.err();
  out = std::move(m).value();
  return {};
}

Error Read(std::string_view key, od::value& v, std::vector<DepthLevel>& out) {
  if (IsNull(v)) return {};
  od::array levels;
  if (v.get_array().get(levels)) return BadValue(key, v);
  std::vector<DepthLevel> result;
  for (auto level_value : levels) {
    od::array level;
    if (level_value.get_array().get(level)) return Errorf("json: cannot read %v level", key);
    DepthLevel items;
    for (auto item_value : level) {
      if (item_value.error()) return Errorf("json: cannot read %v level", key);
      Decimal d;
      if (Error err = Read(key, item_value.value_unsafe(), d)) return err;
      items.push_back(std::move(d));
    }
    result.push_back(std::move(items));
  }
  out = std::move(result);
  return {};
}

template <class R>
Error ReadRecord(std::string_view text, R& out) {
  thread_local od::parser parser;
  simdjson::padded_string padded(text);
  od::document doc;
  od::object object;
  if (auto e = parser.iterate(padded).get(doc); e) {
    return Errorf("json: invalid record: %v", simdjson::error_message(e));
  }
  if (auto e = doc.get_object().get(object); e) {
    return Errorf("json: invalid record: %v", simdjson::error_message(e));
  }
  R r = out;
  for (auto field_result : object) {
    if (auto e = field_result.error(); e) {
      return Errorf("json: invalid record: %v", simdjson::error_message(e));
    }
    od::field& field = field_result.value_unsafe();
    std::string_view key;
    if (auto e = field.unescaped_key().get(key); e) {
      return Errorf("json: invalid record: %v", simdjson::error_message(e));
    }
    Error err;
    bool done = false;
    Fields(r, [&](std::string_view name, auto& member) {
      if (done || name != key) return;
      done = true;
      err = Read(name, field.value(), member);
    });
    if (err) return err;
  }
  out = std::move(r);
  return {};
}

}  // namespace

void to_json(Json& j, const Owner& r) { Write(j, r); }
void to_json(Json& j, const Setting& r) { Write(j, r); }
void to_json(Json& j, const WalletInfo& r) { Write(j, r); }
void to_json(Json& j, const SymbolInfoImpl& r) { Write(j, r); }
void to_json(Json& j, const Depth& r) { Write(j, r); }
void to_json(Json& j, const KLine& r) { Write(j, r); }
void to_json(Json& j, const Ticker& r) { Write(j, r); }
void to_json(Json& j, const Balance& r) { Write(j, r); }
void to_json(Json& j, const Holding& r) { Write(j, r); }
void to_json(Json& j, const Transfer& r) { Write(j, r); }
void to_json(Json& j, const OrderRequest& r) { Write(j, r); }
void to_json(Json& j, const OrderResponse& r) { Write(j, r); }

Error FromJSON(std::string_view text, Owner& r) { return ReadRecord(text, r); }
Error FromJSON(std::string_view text, Setting& r) { return ReadRecord(text, r); }
Error FromJSON(std::string_view text, WalletInfo& r) { return ReadRecord(text, r); }
Error FromJSON(std::string_view text, SymbolInfoImpl& r) { return ReadRecord(text, r); }
Error FromJSON(std::string_view text, Depth& r) { return ReadRecord(text, r); }
Error FromJSON(std::string_view text, KLine& r) { return ReadRecord(text, r); }
Error FromJSON(std::string_view text, Ticker& r) { return ReadRecord(text, r); }
Error FromJSON(std::string_view text, Balance& r) { return ReadRecord(text, r); }
Error FromJSON(std::string_view text, Holding& r) { return ReadRecord(text, r); }
Error FromJSON(std::string_view text, Transfer& r) { return ReadRecord(text, r); }
Error FromJSON(std::string_view text, OrderRequest& r) { return ReadRecord(text, r); }
Error FromJSON(std::string_view text, OrderResponse& r) { return ReadRecord(text, r); }

Holding Balance::AsHolding(const std::string& ex) const {
  Holding h;
  h.Symbol = exchange::Symbol(ex, Asset + "USDT");
  h.Amount = Free;
  h.Position = std::string(PositionBoth);
  h.Raw = *this;
  return h;
}

}  // namespace exchange
