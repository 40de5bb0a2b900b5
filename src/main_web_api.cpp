// The console server program: helper modes by the first argument, otherwise the standalone web API.
#include "entry.h"

int main(int argc, char** argv) { return tarvo::dispatch_main(argc, argv, tarvo::HostKind::web_api); }
