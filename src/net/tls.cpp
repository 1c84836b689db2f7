/*
 * Builds a client context that demands a verified certificate chain, then ties each connection to
 * its URL's host. The chain check alone does not compare names, so prepare must run before the
 * handshake.
 */
#include "net/tls.hpp"

#include <openssl/x509v3.h>

namespace zelko::net::tls {

Result<std::unique_ptr<boost::asio::ssl::context>> client_context() {
  boost::system::error_code ec;
  auto ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  ctx->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                   boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                   boost::asio::ssl::context::no_tlsv1_1);
  ctx->set_default_verify_paths(ec);
  if (ec) return fail("cannot load the system's trust store: " + ec.message());
  ctx->set_verify_mode(boost::asio::ssl::verify_peer, ec);
  if (ec) return fail("cannot enable certificate verification: " + ec.message());
  return ctx;
}

Result<void> prepare(SSL* ssl, const Url& url) {
  // An address is matched against the certificate's IP entries and returns before SNI, which does
  // not carry literal addresses.
  if (url.host_is_ip) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) != 1)
      return fail("cannot check the server's address");
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1) return fail("cannot set the server name");
  // A wildcard must fill its whole label: *.example.org can match, w*.example.org cannot.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, url.host.c_str()) != 1) return fail("cannot check the server's name");
  return {};
}

}  // namespace zelko::net::tls
