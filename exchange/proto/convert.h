// Conversions between the exchange protocol's messages and the model's
// records, used by the market and wallet services.
//
// Answers cannot fail: decimals become their plain text, times Unix
// milliseconds, raw exchange records their JSON text. Requests can: symbol
// texts always parse, but intervals, decimals and order options may be
// rejected, and the caller wraps the error in its own message.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "exchange/model/account_records.h"
#include "exchange/model/decimal.h"
#include "exchange/model/error.h"
#include "exchange/model/interval.h"
#include "exchange/model/json.h"
#include "exchange/model/market_records.h"
#include "exchange/proto/exchange.pb.h"
#include "exchange/model/symbol.h"
#include "exchange/model/value_map.h"
#include "exchange/wallet.h"

namespace exchange::proto {

// Value rules.
std::string DecimalText(const Decimal& d);
int64_t TimeMillis(Time t);
// Milliseconds as a time; values beyond the nanosecond clock's range stick to
// its ends instead of overflowing.
Time MillisTime(int64_t ms);
// The record's JSON text, "null" for none, the encoder's error text when the
// record cannot be encoded (such as invalid UTF-8 in a raw reply).
std::string RawText(const Json& raw);

// Model to message.
void ToProto(const SymbolInfo& info, pb::SymbolInfo* out);
void ToProto(const Ticker& ticker, pb::Ticker* out);
void ToProto(const KLine& kline, pb::KLine* out);
void ToProto(const Depth& depth, pb::Depth* out);
void ToProto(const Balance& balance, pb::Balance* out);
void ToProto(const Holding& holding, pb::Holding* out);
void ToProto(const Transfer& transfer, pb::Transfer* out);
void ToProto(const OrderResponse& order, pb::OrderResponse* out);
void ToProto(const AccountInfo& info, pb::AccountInfo* out);
void ToProto(const Withdrawal& result, pb::Tx* out);

// Message to model.
Symbol SymbolFromText(std::string_view text);
Result<Duration> IntervalFromText(std::string_view text);
Result<Decimal> DecimalFromText(std::string_view text);
// An empty text is no options; anything but a JSON object text is an error.
Result<ValueMap> OptionsFromText(std::string_view text);
// Fails with "parse invest fail with %v", "parse quantity fail with %v",
// "parse price fail with %v" or "parse options fail with %v"; an empty
// client order id is filled with a new one.
Result<OrderRequest> FromProto(const pb::OrderRequest& request);

// A request as JSON for log lines, with every secret field (API secret,
// passphrase, private key, withdrawal password and code) masked.
std::string RequestJSON(const google::protobuf::Message& request);

}  // namespace exchange::proto
