#pragma once

namespace tolvaren::platform::net {

/// Sets the options every long-lived TCP connection of ours gets, relay and
/// client alike: no Nagle delay (a message is written whole, at once), and
/// keep-alive probes after 15 s of silence, every 10 s, three of them, so
/// that a peer that vanished without closing is noticed within a minute
/// during a long wait. Failures are ignored: the connection works without.
void SetConnectionOptions(int fd);

}  // namespace tolvaren::platform::net
