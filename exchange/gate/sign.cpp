// Gate's request and private-channel signatures.
#include "exchange/gate/sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "exchange/codec/form.h"

namespace exchange::gate {
namespace {

std::string Hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

int64_t Seconds(Time now) { return UnixMilli(now) / 1000; }

}  // namespace

std::string Sha512Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha512(), nullptr);
  return Hex(digest, size);
}

std::string HmacSha512Hex(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &size);
  return Hex(digest, size);
}

std::string SignText(std::string_view method, std::string_view path, std::string_view query,
                     std::string_view body, int64_t seconds) {
  std::string text;
  text.append(method).append("\n").append(path).append("\n").append(query).append("\n");
  text.append(Sha512Hex(body)).append("\n").append(std::to_string(seconds));
  return text;
}

std::map<std::string, std::string> SignHeaders(const base::Keys& keys, Time now,
                                               std::string_view method, std::string_view path,
                                               std::string_view query, std::string_view body) {
  int64_t seconds = Seconds(now);
  return {{"KEY", keys.apikey},
          {"Timestamp", std::to_string(seconds)},
          {"SIGN", HmacSha512Hex(keys.secret, SignText(method, path, query, body, seconds))}};
}

nlohmann::json SignChannel(const base::Keys& keys, Time now, const std::string& channel,
                           const std::string& event, const std::vector<std::string>& payload) {
  int64_t seconds = Seconds(now);
  std::string text = "channel=" + channel + "&event=" + event + "&time=" + std::to_string(seconds);
  nlohmann::json request = {
      {"time", seconds},
      {"channel", channel},
      {"event", event},
      {"auth",
       {{"method", "api_key"}, {"KEY", keys.apikey}, {"SIGN", HmacSha512Hex(keys.secret, text)}}}};
  request["payload"] = payload.empty() ? nlohmann::json() : nlohmann::json(payload);
  return request;
}

Error Signer::Sign(base::RestRequest& request) {
  if (request.query.empty() && !request.params.empty()) request.query = EncodeForm(request.params);
  for (auto& [name, value] :
       SignHeaders(keys_.Get(), now_(), request.method, request.path, request.query, request.body)) {
    request.header[name] = std::move(value);
  }
  return {};
}

}  // namespace exchange::gate
