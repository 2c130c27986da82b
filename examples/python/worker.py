#!/usr/bin/env python3
"""An example trading robot for the tarnwell host.

It finds the host's services in its environment, bootstraps Binance spot
("ba-sp"), streams tickers for a few seconds, lists k-lines and the order
book, opens a wallet with the credentials of the wallet configuration file,
buys with a limit order that fills at once, prints the wallet events and the
balances, and exits 0.

Run it under the host, for example against the offline simulator:
    tarnwell -wallet-conf conf/wallet.json exec python3 examples/python/worker.py
"""
import json
import os
import sys
import threading
import time
from decimal import Decimal

import grpc

# Stubs generated from exchange/proto/exchange.proto and runner/proto/runner.proto
# at build time (build/python); PYTHONPATH or the default below finds them.
sys.path.append(os.environ.get("TARNWELL_PYTHON_STUBS",
                               os.path.join(os.path.dirname(__file__), "../../build/python")))
from exchange.proto import exchange_pb2 as ex  # noqa: E402
from exchange.proto import exchange_pb2_grpc as ex_grpc  # noqa: E402
from runner.proto import runner_pb2 as rn  # noqa: E402
from runner.proto import runner_pb2_grpc as rn_grpc  # noqa: E402

SYMBOL = os.environ.get("EXAMPLE_SYMBOL", "ba-sp.BTCUSDT")
TICKER_SECONDS = float(os.environ.get("EXAMPLE_TICKER_SECONDS", "3"))


def say(*parts):
    print("worker:", *parts, flush=True)


def main():
    runner = rn_grpc.RunnerStub(grpc.insecure_channel(os.environ["RUNNER_SERVER"]))
    market = ex_grpc.MarketStub(grpc.insecure_channel(os.environ["MARKET_SERVER"]))
    wallet = ex_grpc.WalletStub(grpc.insecure_channel(os.environ["WALLET_SERVER"]))

    # 1. Bootstrap the exchange: the host creates and starts its connector.
    exchange_key = SYMBOL.split(".")[0]
    runner.Bootstrap(rn.BootstrapArg(exchanges=[exchange_key]))
    say("bootstrapped", exchange_key)

    # 2. Live tickers.
    market.StartCacheTicker(ex.TickerArg(symbol=SYMBOL))
    tickers = market.MonitorTicker(ex.TickerArg(symbol=SYMBOL))
    threading.Timer(TICKER_SECONDS, tickers.cancel).start()
    count = 0
    try:
        for t in tickers:
            count += 1
            say(f"ticker {t.symbol} bid {t.bidPrice} x {t.bidQty}  ask {t.askPrice} x {t.askQty}")
    except grpc.RpcError as err:
        if err.code() != grpc.StatusCode.CANCELLED:
            raise
    say(f"{count} tickers in {TICKER_SECONDS:g}s")

    # 3. Recent candles and the order book.
    klines = market.ListKLine(ex.KLineArg(symbol=SYMBOL, interval="1min", limit=3)).klines
    for k in klines:
        say(f"kline {k.interval} open {k.open} high {k.high} low {k.low} close {k.close}")
    market.StartCacheDepth(ex.DepthArg(symbol=SYMBOL))
    depth = market.LoadLatestDepth(ex.DepthArg(symbol=SYMBOL))
    for _ in range(50):  # the first book arrives on the stream shortly after the start
        if depth.asks:
            break
        time.sleep(0.1)
        depth = market.LoadLatestDepth(ex.DepthArg(symbol=SYMBOL))
    if depth.bids and depth.asks:
        say(f"depth best bid {depth.bids[0].price} best ask {depth.asks[0].price}")

    # 4. A wallet from the credentials in the wallet configuration file.
    with open(os.environ["WALLET_CONFIG_FILE"]) as conf:
        creds = json.load(conf)[exchange_key]
    obj = wallet.NewWallet(ex.NewWalletArg(type=exchange_key, apikey=creds["apikey"],
                                           apisec=creds["apisec"])).objectID
    say("wallet", obj)

    events = wallet.Monitor(ex.MonitorArg(wallet=ex.Object(objectID=obj)))
    done = threading.Event()

    def watch():
        try:
            for e in events:
                what = e.asset or e.clientOrderID or f"{e.position} {e.symbol}"
                say(f"event {e.event} {what}")
                if e.event == "order_done":
                    done.set()
        except grpc.RpcError:
            pass

    threading.Thread(target=watch, daemon=True).start()
    time.sleep(0.5)  # let the event stream register before trading

    # 5. Buy a little with a limit price at the best ask, so that it fills.
    ticker = market.LoadLatestTicker(ex.TickerArg(symbol=SYMBOL))
    price = Decimal(ticker.askPrice) if ticker.askPrice else Decimal(depth.asks[0].price)
    order = wallet.PlaceOrder(ex.OrderRequest(
        wallet=ex.Object(objectID=obj), symbol=SYMBOL, type="LIMIT.GTC", side="Buy",
        invest="0", quantity="0.01", price=str(price)))
    say(f"order {order.clientOrderID} {order.side} {order.quantity} at {order.price}: {order.status}")
    if not done.wait(10):
        say("the order did not fill in time")
        return 1
    # The wallet's order cache knows the order by the exchange's order id.
    final = wallet.QueryOrder(ex.QueryOrderArg(wallet=ex.Object(objectID=obj), symbol=SYMBOL,
                                               clientOrderID=order.clientOrderID,
                                               orderID=order.orderID))
    say(f"order {final.clientOrderID}: {final.status}, filled {final.executedQty}")

    # 6. Balances after the trade.
    balances = wallet.ListBalance(ex.ListBalanceArg(wallet=ex.Object(objectID=obj), sync=True))
    for asset, b in sorted(balances.balances.items()):
        say(f"balance {asset} free {b.free} locked {b.locked}")
    events.cancel()
    say("done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
