#pragma once
// TLS for the sign-in and the WebSocket: the peer's certificate chain is
// verified against the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR
// are honoured) and its name against the URL's host, with SNI set. There is
// no way to turn verification off.
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "base/error.hpp"
#include "net/url.hpp"

namespace zelko::net::tls {

Result<std::unique_ptr<boost::asio::ssl::context>> client_context();

// SNI (for host names) and the host name or IP address check, on one connection.
Result<void> prepare(SSL* ssl, const Url& url);

}  // namespace zelko::net::tls
