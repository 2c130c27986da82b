// What the fuzz targets of the connectors share. Each target starts its
// connectors against a loopback server of canned replies, leaves their
// streams idle, and feeds one decoder per input, picked by the first byte:
// a stream frame decoded by its keeper's message type and handed to the
// keeper's handler, or a REST reply served for the path of the call that
// reads it. The second byte picks the connector (market kind) and, for
// replies, the status (high bit: 400, to reach the error-reply readers).
// Whatever a decoder accepts must be well formed: records print as JSON and
// read back the same, symbols belong to the connector's exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/base/base.h"
#include "exchange/base/hooks.h"
#include "exchange/net/ws.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/loopback_http.h"

namespace fuzzing {

// The decoders every connector target reaches, by the input's first byte;
// a target may add its own from kDecoders on.
enum Decoder : unsigned {
  kTickerFrame,
  kKLineFrame,
  kDepthFrame,
  kAccountFrame,
  kSymbolsReply,
  kTickersReply,
  kKLinesReply,
  kTimeReply,
  kBalancesReply,
  kHoldingsReply,
  kAccountReply,
  kPlaceReply,
  kCancelReply,
  kQueryReply,
  kOpenOrdersReply,
  kAllOrdersReply,
  kDecoders
};

using SymbolMap = std::map<std::string, exchange::SymbolInfoPtr>;

// A loopback server answering each path with its canned valid reply, or the
// fuzz input for the path under test.
class Replies {
 public:
  LoopbackHttp http;

  void Serve(const std::string& path, std::string body);
  void Fuzz(const std::string& path, std::string body, int status);
  void Restore(const std::string& path);

 private:
  std::map<std::string, std::string> canned_;
};

// One started connector as the shared code reaches it.
struct Venue {
  Replies* replies = nullptr;  // the venue's own loopback server
  exchange::base::Base* base = nullptr;
  exchange::base::TickerLoader* tickers = nullptr;
  exchange::base::KLineLoader* klines = nullptr;  // none for a connector without k-lines
  exchange::base::WalletLoader* wallet = nullptr;
  exchange::Symbol symbol;          // the market of the caches and of the order "fuzz1"
  std::string client_id = "fuzz1";  // "fuzz1"'s client order id, where ids must be numbers
  std::string order_id;             // the exchange's id of "fuzz1"; none: no wallet order
  int64_t lever = 5;                // the lever of the orders (0 where leverage is not set)
  std::function<exchange::Result<SymbolMap>()> sync_symbols;
  // The path a reply decoder's call reads; "" when the connector has none.
  std::function<std::string(unsigned decoder)> path;
  // What a decoded frame's records must hold (RoundTrip of each).
  std::function<void(exchange::WsValue&)> check_frame;
};

// A started connector with tickers, k-lines and a wallet as a venue on its
// loopback server; the caller adds what differs (ids, lever, paths, checks).
template <class Connector>
Venue VenueOf(Connector& connector, Replies& replies, exchange::Symbol symbol) {
  Venue v;
  v.replies = &replies;
  v.base = &connector.base();
  v.tickers = &connector;
  v.klines = &connector;
  v.wallet = &connector;
  v.symbol = std::move(symbol);
  v.sync_symbols = [c = &connector] { return c->SyncSymbol(); };
  return v;
}

// Options that start the ticker, k-line and depth caches and a wallet with
// these credentials (the wallet object's other members, as JSON text).
std::string EveryCacheAndWallet(std::string_view credentials);

// Starts a connector with `options` (JSON); a failure ends the run.
template <class Connector>
void Start(Connector& connector, std::string_view options) {
  auto parsed = exchange::ValueMap::Parse(options);
  if (!parsed.ok()) Fault("options", parsed.err().Message());
  if (exchange::Error err = connector.Start(*parsed)) Fault("start", err.Message());
}

// The order "fuzz1" of the venue: a GTC limit buy of 1 at 100.
std::shared_ptr<exchange::OrderRequest> FuzzOrder(const Venue& venue);

// Leaves a started connector's streams idle, so nothing but the fuzz input
// reaches a decoder (the account keeper stopped, the market keepers waiting
// an hour between attempts), caches the venue's 1m k-lines and depth where
// it streams them, and places the order "fuzz1", which must be answered
// with venue.order_id.
void Settle(const Venue& venue);

// A frame as a keeper's read thread hands it over: decoded by the keeper's
// message type (with the padding a received payload has) and, when it
// decodes, given to the keeper's handler; then `check` sees the value.
void Deliver(exchange::WsKeepper& keeper, std::string_view frame,
             const std::function<void(exchange::WsValue&)>& check);

// Deliver for each line of `lines`, without a check.
void DeliverLines(exchange::WsKeepper& keeper, std::string_view lines);

// Makes the call of a reply decoder and checks what it accepts.
void Call(const Venue& venue, unsigned decoder);

// Checks a symbol list: each symbol of the venue's exchange, filed under its
// own text, and rounding that works at whatever precision the reply gave.
void CheckSymbols(const Venue& venue, const SymbolMap& symbols);

// One input of a shared decoder (below kDecoders) against the venue the
// second byte of the input (`pick`) names.
void FuzzShared(std::span<Venue> venues, unsigned decoder, uint8_t pick, std::string_view body);

// The venue `pick` names.
Venue& Pick(std::span<Venue> venues, uint8_t pick);

// A target's started connectors and their venues, made once.
template <class Connector>
struct Targets {
  std::deque<Replies> replies;  // each venue points at its own: never moved
  std::vector<std::shared_ptr<Connector>> connectors;
  std::vector<Venue> venues;

  // Settles the venue and keeps it with its connector.
  void Add(std::shared_ptr<Connector> connector, Venue venue) {
    Settle(venue);
    connectors.push_back(std::move(connector));
    venues.push_back(std::move(venue));
  }
};

// One fuzz input: the decoder (first byte, modulo `decoders`), the venue
// byte and the body after them; none for an input under two bytes.
struct Input {
  unsigned decoder;
  uint8_t pick;
  std::string_view body;
};
std::optional<Input> ReadInput(const uint8_t* data, size_t size, unsigned decoders);

}  // namespace fuzzing
