#pragma once
// The Office-to-PDF converter helper mode: one JSON request on stdin, one JSON answer on stdout.

namespace tarvo::runtime::preview {

// Returns 0 when the answer was written and carries no error, else 1.
int run_office_preview_converter();

}  // namespace tarvo::runtime::preview
