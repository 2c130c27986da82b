// Inflation and decoding of Huobi's stream frames, one walk per frame.
#include "exchange/huobi/messages.h"

#include <zlib.h>

#include <algorithm>

#include "exchange/codec/frame_reader.h"
#include "exchange/net/gzip.h"

namespace exchange::huobi {
using namespace frame;  // NOLINT: the readers are this file's vocabulary

namespace {

// One inflater and its output buffer per read thread, reset for every frame.
class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  Result<std::string_view> Inflate(std::string_view in) {
    if (!ok_) return Error::New("gzip: cannot initialise zlib");
    if (in.size() < 2 || static_cast<unsigned char>(in[0]) != 0x1f ||
        static_cast<unsigned char>(in[1]) != 0x8b) {
      return Error::New("gzip: invalid header");
    }
    inflateReset(&zs_);
    if (out_.size() < 4096 + kWsPayloadPadding) out_.resize(4096 + kWsPayloadPadding);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    size_t used = 0;
    for (;;) {
      if (out_.size() - kWsPayloadPadding == used) {
        if (used >= kGZipMaxOutput) return Errorf("gzip: output exceeds %v bytes", kGZipMaxOutput);
        out_.resize(std::min(used * 2, kGZipMaxOutput) + kWsPayloadPadding);
      }
      zs_.next_out = reinterpret_cast<Bytef*>(out_.data() + used);
      zs_.avail_out = static_cast<uInt>(out_.size() - kWsPayloadPadding - used);
      int rc = inflate(&zs_, Z_NO_FLUSH);
      used = out_.size() - kWsPayloadPadding - zs_.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc == Z_BUF_ERROR && zs_.avail_in == 0) return Error::New("gzip: unexpected EOF");
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Errorf("gzip: %v", zs_.msg != nullptr ? zs_.msg : "invalid data");
      }
      if (zs_.avail_in == 0 && zs_.avail_out != 0) return Error::New("gzip: unexpected EOF");
    }
    return std::string_view(out_.data(), used);
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
  std::string out_;
};

template <class F>
Error EachTopMember(std::string_view payload, F&& member) {
  return frame::EachTopMember(payload, kWsPayloadPadding, std::forward<F>(member));
}

// The members of the head; `tick` reads "tick".
template <class Tick>
Error ReadHead(std::string_view text, WebSocketResponseBase& head, Tick&& tick) {
  return EachTopMember(text, [&](std::string_view key, od::value value) -> Error {
    if (key == "ping") return ReadInt(value, head.Ping);
    if (key == "ch") return ReadText(value, head.Channel);
    if (key == "ts") return ReadInt(value, head.Timestamp);
    if (key == "status") return ReadText(value, head.Status);
    if (key == "subbed") return ReadText(value, head.Subbed);
    if (key == "err-code") return ReadText(value, head.ErrCode);
    if (key == "err-msg") return ReadText(value, head.ErrMsg);
    if (key != "tick") return {};
    head.HasTick = true;
    return tick(value);
  });
}

// A list of decimals ([price, size]).
Error ReadDecimals(od::value value, std::vector<Decimal>& out) {
  od::array items;
  if (auto e = value.get_array().get(items); e) return Fail(e);
  out.reserve(2);
  for (auto item : items) {
    od::value v;
    if (auto e = item.get(v); e) return Fail(e);
    if (Error err = ReadDecimal(v, out.emplace_back())) return err;
  }
  return {};
}

}  // namespace

Result<std::string_view> InflateFrame(std::string_view frame) {
  thread_local Inflater inflater;
  return inflater.Inflate(frame);
}

Error MarketValue::Decode(std::string_view payload) {
  auto text = InflateFrame(payload);
  if (!text.ok()) return text.err();
  Text = *text;
  return DecodeText(Text);
}

Error DepthRaw::DecodeText(std::string_view text) {
  Depth& d = *Data;
  return ReadHead(text, Head, [&](od::value tick) {
    return EachMember(tick, [&](std::string_view k, od::value v) -> Error {
      if (k == "bids") return ReadLevels(v, d.Bids);
      if (k == "asks") return ReadLevels(v, d.Asks);
      if (k == "version") return ReadInt(v, Version);
      return {};
    });
  });
}

Error KLineRaw::DecodeText(std::string_view text) {
  KLineData& t = Tick;
  return ReadHead(text, Head, [&](od::value tick) {
    return EachMember(tick, [&](std::string_view k, od::value v) -> Error {
      if (k == "id") return ReadInt(v, t.Id);
      if (k == "mrid") return ReadInt(v, t.Mrid);
      if (k == "amount") return ReadDecimal(v, t.Amount);
      if (k == "count") return ReadInt(v, t.Count);
      if (k == "open") return ReadDecimal(v, t.Open);
      if (k == "close") return ReadDecimal(v, t.Close);
      if (k == "low") return ReadDecimal(v, t.Low);
      if (k == "high") return ReadDecimal(v, t.High);
      if (k == "vol") return ReadDecimal(v, t.Vol);
      return {};
    });
  });
}

Error SpotTickerRaw::DecodeText(std::string_view text) {
  Ticker& t = *Data;
  return ReadHead(text, Head, [&](od::value tick) {
    return EachMember(tick, [&](std::string_view k, od::value v) -> Error {
      if (k == "symbol") return ReadText(v, TickSymbol);
      if (k == "bid") return ReadDecimal(v, t.BidPrice);
      if (k == "bidSize") return ReadDecimal(v, t.BidQty);
      if (k == "ask") return ReadDecimal(v, t.AskPrice);
      if (k == "askSize") return ReadDecimal(v, t.AskQty);
      if (k == "close") return ReadDecimal(v, t.ClosePrice);
      return {};
    });
  });
}

Error SwapTickerMessageResponse::DecodeText(std::string_view text) {
  return ReadHead(text, Head, [&](od::value tick) {
    return EachMember(tick, [&](std::string_view k, od::value v) -> Error {
      if (k == "ch") return ReadText(v, TickChannel);
      if (k == "id") return ReadInt(v, Id);
      if (k == "mrid") return ReadInt(v, Mrid);
      if (k == "ts") return ReadInt(v, TickTs);
      if (k == "bid") return ReadDecimals(v, Bid);
      if (k == "ask") return ReadDecimals(v, Ask);
      return {};
    });
  });
}

Error SwapNotifyValue::Decode(std::string_view payload) {
  auto text = InflateFrame(payload);
  if (!text.ok()) return text.err();
  Text.assign(text->data(), text->size());
  return base::JsonEventValue::Decode(*text);
}

}  // namespace exchange::huobi
