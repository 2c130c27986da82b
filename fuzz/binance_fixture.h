// Three started Binance connectors ("ba-sp", "ba-uc", "ba-bc") for the fuzz
// targets of the connector's decoders. Each talks to one loopback HTTP
// server that answers every REST path with a valid reply, has its market
// stream keepers set up (the k-line and depth ones with a cache of
// BTCUSDT, "1m") and its wallet side started with one cached order
// ("fuzz1", order id 1). Its keepers are idle: the account keeper is stopped
// after the start, the market keepers point at a closed port and wait an
// hour between attempts, so nothing but the fuzz input reaches a decoder.
#pragma once

#include <memory>
#include <string>

#include "exchange/binance/binance.h"
#include "fuzz/loopback_http.h"

namespace fuzzing {

struct BinanceFixture {
  static constexpr int kKinds = 3;

  LoopbackHttp http;
  std::shared_ptr<exchange::binance::Binance> connectors[kKinds];

  // The connector of kind i % 3.
  exchange::binance::Binance& Kind(unsigned i) { return *connectors[i % kKinds]; }
  // The canned reply of a path, restored after a fuzzed one.
  void Restore(const exchange::binance::BinanceConf& conf, const std::string& path);
};

// Made on first use; lives as long as the process.
BinanceFixture& Binances();

// Answers every REST path of the record with a valid reply of its kind.
void ServeBinance(LoopbackHttp& http, const exchange::binance::BinanceConf& conf);

}  // namespace fuzzing
