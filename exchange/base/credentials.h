// A wallet's API credentials, set at the wallet start and read by every
// signed request from any thread.
#pragma once

#include <mutex>
#include <string>

#include "exchange/model/value_map.h"
#include "log/mask.h"

namespace exchange::base {

struct Keys {
  std::string apikey;
  std::string secret;
  std::string passphrase;
};

class Credentials {
 public:
  // From the wallet start configuration: "apikey", "apisec", "passphrase".
  void Set(const ValueMap& wallet) {
    Set(Keys{wallet.GetString("apikey"), wallet.GetString("apisec"),
             wallet.GetString("passphrase")});
  }
  void Set(Keys keys) {
    std::lock_guard<std::mutex> guard(lock_);
    keys_ = std::move(keys);
  }
  Keys Get() const {
    std::lock_guard<std::mutex> guard(lock_);
    return keys_;
  }
  // The start of the API key, as log lines and stream owners name a wallet.
  std::string KeyPrefix(size_t length = 16) const {
    std::lock_guard<std::mutex> guard(lock_);
    return keys_.apikey.substr(0, length);
  }
  std::string MaskedKey() const {
    std::lock_guard<std::mutex> guard(lock_);
    return logging::Mask(keys_.apikey);
  }

 private:
  mutable std::mutex lock_;  // guards keys_
  Keys keys_;
};

}  // namespace exchange::base
