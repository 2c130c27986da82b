// Ready-made WebSocket frames for load benches: many frames encoded into one
// buffer and written to a connection in one go, below the WebSocket layer,
// so the fake's cost per frame is a copy rather than a write.
#pragma once

#include <string>
#include <string_view>

#include "testkit/server.h"

namespace testkit {

// Appends one unmasked, final text frame carrying `text`, as a server sends it.
void AppendServerTextFrame(std::string& out, std::string_view text);

// Writes already encoded frames to every open connection of the endpoint,
// in order with its other pushes (the endpoint must be the fake server's).
void PushEncoded(WsEndpoint& endpoint, std::string bytes);

}  // namespace testkit
