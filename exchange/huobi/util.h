// Small helpers the Huobi connector's files share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "exchange/model/interval.h"
#include "exchange/model/json.h"
#include "exchange/model/market_records.h"

namespace exchange::huobi {

// The parts of a channel such as "market.btcusdt.kline.1min".
std::vector<std::string_view> Split(std::string_view text, char sep = '.');
// A fresh identifier of a stream command.
std::string NewCid();
// One candle of a REST k-line answer.
KLinePtr RestKLine(const Symbol& symbol, Duration interval, const Json& item);

}  // namespace exchange::huobi
