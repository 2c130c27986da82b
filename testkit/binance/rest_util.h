// Replies and parameter readers shared by the fake Binance's REST routes.
#pragma once

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "testkit/binance/messages.h"
#include "testkit/server.h"
#include "testkit/venue/form.h"

namespace testkit::binance::rest {

using sim::Decimal;
using OJson = Json;

inline Reply Answer(const OJson& body, int status = 200) {
  Reply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

inline Reply Fail(int status, int code, std::string_view msg) {
  return Answer(binance::ErrorBody(code, msg), status);
}

inline Reply Fail(const sim::Reject& reject) {
  return Fail(reject.status, reject.code, reject.msg);
}

inline Reply Missing(std::string_view name) {
  return Fail(400, -1102,
              "Mandatory parameter '" + std::string(name) +
                  "' was not sent, was empty/null, or malformed.");
}

inline bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A decimal parameter: nullopt and the error reply when present but not a number.
inline std::optional<Reply> ReadDecimal(const Form& params, std::string_view name, Decimal& out) {
  if (!params.Has(name)) return std::nullopt;
  auto parsed = Decimal::Parse(params.Get(name));
  if (!parsed.ok() || parsed->IsNegative()) {
    return Fail(400, -1100,
                "Illegal characters found in parameter '" + std::string(name) +
                    "'; legal range is '^([0-9]{1,20})(\\.[0-9]{1,20})?$'.");
  }
  out = *parsed;
  return std::nullopt;
}

inline int64_t ReadInt(const Form& params, std::string_view name, int64_t fallback) {
  std::string text = params.Get(name);
  if (text.empty()) return fallback;
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return fallback;
  }
}

// The fields every kind of new order shares; the error reply for a missing
// or bad one.
inline std::optional<Reply> ReadNewOrder(const Form& params, const std::string& account,
                                         sim::OrderRequest& r) {
  r.account = account;
  r.symbol = params.Get("symbol");
  if (r.symbol.empty()) return Missing("symbol");
  std::string side = params.Get("side");
  if (side.empty()) return Missing("side");
  if (side != "BUY" && side != "SELL") return Fail(400, -1117, "Invalid side.");
  r.side = side == "BUY" ? sim::Side::kBuy : sim::Side::kSell;
  r.type = params.Get("type");
  if (r.type.empty()) return Missing("type");
  r.time_in_force = params.Get("timeInForce");
  r.client_id = params.Get("newClientOrderId");
  if (auto bad = ReadDecimal(params, "quantity", r.qty)) return bad;
  return ReadDecimal(params, "price", r.price);
}

// The order a request names by "orderId" or "origClientOrderId".
struct OrderRef {
  std::string symbol;
  int64_t id = 0;
  std::string client_id;
};

// Reads the order reference; the error reply when the symbol or both ids are missing.
inline std::optional<Reply> ReadOrderRef(const Form& params, OrderRef& ref) {
  ref.symbol = params.Get("symbol");
  if (ref.symbol.empty()) return Missing("symbol");
  ref.id = ReadInt(params, "orderId", 0);
  ref.client_id = params.Get("origClientOrderId");
  if (ref.id == 0 && ref.client_id.empty()) {
    return Fail(400, -1102,
                "Param 'origClientOrderId' or 'orderId' must be sent, but both were empty/null!");
  }
  return std::nullopt;
}

}  // namespace testkit::binance::rest
