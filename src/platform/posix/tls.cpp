#include "platform/tls.h"

namespace tarvo::platform {

// OpenSSL 3 initialises itself on first use; there is no provider to choose.
void install_tls_provider() {}

}  // namespace tarvo::platform
