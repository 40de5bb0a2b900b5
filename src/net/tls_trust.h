#pragma once
// The trust of every TLS client of the system's own (the WebSocket client, the item download's road): the
// system store plus SSL_CERT_FILE / SSL_CERT_DIR, as curl's road trusts them (OpenSSL alone would use those
// variables instead of the system store, not beside it), peer verification on, TLS 1.2 at least.
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/ssl/context.hpp>

namespace tarvo::net {

// SSL_CERT_FILE and SSL_CERT_DIR as they are now ("" for one unset): a trust configuration.
std::pair<std::string, std::string> tls_trust_settings();
// A new client context trusting the system store and `settings`. Reads and parses every system
// certificate: blocking work.
std::shared_ptr<boost::asio::ssl::context> make_trusting_tls_context(const std::pair<std::string, std::string>& settings);
// One such context per trust configuration, made on the first call for it (blocking then).
std::shared_ptr<boost::asio::ssl::context> system_trust_tls_context();

}  // namespace tarvo::net
