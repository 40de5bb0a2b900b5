// tarvo-proxy-relay: the filtering relay between a confined command and a loopback proxy.
#include "platform/proxy_relay.h"

int main(int argc, char** argv) { return tarvo::platform::run_proxy_relay(argc, argv); }
