#pragma once

namespace tolvaren::platform::net {

/// Sets the options every long-lived TCP connection of ours gets, relay and
/// client alike: no Nagle delay (a message is written whole, at once), and
/// keep-alive probes after 15 s of silence, every 10 s, nine of them (the
/// kernel's own count), so that a peer that vanished without closing is
/// noticed within two minutes during a long wait. Not fewer: connections
/// made together (every client after a restart) probe together, a burst of
/// probes can overflow a packet queue, and with three probes lost in a row a
/// healthy waiting poll was reset. Failures are ignored: the connection
/// works without.
void SetConnectionOptions(int fd);

}  // namespace tolvaren::platform::net
