#!/usr/bin/env python3
"""Soak worker: runs under tarnwell against tarnwell-sim for a long time and
reports whether the host's memory, threads and descriptors stay put.

It bootstraps "ba-sp", reads every ticker of one symbol from MonitorTicker,
keeps a wallet Monitor open, places a small order every second (alternately a
buy at the ask and a sell at the bid, so both fill and the balances do not
drift), and samples the host process (its parent) from /proc: resident memory,
threads and open descriptors. The first sample is taken after a warm-up, the
last at the end; the summary goes to stdout and the exit status says whether
the targets held (RSS growth under 5%, threads and descriptors unchanged).

Settings (environment): SOAK_SECONDS (default 1800), SOAK_WARMUP (60),
SOAK_SYMBOL ("ba-sp.BTCUSDT"), SOAK_ORDERS (1: an order a second; 0: none,
to tell the order cache's growth from the rest: filled orders stay cached
for six hours, so with orders RSS rises until the first ones are purged).
"""
import json
import os
import sys
import threading
import time
from decimal import Decimal

import grpc

sys.path.append(os.environ.get("TARNWELL_PYTHON_STUBS",
                               os.path.join(os.path.dirname(__file__), "../build/python")))
from exchange.proto import exchange_pb2 as ex  # noqa: E402
from exchange.proto import exchange_pb2_grpc as ex_grpc  # noqa: E402
from runner.proto import runner_pb2 as rn  # noqa: E402
from runner.proto import runner_pb2_grpc as rn_grpc  # noqa: E402

SYMBOL = os.environ.get("SOAK_SYMBOL", "ba-sp.BTCUSDT")
SECONDS = float(os.environ.get("SOAK_SECONDS", "1800"))
WARMUP = float(os.environ.get("SOAK_WARMUP", "60"))
ORDERS = os.environ.get("SOAK_ORDERS", "1") != "0"


def say(*parts):
    print("soak:", *parts, flush=True)


def sample(pid):
    """Resident set (kB), threads and open descriptors of a process."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    names = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                name = comm.read().strip()
        except OSError:  # the thread ended meanwhile
            continue
        names[name] = names.get(name, 0) + 1
    return {"rss_kb": rss, "threads": threads, "fds": fds, "thread_names": names}


class Counter:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def add(self, name, n=1):
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + n

    def get(self, name):
        with self.lock:
            return self.counts.get(name, 0)


def drain(stream, counter, name, key=None):
    try:
        for item in stream:
            counter.add(name)
            if key:
                counter.add(f"{name} {key(item)}")
    except grpc.RpcError as err:
        if err.code() != grpc.StatusCode.CANCELLED:
            counter.add(f"{name} ended {err.code().name}")


def main():
    host = os.getppid()
    runner = rn_grpc.RunnerStub(grpc.insecure_channel(os.environ["RUNNER_SERVER"]))
    market = ex_grpc.MarketStub(grpc.insecure_channel(os.environ["MARKET_SERVER"]))
    wallet = ex_grpc.WalletStub(grpc.insecure_channel(os.environ["WALLET_SERVER"]))
    exchange_key = SYMBOL.split(".")[0]
    runner.Bootstrap(rn.BootstrapArg(exchanges=[exchange_key]))
    market.StartCacheTicker(ex.TickerArg(symbol=SYMBOL))

    counter = Counter()
    tickers = market.MonitorTicker(ex.TickerArg(symbol=SYMBOL))
    threading.Thread(target=drain, args=(tickers, counter, "ticker"), daemon=True).start()

    with open(os.environ["WALLET_CONFIG_FILE"]) as conf:
        creds = json.load(conf)[exchange_key]
    obj = wallet.NewWallet(ex.NewWalletArg(type=exchange_key, apikey=creds["apikey"],
                                           apisec=creds["apisec"])).objectID
    events = wallet.Monitor(ex.MonitorArg(wallet=ex.Object(objectID=obj)))
    threading.Thread(target=drain, args=(events, counter, "event", lambda e: e.event),
                     daemon=True).start()
    target = ex.Object(objectID=obj)

    start = time.monotonic()
    first = None
    orders = failures = 0
    side = "Buy"
    next_order = start
    next_report = start + 300
    while time.monotonic() - start < SECONDS:
        now = time.monotonic()
        if first is None and now - start >= WARMUP:
            first = sample(host)
            first["tickers"] = counter.get("ticker")
            first["at"] = now
            say("first sample", first)
        if ORDERS and now >= next_order:
            next_order += 1.0
            ticker = market.LoadLatestTicker(ex.TickerArg(symbol=SYMBOL))
            price = ticker.askPrice if side == "Buy" else ticker.bidPrice
            try:
                wallet.PlaceOrder(ex.OrderRequest(
                    wallet=target, symbol=SYMBOL, type="LIMIT.GTC", side=side, invest="0",
                    quantity="0.001", price=str(Decimal(price))), timeout=10)
                orders += 1
            except grpc.RpcError as err:
                failures += 1
                say("order failed:", err.code().name, err.details())
            side = "Sell" if side == "Buy" else "Buy"
        if now >= next_report:
            next_report += 300
            say(f"{int(now - start)}s: {orders} orders, {counter.get('ticker')} tickers,",
                sample(host))
        time.sleep(0.2 if not ORDERS else max(0.0, min(next_order - time.monotonic(), 0.2)))

    last = sample(host)
    last["tickers"] = counter.get("ticker")
    last["at"] = time.monotonic()
    if first is None:
        first = last
    seconds = last["at"] - first["at"]
    rate = (last["tickers"] - first["tickers"]) / seconds if seconds > 0 else 0
    growth = (last["rss_kb"] - first["rss_kb"]) / first["rss_kb"] * 100
    say("last sample", last)
    summary = {
        "seconds": round(time.monotonic() - start),
        "tickers_per_s": round(rate),
        "orders": orders,
        "order_failures": failures,
        "order_done_events": counter.get("event order_done"),
        "rss_kb": [first["rss_kb"], last["rss_kb"]],
        "rss_growth_pct": round(growth, 2),
        "rss_kb_per_order": round((last["rss_kb"] - first["rss_kb"]) / orders, 2) if orders else 0,
        "threads": [first["threads"], last["threads"]],
        "fds": [first["fds"], last["fds"]],
        # Which kinds of thread came or went, by name, when the count changed.
        "threads_changed": {
            name: [first["thread_names"].get(name, 0), last["thread_names"].get(name, 0)]
            for name in sorted(set(first["thread_names"]) | set(last["thread_names"]))
            if first["thread_names"].get(name, 0) != last["thread_names"].get(name, 0)
        },
        "ended_streams": {k: v for k, v in counter.counts.items() if " ended " in k},
    }
    say("summary", json.dumps(summary))
    events.cancel()
    tickers.cancel()
    ok = (growth < 5 and first["threads"] == last["threads"] and first["fds"] == last["fds"]
          and failures == 0 and not summary["ended_streams"])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
