#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::platform::tls {

/// Who is at the other end of a TLS connection, as its verified certificate
/// names it. Plain value: the wiring step copies it into each request of the
/// connection, so that the poll and push handlers can call IdentityMayServe.
/// A poll or push whose FQDN the identity may not serve gets 403 and a warn
/// line naming `subject` and the FQDN; it registers and displaces nothing.
struct PeerIdentity {
  /// The certificate's subject, RFC 2253 form ("CN=a.example.org,O=Org").
  std::string subject;
  /// The DNS names the certificate may serve: its DNS subject alternative
  /// names, or, when it has none, its (last) common name. May be empty.
  std::vector<std::string> dns_names;
};

/// The identity of `cert`, whether or not anyone verified it.
PeerIdentity IdentityOf(X509* cert);

/// The identity of the peer of `ssl` after its handshake, only when the peer
/// showed a certificate and it verified against the client CA (also after a
/// resumed handshake, whose session keeps both). Contexts from
/// BuildServerContext verify only in the verifying modes, so in the others
/// this is always nullopt.
std::optional<PeerIdentity> VerifiedPeerIdentity(const SSL* ssl);

/// Lets go of the certificates `ssl` keeps from its peer's chain beyond the
/// peer's own: those the peer sent with it and the chain its verification
/// built. Call it once the handshake is done and VerifiedPeerIdentity has been
/// read. Nothing later needs them (renegotiation is off, and a session, in the
/// cache or in a ticket, keeps only the peer's certificate), and each one
/// costs the connection about 5 KB for as long as it lives.
void ReleasePeerChain(SSL* ssl);

/// Takes the session of `ssl` out of its context's session cache when the
/// peer showed a certificate that did not verify (the modes that accept any
/// certificate), once the handshake is done. Such a certificate is never
/// anyone's identity, and a cached session keeps it for two hours after its
/// connection has gone: a peer could leave one entry of half a megabyte for
/// each closed connection, up to the cache's 20,000. Tickets still resume
/// the session; only a TLS 1.2 client that takes none makes a full
/// handshake again.
void UncacheUnverifiedSession(SSL* ssl);

/// Whether `identity` may serve `fqdn`: one of its names equals it, ignoring
/// ASCII case, or a name "*.rest" matches it with the star standing for
/// exactly one whole, non-empty leftmost label ("*.example.org" matches
/// "a.example.org", not "example.org" nor "a.b.example.org"). A star
/// anywhere else matches only itself, and "rest" needs two labels at least.
/// IP address names are not consulted: an FQDN that is an address must be
/// the certificate's DNS name or common name.
bool IdentityMayServe(const PeerIdentity& identity, std::string_view fqdn);

}  // namespace tolvaren::platform::tls
