// Conversions between protocol messages and model records.
#include "exchange/proto/convert.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <array>
#include <chrono>
#include <limits>
#include <memory>

#include "exchange/model/order_id.h"
#include "log/mask.h"

namespace exchange::proto {

std::string DecimalText(const Decimal& d) { return d.String(); }

int64_t TimeMillis(Time t) { return UnixMilli(t); }

Time MillisTime(int64_t ms) {
  using std::chrono::milliseconds;
  constexpr int64_t kMax = std::chrono::duration_cast<milliseconds>(Time::duration::max()).count();
  constexpr int64_t kMin = std::chrono::duration_cast<milliseconds>(Time::duration::min()).count();
  if (ms > kMax) return Time::max();
  if (ms < kMin) return Time::min();
  return Time(std::chrono::duration_cast<Time::duration>(milliseconds(ms)));
}

std::string RawText(const Json& raw) {
  try {
    return raw.dump();
  } catch (const Json::exception& e) {
    return e.what();
  }
}

void ToProto(const SymbolInfo& info, pb::SymbolInfo* out) {
  out->set_symbol(info.Symbol().String());
  out->set_base(info.Base());
  out->set_quote(info.Quote());
  out->set_contractsize(DecimalText(info.ContractSize()));
}

void ToProto(const Ticker& ticker, pb::Ticker* out) {
  out->set_symbol(ticker.Symbol.String());
  out->set_bidprice(DecimalText(ticker.BidPrice));
  out->set_bidqty(DecimalText(ticker.BidQty));
  out->set_askprice(DecimalText(ticker.AskPrice));
  out->set_askqty(DecimalText(ticker.AskQty));
  out->set_closeprice(DecimalText(ticker.ClosePrice));
  out->set_createtime(TimeMillis(ticker.CreateTime));
}

void ToProto(const KLine& kline, pb::KLine* out) {
  out->set_symbol(kline.Symbol.String());
  out->set_interval(kline.Interval.String());
  out->set_amount(DecimalText(kline.Amount));
  out->set_count(kline.Count);
  out->set_open(DecimalText(kline.Open));
  out->set_close(DecimalText(kline.Close));
  out->set_low(DecimalText(kline.Low));
  out->set_high(DecimalText(kline.High));
  out->set_volume(DecimalText(kline.Volume));
  out->set_average(DecimalText(kline.Average));
  out->set_starttime(TimeMillis(kline.StartTime));
}

namespace {

// Price and amount of each level; extra values are the exchange's business
// and a level without both is no level.
void LevelsToProto(const std::vector<DepthLevel>& levels,
                   google::protobuf::RepeatedPtrField<pb::DepthItem>* out) {
  for (const DepthLevel& level : levels) {
    if (level.size() < 2) continue;
    pb::DepthItem* item = out->Add();
    item->set_price(DecimalText(level[0]));
    item->set_amount(DecimalText(level[1]));
  }
}

}  // namespace

void ToProto(const Depth& depth, pb::Depth* out) {
  out->set_symbol(depth.Symbol.String());
  LevelsToProto(depth.Bids, out->mutable_bids());
  LevelsToProto(depth.Asks, out->mutable_asks());
}

void ToProto(const Balance& balance, pb::Balance* out) {
  out->set_asset(balance.Asset);
  out->set_free(DecimalText(balance.Free));
  out->set_locked(DecimalText(balance.Locked));
  out->set_volume(DecimalText(balance.Volume));
  out->set_raw(RawText(balance.Raw));
}

void ToProto(const Holding& holding, pb::Holding* out) {
  out->set_symbol(holding.Symbol.String());
  out->set_amount(DecimalText(holding.Amount));
  out->set_position(holding.Position);
  out->set_avgprice(DecimalText(holding.AvgPrice));
  out->set_lever(static_cast<int32_t>(holding.Lever));
  out->set_deposit(DecimalText(holding.Deposit));
  out->set_upl(DecimalText(holding.Upl));
  out->set_raw(RawText(holding.Raw));
}

void ToProto(const Transfer& transfer, pb::Transfer* out) {
  out->set_id(transfer.ID);
  out->set_side(transfer.Side);
  out->set_asset(transfer.Asset);
  out->set_amount(DecimalText(transfer.Amount));
  out->set_fee(DecimalText(transfer.Fee));
  out->set_address(transfer.Address);
  out->set_status(transfer.Status);
  out->set_raw(RawText(transfer.Raw));
}

void ToProto(const OrderResponse& order, pb::OrderResponse* out) {
  out->set_symbol(order.Symbol.String());
  out->set_type(order.Type);
  out->set_clientorderid(order.ClientOrderID);
  out->set_side(order.Side);
  out->set_offset(order.Offset);
  out->set_position(order.Position);
  out->set_lever(static_cast<int32_t>(order.Lever));
  out->set_quantity(DecimalText(order.Quantity));
  out->set_price(DecimalText(order.Price));
  out->set_orderid(order.OrderID);
  out->set_executedqty(DecimalText(order.ExecutedQty));
  out->set_avgprice(DecimalText(order.AvgPrice));
  out->set_cumquote(DecimalText(order.CumQuote));
  out->set_status(order.Status);
  out->set_raw(order.Raw.Text());
}

void ToProto(const AccountInfo& info, pb::AccountInfo* out) {
  out->set_info(RawText(info.AsJson()));
}

void ToProto(const Withdrawal& result, pb::Tx* out) {
  out->set_txid(result.TxID);
  out->set_raw(RawText(result.Raw.AsJson()));
}

Symbol SymbolFromText(std::string_view text) { return ParseSymbol(text); }

Result<Duration> IntervalFromText(std::string_view text) { return StringInterval(text); }

Result<Decimal> DecimalFromText(std::string_view text) { return Decimal::Parse(text); }

Result<ValueMap> OptionsFromText(std::string_view text) {
  if (text.empty()) return ValueMap();
  return ValueMap::Parse(text);
}

Result<OrderRequest> FromProto(const pb::OrderRequest& request) {
  OrderRequest order;
  order.Symbol = SymbolFromText(request.symbol());
  order.Type = request.type();
  order.ClientOrderID = request.clientorderid();
  order.Side = request.side();
  order.Offset = request.offset();
  order.Lever = request.lever();
  struct Field {
    const char* name;
    const std::string& text;
    Decimal& value;
  };
  const std::array<Field, 3> decimals = {{{"invest", request.invest(), order.Invest},
                                          {"quantity", request.quantity(), order.Quantity},
                                          {"price", request.price(), order.Price}}};
  for (const Field& f : decimals) {
    Result<Decimal> d = DecimalFromText(f.text);
    if (!d.ok()) return Errorf("parse %v fail with %v", f.name, d.err());
    f.value = std::move(d).value();
  }
  Result<ValueMap> options = OptionsFromText(request.options());
  if (!options.ok()) return Errorf("parse options fail with %v", options.err());
  order.Options = std::move(options).value();
  if (order.ClientOrderID.empty()) order.ClientOrderID = NewOrderID();
  return order;
}

namespace {

bool IsSecretField(const std::string& name) {
  return name == "apisec" || name == "apipass" || name == "prikey" || name == "password" ||
         name == "code";
}

void MaskSecrets(google::protobuf::Message* message) {
  const google::protobuf::Descriptor* descriptor = message->GetDescriptor();
  const google::protobuf::Reflection* reflection = message->GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = descriptor->field(i);
    if (field->is_repeated()) continue;
    if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (reflection->HasField(*message, field))
        MaskSecrets(reflection->MutableMessage(message, field));
    } else if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING &&
               IsSecretField(field->name())) {
      reflection->SetString(message, field, logging::Mask(reflection->GetString(*message, field)));
    }
  }
}

}  // namespace

std::string RequestJSON(const google::protobuf::Message& request) {
  std::unique_ptr<google::protobuf::Message> copy(request.New());
  copy->CopyFrom(request);
  MaskSecrets(copy.get());
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  std::string out;
  auto status = google::protobuf::util::MessageToJsonString(*copy, &out, options);
  if (!status.ok()) return std::string(status.message());
  return out;
}

}  // namespace exchange::proto
