#pragma once
// Process entry shared by both programs: the first argument selects a helper mode, anything else starts the host.

#include "desktop_host/desktop_run.h"

namespace tarvo::app {

enum class HostKind { desktop, web_api };

// The desktop host, handed in by the desktop program alone: the console program then links none of the
// window system (the toolkit's and the web view's libraries: about 50 MB resident and a slower start).
using DesktopHost = int (*)(const std::vector<std::string>& args, desktop_host::DesktopServerStart start_server);

inline constexpr const char kPdfRendererFlag[] = "--internal-pdf-preview-renderer";
inline constexpr const char kOfficeConverterFlag[] = "--internal-office-preview-converter";

// Returns the process exit status. Prints nothing and sets up no logging itself.
int dispatch_main(int argc, char** argv, HostKind host, DesktopHost desktop_host = nullptr);

}  // namespace tarvo::app
