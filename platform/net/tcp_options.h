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

/// Asks the kernel to tell every read on the sockets that the listening
/// socket `fd` accepts how many bytes it left behind, counting a received end
/// of stream as one (TCP_INQ, inherited by accepted sockets). That is what
/// lets a connection wait for its next input without re-arming the poller
/// (StreamSocket). Failures are ignored: the sockets then wait as usual.
void EnableInputHints(int fd);

}  // namespace tolvaren::platform::net
