#pragma once
// Process entry shared by both programs: the first argument selects a helper mode, anything else starts the host.

namespace tarvo {

enum class HostKind { desktop, web_api };

inline constexpr const char kPdfRendererFlag[] = "--internal-pdf-preview-renderer";
inline constexpr const char kOfficeConverterFlag[] = "--internal-office-preview-converter";

// Returns the process exit status. Prints nothing and sets up no logging itself.
int dispatch_main(int argc, char** argv, HostKind host);

}  // namespace tarvo
