#pragma once
// The PDF page renderer mode lives in a module of its own beside the programs: the PDF reader and the
// libraries it brings (some twenty, about 3 MB resident in every process that maps them) are mapped only by
// the short-lived helper process that renders, never by the desktop host or the console server.

namespace tarvo::pdf_renderer {

// The module's file name, found in the folder of the running program.
inline constexpr const char kPdfRendererModuleName[] = "libtarvo-pdf-renderer.so";
// The one symbol it exports: `int tarvo_pdf_renderer_main()`, which runs `run_pdf_preview_renderer`.
inline constexpr const char kPdfRendererModuleEntry[] = "tarvo_pdf_renderer_main";

// Loads the module and runs the renderer mode in this process. A module that cannot be loaded is answered
// like any other failure of the mode: one JSON answer whose "error" names the cause, and status 1.
int run_pdf_preview_renderer_mode();

}  // namespace tarvo::pdf_renderer
