// Settings of the host read from its own environment.
#include "runner/settings.h"

#include <map>

#include "exchange/model/interval.h"

namespace runner {
namespace {

using Env = std::map<std::string, std::string>;

exchange::Error ReadCount(const Env& env, const char* name, size_t& out) {
  auto found = env.find(name);
  if (found == env.end()) return {};
  const std::string& text = found->second;
  bool digits = !text.empty() && text.size() <= 15 &&
                text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoull(text) == 0) {
    return exchange::Errorf("%v: %q is not a positive whole number", name, text);
  }
  out = static_cast<size_t>(std::stoull(text));
  return {};
}

exchange::Error ReadSpan(const Env& env, const char* name, bool zero_ok,
                         std::chrono::milliseconds& out) {
  auto found = env.find(name);
  if (found == env.end()) return {};
  auto span = exchange::StringInterval(found->second);
  std::chrono::milliseconds ms{-1};
  if (span.ok()) ms = std::chrono::duration_cast<std::chrono::milliseconds>(span->AsTime());
  if (ms.count() < 0 || (ms.count() == 0 && !zero_ok)) {
    return exchange::Errorf("%v: %q is not a %vtime span such as \"300ms\" or \"10s\"", name,
                            found->second, zero_ok ? "" : "positive ");
  }
  out = ms;
  return {};
}

// An absolute path such as "/" or "/api/v1": no query, fragment, blank or
// control character, and no empty step after the first slash.
exchange::Error ReadPrefix(const Env& env, const char* name, bool& on, std::string& out) {
  auto found = env.find(name);
  if (found == env.end() || found->second.empty()) return {};
  const std::string& text = found->second;
  static const std::string kPathChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/";
  bool ok = text[0] == '/' && text.find_first_not_of(kPathChars) == std::string::npos &&
            text.find("//") == std::string::npos;
  if (!ok) {
    return exchange::Errorf("%v: %q is not an absolute path prefix such as \"/\" or \"/api\"",
                            name, text);
  }
  on = true;
  out = text;
  return {};
}

}  // namespace

exchange::Result<HostSettings> ReadSettings(const std::vector<std::string>& environ) {
  Env env;
  for (const auto& entry : environ) {
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  HostSettings settings;
  if (auto token = env.find("TARNWELL_HOOK_TOKEN"); token != env.end()) {
    settings.hook_token = token->second;
  }
  for (exchange::Error err : {
           ReadCount(env, "TARNWELL_HTTP_MAX_CONNECTIONS", settings.http.max_connections),
           ReadCount(env, "TARNWELL_HTTP_MAX_BODY", settings.http.max_body),
           ReadSpan(env, "TARNWELL_HTTP_HEADER_TIMEOUT", false, settings.http.header_timeout),
           ReadSpan(env, "TARNWELL_HTTP_BODY_TIMEOUT", false, settings.http.body_timeout),
           ReadSpan(env, "TARNWELL_HTTP_IDLE_TIMEOUT", false, settings.http.idle_timeout),
           ReadCount(env, "TARNWELL_QUEUE_MAX_BYTES", settings.queue_max_bytes),
           ReadSpan(env, "TARNWELL_STOP_GRACE", true, settings.stop_grace),
           ReadPrefix(env, "TARNWELL_MARKET_HTTP", settings.market_http, settings.market_prefix),
           ReadSpan(env, "TARNWELL_MARKET_NOTIFY_DELAY", false, settings.market_notify_delay),
           ReadSpan(env, "TARNWELL_MARKET_WAIT_TIMEOUT", false, settings.market_wait_timeout),
           ReadSpan(env, "TARNWELL_ORDER_KEEP", false, settings.order_keep),
       }) {
    if (err) return err;
  }
  return settings;
}

}  // namespace runner
