// The fake Huobi's private streams: the spot version-2 stream (plain text,
// "req" authentication, "accounts.update#2" and "orders#" topics) and the
// contract notification stream (gzip frames, "auth" with the REST names,
// account, position and order topics).
#include "testkit/huobi/fake.h"

namespace testkit {

using OJson = nlohmann::ordered_json;

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void FakeHuobi::InstallPrivateStream() {
  if (Swap()) PrivateStream().CompressFrames(true);
  PrivateStream().OnFrame([this](WsPeer& peer, const std::string& frame) {
    if (Swap()) {
      OnSwapPrivate(peer, frame);
    } else {
      OnSpotPrivate(peer, frame);
    }
  });
}

void FakeHuobi::OnSpotPrivate(WsPeer& peer, const std::string& frame) {
  OJson m = OJson::parse(frame, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return;
  std::string action = m.value("action", "");
  std::string ch = m.value("ch", "");
  if (action == "pong") return;
  if (action == "req" && ch == "auth") {
    OJson params = m.value("params", OJson::object());
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const char* name :
         {"accessKey", "signatureMethod", "signatureVersion", "timestamp", "signature"}) {
      if (params.contains(name) && params[name].is_string()) {
        pairs.emplace_back(name, params[name].get<std::string>());
      }
    }
    auto handshakes = PrivateStream().Handshakes();
    std::string host = peer.Id() >= 1 && static_cast<size_t>(peer.Id()) <= handshakes.size()
                           ? handshakes[peer.Id() - 1].Header("Host")
                           : "";
    std::string account;
    auto refused = params.value("authType", "") != "api"
                       ? std::optional<std::string>("authType must be api")
                       : CheckSignature("GET", host, NotifyPath(), pairs, "accessKey", "2.1",
                                        "timestamp", account);
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (!refused) logins_[peer.Id()] = Login{account, {}};
      if (!answer_auth_) return;
    }
    if (refused) {
      peer.Send(OJson{{"action", "req"}, {"code", 2002}, {"ch", "auth"}, {"message", *refused}}
                    .dump());
      return;
    }
    peer.Send(OJson{{"action", "req"}, {"code", 200}, {"ch", "auth"}, {"data", OJson::object()}}
                  .dump());
    return;
  }
  if (action == "sub") {
    bool known = ch == "accounts.update#0" || ch == "accounts.update#1" ||
                 ch == "accounts.update#2" || ch.starts_with("orders#");
    std::lock_guard<std::mutex> lock(lock_);
    auto it = logins_.find(peer.Id());
    int code = it == logins_.end() ? 2002 : known ? 200 : 2001;
    if (code == 200) it->second.topics.insert(ch);
    OJson answer = {{"action", "sub"}, {"code", code}, {"ch", ch}};
    if (code == 200) {
      answer["data"] = OJson::object();
    } else {
      answer["message"] = code == 2002 ? "auth required" : "invalid topic";
    }
    peer.Send(answer.dump());
  }
}

void FakeHuobi::OnSwapPrivate(WsPeer& peer, const std::string& frame) {
  OJson m = OJson::parse(frame, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return;
  std::string op = m.value("op", "");
  const int64_t ts = venue_.NowMs();
  if (op == "pong") return;
  if (op == "auth") {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const char* name :
         {"AccessKeyId", "SignatureMethod", "SignatureVersion", "Timestamp", "Signature"}) {
      if (m.contains(name) && m[name].is_string()) pairs.emplace_back(name, m[name].get<std::string>());
    }
    auto handshakes = PrivateStream().Handshakes();
    std::string host = peer.Id() >= 1 && static_cast<size_t>(peer.Id()) <= handshakes.size()
                           ? handshakes[peer.Id() - 1].Header("Host")
                           : "";
    std::string account;
    auto refused = m.value("type", "") != "api"
                       ? std::optional<std::string>("type must be api")
                       : CheckSignature("GET", host, NotifyPath(), pairs, "AccessKeyId", "2",
                                        "Timestamp", account);
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (!refused) logins_[peer.Id()] = Login{account, {}};
      if (!answer_auth_) return;
    }
    OJson answer = {{"op", "auth"}, {"type", "api"}, {"cid", m.value("cid", "")}};
    if (refused) {
      answer["err-code"] = 2002;
      answer["err-msg"] = *refused;
    } else {
      answer["err-code"] = 0;
      answer["data"] = {{"user-id", "123456789"}};
    }
    answer["ts"] = ts;
    peer.Send(answer.dump());
    return;
  }
  if (op == "sub" || op == "unsub") {
    std::string topic = m.value("topic", "");
    std::string kind = Lower(topic.substr(0, topic.find('.')));
    bool linear = kind_ == HuobiMarket::kUsdtSwap;
    bool known = linear ? (kind == "accounts_cross" || kind == "positions_cross" ||
                           kind == "orders_cross")
                        : (kind == "accounts" || kind == "positions" || kind == "orders");
    std::lock_guard<std::mutex> lock(lock_);
    auto it = logins_.find(peer.Id());
    int code = it == logins_.end() ? 2002 : known ? 0 : 2011;
    if (code == 0) {
      if (op == "sub") {
        it->second.topics.insert(topic);
      } else {
        it->second.topics.erase(topic);
      }
    }
    OJson answer = {{"op", op}, {"cid", m.value("cid", "")}, {"topic", topic}, {"ts", ts},
                    {"err-code", code}};
    if (code != 0) answer["err-msg"] = code == 2002 ? "auth required" : "invalid topic";
    peer.Send(answer.dump());
  }
}

}  // namespace testkit
