// Huobi's version-2 signatures of REST calls and private-stream logins.
#include "exchange/huobi/sign.h"

#include <cstdio>
#include <ctime>

#include "exchange/codec/hmac.h"
#include "exchange/codec/query.h"

namespace exchange::huobi {

std::string SignTime(Time t) {
  std::time_t secs = static_cast<std::time_t>(UnixMilli(t) / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string Signer::Sign(std::string_view method, std::string_view host, std::string_view path,
                         std::string_view parameters) const {
  if (method.empty() || host.empty() || path.empty() || parameters.empty()) return "";
  std::string text;
  text.reserve(method.size() + host.size() + path.size() + parameters.size() + 3);
  text.append(method).append("\n").append(host).append("\n").append(path).append("\n");
  text.append(parameters);
  return HmacSha256Base64(key_, text);
}

void PrivateURLBuilder::Init(const std::string& access_key, const std::string& secret_key,
                             const std::string& host) {
  std::lock_guard<std::mutex> guard(lock_);
  host_ = host;
  akKey_ = "AccessKeyId";
  akValue_ = access_key;
  smKey_ = "SignatureMethod";
  smValue_ = "HmacSHA256";
  svKey_ = "SignatureVersion";
  svValue_ = "2";
  tKey_ = "Timestamp";
  signer_.Init(secret_key);
}

std::string PrivateURLBuilder::Host() const {
  std::lock_guard<std::mutex> guard(lock_);
  return host_;
}

std::string PrivateURLBuilder::SignedQuery(std::string_view method, const std::string& path,
                                           Time time, const Form& values) const {
  std::lock_guard<std::mutex> guard(lock_);
  Form all = values;
  all[akKey_] = akValue_;
  all[smKey_] = smValue_;
  all[svKey_] = svValue_;
  all[tKey_] = SignTime(time);
  std::string encoded = EncodeForm(all);
  std::string signature = signer_.Sign(method, host_, path, encoded);
  return encoded + "&Signature=" + QueryEscape(signature);
}

std::string PrivateURLBuilder::BuildWithTime(std::string_view method, const std::string& path,
                                             Time time, const Form& values) const {
  std::string query = SignedQuery(method, path, time, values);
  return "https://" + Host() + path + "?" + query;
}

std::string PrivateURLBuilder::Build(std::string_view method, const std::string& path,
                                     const Form& values) const {
  return BuildWithTime(method, path, std::chrono::system_clock::now(), values);
}

void WebSocketV2RequestBuilder::InitSpot(const std::string& access_key,
                                         const std::string& secret_key, const std::string& host,
                                         const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  akKey_ = "accessKey";
  akValue_ = access_key;
  smKey_ = "signatureMethod";
  smValue_ = "HmacSHA256";
  svKey_ = "signatureVersion";
  svValue_ = "2.1";
  tKey_ = "timestamp";
  host_ = host;
  path_ = path;
  signer_.Init(secret_key);
}

void WebSocketV2RequestBuilder::InitSwap(const std::string& access_key,
                                         const std::string& secret_key, const std::string& host,
                                         const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  akKey_ = "AccessKeyId";
  akValue_ = access_key;
  smKey_ = "SignatureMethod";
  smValue_ = "HmacSHA256";
  svKey_ = "SignatureVersion";
  svValue_ = "2";
  tKey_ = "Timestamp";
  host_ = host;
  path_ = path;
  signer_.Init(secret_key);
}

std::pair<std::string, std::string> WebSocketV2RequestBuilder::Signed(
    const std::string& stamp) const {
  Form all{{akKey_, akValue_}, {smKey_, smValue_}, {svKey_, svValue_}, {tKey_, stamp}};
  std::string encoded = EncodeForm(all);
  return {encoded, signer_.Sign("GET", host_, path_, encoded)};
}

std::string WebSocketV2RequestBuilder::BuildSpot(Time time) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::string stamp = SignTime(time);
  auto [encoded, signature] = Signed(stamp);
  Json params = Json::object();
  params["authType"] = "api";
  params["accessKey"] = akValue_;
  params["signatureMethod"] = smValue_;
  params["signatureVersion"] = svValue_;
  params["timestamp"] = stamp;
  params["signature"] = signature;
  Json request = Json::object();
  request["action"] = "req";
  request["ch"] = "auth";
  request["params"] = std::move(params);
  return request.dump();
}

std::string WebSocketV2RequestBuilder::BuildSwap(Time time) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::string stamp = SignTime(time);
  auto [encoded, signature] = Signed(stamp);
  Json request = Json::object();
  request["op"] = "auth";
  request["type"] = "api";
  request["cid"] = "";
  request["AccessKeyId"] = akValue_;
  request["SignatureMethod"] = smValue_;
  request["SignatureVersion"] = svValue_;
  request["Timestamp"] = stamp;
  request["Signature"] = signature;
  return request.dump();
}

Error RestSigner::Sign(base::RestRequest& request) {
  request.query = builder_.SignedQuery(request.method, request.path, now_(), request.params);
  return {};
}

}  // namespace exchange::huobi
