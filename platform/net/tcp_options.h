#pragma once

namespace tolvaren::platform::net {

/// Sets the options every long-lived TCP connection of ours gets, relay and
/// client alike: no Nagle delay (a message is written whole, at once), and
/// keep-alive probes after 15 to 30 s of silence, every 10 s, nine of them
/// (the kernel's own count), so that a peer that vanished without closing is
/// noticed within two minutes during a long wait. The idle time differs from
/// connection to connection: connections made together (every client after
/// a restart) otherwise probe together, each burst of probes overflowed a
/// packet queue at the same place, and the same healthy waiting polls lost
/// every probe and were reset (a thousand of 19,000 in bench/idle-polls).
/// Failures are ignored: the connection works without.
void SetConnectionOptions(int fd);

}  // namespace tolvaren::platform::net
