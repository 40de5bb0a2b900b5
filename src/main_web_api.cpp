// The console server program: helper modes by the first argument, otherwise the standalone web API.
#include "app/entry.h"

int main(int argc, char** argv) { return tarvo::app::dispatch_main(argc, argv, tarvo::app::HostKind::web_api); }
