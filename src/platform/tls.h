#pragma once
// Process-wide TLS provider set-up, done once at start.

namespace tarvo::platform {

// Installs the TLS provider the HTTP and WebSocket clients use. OpenSSL needs no installation here: a no-op.
void install_tls_provider();

}  // namespace tarvo::platform
