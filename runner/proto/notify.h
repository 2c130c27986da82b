// HTTP handlers that turn outside requests into queued messages for the worker.
#pragma once

#include "runner/proto/http_handler.h"
#include "runner/proto/message.h"

namespace runner {

inline constexpr int kNotifyMessageType = 100;
inline constexpr int kHookMessageType = 200;
inline constexpr int kBadRequestCode = 1100;

// "/notify": key and value from the query (GET) or a JSON body (other methods).
HttpHandler NotifyH(MessageImpl& queue);

// "/hook": the path as key; the sorted query (GET) or the raw body as value.
HttpHandler HookH(MessageImpl& queue);

// Admits a request to `handler` only when it carries the token, in an
// "Authorization: Bearer" header or a "token" query parameter (compared in
// constant time, and taken out of the query so that it never reaches the
// worker); any other request is answered 401. An empty token admits every
// request unchanged.
HttpHandler RequireToken(std::string token, HttpHandler handler);

}  // namespace runner
