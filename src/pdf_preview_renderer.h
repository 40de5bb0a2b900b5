#pragma once
// The PDF page renderer helper mode: one JSON request on stdin, one JSON answer on stdout.

namespace tarvo {

// Returns 0 when the answer was written and carries no error, else 1.
int run_pdf_preview_renderer();

}  // namespace tarvo
