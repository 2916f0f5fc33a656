/*
 * Prepares relay connections for TLS and reports how their handshakes went. Wrap must come before
 * the handshake, since it sets the name to check and attaches the session cache; afterwards
 * Handshaken counts a success and HandshakeError words a failure.
 */
#include "client/relay_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/error.hpp>

namespace tolvaren::client {

using platform::Error;

std::optional<Error> RelayTls::Wrap(Connection& connection) {
  // Kept in the connection so that Current() can later tell whether the context has been replaced.
  connection.tls_context = contexts_.Current();
  connection.tls =
      std::make_unique<TlsStream>(connection.stream, *connection.tls_context);
  SSL* ssl = connection.tls->native_handle();
  boost::system::error_code ec;
  // Parsing serves only as a test: an error code means that host_ is a name and not an IP address.
  boost::asio::ip::make_address(host_, ec);
  const bool is_address = !ec;
  int ok = 1;
  if (is_address) {
    // An address is checked against the certificate's IP names; SNI carries
    // host names only.
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str());
  } else {
    // A certificate for "*.example.com" still matches, but one for "f*.example.com" does not.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set1_host(ssl, host_.c_str()) == 1 &&
         SSL_set_tlsext_host_name(ssl, host_.c_str()) == 1;
  }
  if (ok != 1) {
    // OpenSSL's error queue belongs to the thread, so leftovers could be taken for the error of a
    // later call.
    ERR_clear_error();
    connection.tls.reset();
    return Error{"TLS: cannot check the relay's name " + host_};
  }
  sessions_.Attach(ssl, connection.tls_context);
  return std::nullopt;
}

void RelayTls::Handshaken(Connection& connection) {
  if (SSL_session_reused(connection.tls->native_handle()) == 1) {
    ++resumed_;
  } else {
    ++full_;
  }
}

Error HandshakeError(Connection& connection,
                     const boost::system::error_code& ec) {
  if (ec == boost::beast::error::timeout)
    return Error{"TLS handshake: timed out"};
  std::string text = "TLS handshake: " + ec.message();
  // The error code alone says little more than that verification failed; this result gives the
  // cause, such as an expired certificate.
  const long verify = SSL_get_verify_result(connection.tls->native_handle());
  if (verify != X509_V_OK)
    text.append(" (").append(X509_verify_cert_error_string(verify)).append(")");
  ERR_clear_error();
  return Error{std::move(text)};
}

}  // namespace tolvaren::client
